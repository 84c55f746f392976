// The data collector's control pipe into the relay: a runner thread reads one control message
// after the other (each read times out after 2 seconds, so that a stop is seen) and acts on it
// through the sender interface: 1 Stop, 2 Stats, 3 Sleep, 4 Log level, 5 a key and value.
// Read errors never end the runner: time-outs are logged at finer, other errors at severe, and
// after an error that is not a time-out the runner pauses briefly before it reads again, so that
// a pipe that stays broken is not read in a busy loop.
//
// Threads: start, stop and waitForTermination on the relay's service thread; the runner is the
// only reader of the pipe and the only user of the control message. The flags are atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "util/PipeConnection.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/AprPool.h"
#include "util/AprThread.h"

namespace util {
class Condition;
class Log;
}

namespace zagent::proxy {

class PellinControlSenderInterface;

class PellinControlPipe {
public:
    static constexpr int64_t READ_TIMEOUT = 2000000;   // microseconds
    static constexpr int64_t ERROR_PAUSE = 100000;     // microseconds
    static constexpr uint32_t PIPE_BUFFER = 2048;
    static constexpr int32_t OPEN_FLAGS = 1;           // read
    static constexpr int32_t STOP_COMMAND_LENGTH = 21;

    PellinControlPipe();
    ~PellinControlPipe();

    PellinControlPipe(const PellinControlPipe&) = delete;
    PellinControlPipe& operator=(const PellinControlPipe&) = delete;

    // Opens the pipe (descriptor when not 0, else name) and starts the runner; throws
    // PellinControlPipeError (and util::AprException when the thread cannot be made).
    void start(PellinControlSenderInterface* sender, int64_t descriptor, const std::string& name, util::Log* log);
    void stop();
    void waitForTermination();

    static const char* getActionName(int32_t action);

    bool isRunning() const { return running_.load(); }
    bool isActive() const { return active_.load(); }
    // Test seam: the read time-out (microseconds); set before start.
    void setReadTimeout(int64_t micros) { readTimeout_ = micros; }

private:
    void runner();
    void handleAction();
    void log(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));

    util::AprPool pool_;
    std::unique_ptr<util::PipeConnection> connection_;
    std::atomic<bool> running_{false};
    std::atomic<PellinControlSenderInterface*> sender_{nullptr};
    std::atomic<bool> active_{true};
    std::unique_ptr<util::Condition> wakeUp_;
    protocol::osr::communication::ControlMessage message_;
    int64_t descriptor_ = 0;
    std::string name_;
    util::Log* log_ = nullptr;
    int64_t readTimeout_ = READ_TIMEOUT;
    // Last, so that the runner is joined before anything it uses goes.
    util::FunctionRunnable runnerBody_{[this](apr_thread_t*) { runner(); }};
    std::unique_ptr<util::AprThread> thread_;
};

}  // namespace zagent::proxy
