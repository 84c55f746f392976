// The access to a monitored runtime's threads for thread dumps. A technology agent that supports
// thread dumps implements this class and hands it to its agent (BaseAgent::setThread); the dump
// driver (ThreadDump) walks it over a thread-dump channel.
//
// Threads: a dump runs on the thread that executes the collector's command (the controller);
// collectThreads to releaseThreads run on that one thread. getCurrentThreadData runs on any
// monitored thread.
#pragma once

#include <cstdint>

namespace agent {
namespace thread {

class ThreadData;
class ThreadDumpClient;
class ThreadSuspender;

class Thread {
public:
    // Thread-dump state codes of the thread record.
    static constexpr int32_t DUMP_STATE_NEW = 1;
    static constexpr int32_t DUMP_STATE_RUNNABLE = 2;
    static constexpr int32_t DUMP_STATE_BLOCKED = 3;
    static constexpr int32_t DUMP_STATE_WAITING = 4;
    static constexpr int32_t DUMP_STATE_TIMED_WAITING = 5;
    static constexpr int32_t DUMP_STATE_TERMINATED = 6;
    static constexpr int32_t DUMP_STATE_OTHER = 255;

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Virtual operations, in slot order; the base behaviour is given with each.

    // Enumerates the runtime's threads for one dump, suspending them when the implementation's
    // rules say so; context is the technology's environment of the calling thread. Nothing here.
    virtual void collectThreads(void* context, bool flag);
    // Resumes what was suspended and frees what collectThreads obtained. Nothing here.
    virtual void releaseThreads();
    // The dump state code of a technology thread state; DUMP_STATE_OTHER here.
    virtual int32_t getDumpState(int32_t technologyState);
    // The flag of the dump-start record; false here.
    virtual bool getDumpCapability();
    // Sends the thread record of the index-th collected thread. Nothing here.
    virtual void writeThreadInfo(ThreadDumpClient* client, int32_t index);
    // Sends the stack-trace header and the frames of that thread. Nothing here.
    virtual void writeStackTrace(ThreadDumpClient* client, int32_t index);
    // Sends the monitor records of all collected threads. Nothing here.
    virtual void writeMonitors(ThreadDumpClient* client);
    virtual ~Thread();
    // Threads collected by the last collectThreads; 0 here.
    virtual int32_t getThreadCount();
    // A new suspender of the technology, owned by the caller; null here.
    virtual ThreadSuspender* createThreadSuspender();
    // The calling thread's record, or null.
    virtual ThreadData* getCurrentThreadData() = 0;
};

}  // namespace thread
}  // namespace agent
