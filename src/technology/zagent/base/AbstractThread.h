// The base of the remote agent's periodic threads, listeners and client threads: a thread that
// runs one step (runOnce) every period until it is shut down, correcting its own drift so that
// its steps stay aligned to the first start. A step that ends late makes the next wait shorter
// by as much; a drift beyond half a period counts from the other side.
//
// Threads: start, shutdown and join are called from the agent's main thread or the service's
// control thread; the body runs on the thread itself. The wake-up signal is the only hand-over:
// a waiting thread wakes at once when it is shut down. The stop and joining flags are atomic.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/String.h"

namespace zagent::base {
class ZConfiguration;
}
namespace util {
class Condition;
class Log;
}

namespace zagent::base {

class AbstractThread {
public:
    static constexpr apr_size_t STACK_SIZE = 0x100000;

    // The schedule after a step that started at start, planned for nextRun (0: the first step):
    // the drift folded into -period/2..period/2, the wait before the next step and its planned
    // start.
    struct Schedule {
        int64_t drift;
        int64_t wait;
        int64_t nextRun;
    };
    static Schedule reschedule(int64_t start, int64_t nextRun, int64_t period);

    // log and configuration are not owned (either may be null).
    AbstractThread(util::Log* log, base::ZConfiguration* configuration);
    virtual ~AbstractThread();

    AbstractThread(const AbstractThread&) = delete;
    AbstractThread& operator=(const AbstractThread&) = delete;

    virtual void onStart() {}
    // One step of work.
    virtual void runOnce() = 0;
    // Creates the thread whose entry calls runTimerThread (startRuntimeThread does that);
    // answers the runtime's status.
    virtual apr_status_t createThread() = 0;
    // The thread's body: the loop described above.
    virtual void runTimerThread();
    // True suppresses the "%s started" and "%s stopped" lines; the exception that ends the thread
    // is logged either way.
    virtual bool isQuiet() const { return false; }
    virtual void onStop() {}
    // The period in microseconds.
    virtual int64_t getPeriod() const = 0;
    virtual util::String getName() const = 0;

    // Creates the wake-up signal, then the thread; a non-zero status throws util::AprException.
    void start();
    // Waits for the thread to end, unless it is being stopped or joined already.
    void join();
    // Sets the stop flag, wakes the thread and joins it; a second call only logs.
    void shutdown();

    bool isStopped() const { return stop_.load(); }
    bool isRunning() const { return running_.load(); }
    util::Log* getLog() const { return log_; }
    base::ZConfiguration* getConfiguration() const { return configuration_; }

    // Test seam: the clock of the steps' start times in microseconds (the runtime's by default).
    // Set before start.
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    // The wait before the latest step began and the latest drift (microseconds), for tests.
    int64_t getLastWait() const { return lastWait_.load(); }
    int64_t getLastDrift() const { return lastDrift_.load(); }

protected:
    // Creates the runtime thread (stack STACK_SIZE) in this thread's pool; its entry runs
    // runTimerThread.
    apr_status_t startRuntimeThread();
    void setRunning(bool running) { running_.store(running); }
    void requestStop() { stop_.store(true); }
    util::Condition* getWakeUp() const { return wakeUp_.get(); }

private:
    // Joins the runtime thread, whatever the join answers.
    void joinRuntimeThread();
    bool debugShutdown() const;
    bool debugEvents() const;

    std::atomic<bool> stop_{false};
    util::AprPool pool_;
    util::Log* log_;
    base::ZConfiguration* configuration_;
    std::atomic<apr_thread_t*> thread_{nullptr};
    std::unique_ptr<util::Condition> wakeUp_;
    std::atomic<bool> running_{false};
    std::atomic<bool> joining_{false};
    std::function<int64_t()> clock_;
    std::atomic<int64_t> lastWait_{0};
    std::atomic<int64_t> lastDrift_{0};
    // Last, so that the thread is joined before anything it uses goes.
    util::FunctionRunnable body_{[this](apr_thread_t*) { runTimerThread(); }};
    std::unique_ptr<util::AprThread> runtime_;
};

}  // namespace zagent::base
