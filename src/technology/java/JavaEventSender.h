// The Java agent's event sender: the shared event sender with the metrics timer, a thread named
// "qvmetricstimer" attached to the virtual machine, on which the Java agent's periodic tasks run
// (Java code can be called only from an attached thread, and the sender's own timer threads are
// native). The "nativeTimer" thread starts it, wakes it on every tick and stops it as it ends.
//
// Threads: addTask runs on the starting thread before the sender connects; the timer hooks run
// on "nativeTimer"; the tasks run one after the other on "qvmetricstimer", never concurrently.
// Wake-ups are counted: every tick that arrives while the tasks run makes them run once more
// afterwards. No exception leaves the metrics timer thread, and it detaches from the virtual
// machine on every way out.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <memory>

#include "technology/shared/SharedEventSender.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/ArrayList.h"

namespace util {
class Condition;
class Runnable;
}  // namespace util

namespace technology::java {

class JavaAgentAccess;
class JavaConfiguration;

class JavaEventSender : public technology::shared::SharedEventSender {
public:
    static constexpr const char* METRICS_TIMER_THREAD = "qvmetricstimer";
    static constexpr apr_size_t METRICS_TIMER_STACK_SIZE = 0x100000;

    // agent, configuration and java are not owned and outlive the sender; strategy as the base.
    // Throws as the base.
    JavaEventSender(technology::shared::SharedAgent* agent, JavaConfiguration* configuration,
                    JavaAgentAccess* java, agent::communication::SendStrategy* strategy = nullptr);
    // Stops the timer threads (the metrics timer with them); the tasks stay their owners'.
    ~JavaEventSender() override;

    // Appends task (not owned) to the tasks the metrics timer runs, in order.
    void addTask(util::Runnable* task);

    // Creates the wake-up condition and starts the metrics timer thread. Throws AprException.
    void onTimerThreadStart() override;
    // Wakes the metrics timer once.
    void onTimerTick() override;
    // Clears the running flag, wakes the metrics timer for a last run of the tasks and joins it.
    void onTimerThreadStop() override;

    bool isMetricsTimerRunning() const { return timerThread_ != nullptr; }
    // True once onTimerThreadStop has begun. Any thread.
    bool isStopping() const { return !running_.load(); }

private:
    // The timer thread's body: its owner's runMetricsTimer.
    struct MetricsTimer : util::Runnable {
        explicit MetricsTimer(JavaEventSender* owner) : owner(owner) {}
        void* run(apr_thread_t* thread, void*) override;
        JavaEventSender* owner;
    };

    void runMetricsTimer(apr_thread_t* thread);
    void runTasks(apr_thread_t* thread);
    void logException(const char* text);

    JavaAgentAccess* java_;  // not owned
    util::AprPool pool_;
    std::unique_ptr<util::Condition> wakeUp_;
    std::atomic<bool> running_{true};
    MetricsTimer metricsTimer_{this};
    std::unique_ptr<util::AprThread> timerThread_;
    util::ArrayList<util::Runnable*> tasks_{16};
};

}  // namespace technology::java
