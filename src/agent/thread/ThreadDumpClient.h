// The thread-dump channel (kind 105): streams one thread dump to the collector. The technology
// agent fills the thread, frame and monitor records; this class fixes their order on the wire.
//
// Threads: one dump thread uses a client at a time. The record operations throw
// util::ConnectionError to their caller (the connection is closed then); the destructor
// flushes what is left and logs a failure.
#pragma once

#include <cstdint>

#include "agent/Client.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {
namespace thread {

class ThreadDumpClient : public Client {
public:
    struct ThreadInfo {
        int32_t number = 0;
        util::String name;
        util::String groupName;
        int64_t value = 0;
        // -1 when unknown.
        int64_t cpuTimeNanos = -1;
        int32_t state = 0;
        int32_t secondValue = 0;
    };

    struct StackFrame {
        util::String className;
        util::String methodName;
        util::String signature;
        // Empty when unknown.
        util::String sourceFile;
        int32_t lineNumber = 0;
    };

    struct MonitorInfo {
        int32_t id = 0;
        util::String className;
        bool owned = false;
        // Sent only when owned.
        int32_t owner = 0;
        int32_t entryCount = 0;
        int32_t value = 0;
        util::ArrayList<int32_t> waiters;
        util::ArrayList<int32_t> notifyWaiters;
    };

    ThreadDumpClient(BaseAgent* agent, Configuration* configuration);
    // Flushes; a failure is logged at severe level.
    ~ThreadDumpClient() override;

    int32_t getChannelKind() override { return CHANNEL_THREADDUMP; }
    int32_t finishHandshake(int32_t reason) override;

    void sendDumpStart(bool flag, int64_t time);
    // Flushed.
    void sendThreadInfo(const ThreadInfo& info);
    void sendStackTraceHeader(int32_t first, int32_t second);
    // Flushed.
    void sendStackFrame(const StackFrame& frame);
    // Flushed.
    void sendMonitorInfo(const MonitorInfo& monitor);
    // Flushed.
    void sendDumpEnd(int64_t time);
};

}  // namespace thread
}  // namespace agent
