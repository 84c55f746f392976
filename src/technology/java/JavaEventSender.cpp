/*
 * Gives the Java agent's tasks a thread that may call into Java. Each native tick signals a
 * condition; the metrics timer thread waits on it, runs the task list and waits again. Stopping
 * takes the same path: running_ is cleared, one more signal is sent, and the thread makes a final
 * run before it is joined.
 */
#include "technology/java/JavaEventSender.h"

#include <exception>

#include "agent/BaseAgent.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaAgentAccess.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniUtil.h"
#include "util/AprException.h"
#include "util/Condition.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Runnable.h"

namespace technology::java {

JavaEventSender::JavaEventSender(technology::shared::SharedAgent* agent, JavaConfiguration* configuration,
                                 JavaAgentAccess* java, agent::communication::SendStrategy* strategy)
    : SharedEventSender(agent, configuration, strategy),
      java_(java),
      pool_(static_cast<apr_pool_t*>(nullptr), "JavaEventSender_pool") {}

// Both stops belong in this body: after it the members the thread uses are destroyed, and a
// virtual call from the base's destructor would no longer reach the overrides here. The second
// stop returns early when the first has joined the thread.
JavaEventSender::~JavaEventSender() {
    stopTimerThreads();
    // A metrics timer whose native timer never ended (threads started outside the sender's
    // life) is stopped here, before the condition goes.
    onTimerThreadStop();
}

void JavaEventSender::addTask(util::Runnable* task) {
    if (task != nullptr) tasks_.add(task);
}

void JavaEventSender::onTimerThreadStart() {
    if (timerThread_ != nullptr) return;
    // The thread waits on this condition, so it must exist before the start. timerThread_ is set
    // last: if the start throws, it stays null and no stop tries to join a thread that never ran.
    wakeUp_.reset(new util::Condition(pool_.getPool()));
    std::unique_ptr<util::AprThread> thread(new util::AprThread(&metricsTimer_, nullptr, pool_.getPool()));
    thread->start(METRICS_TIMER_STACK_SIZE);
    timerThread_ = std::move(thread);
}

void JavaEventSender::onTimerTick() {
    if (wakeUp_ != nullptr) wakeUp_->signal();
}

void JavaEventSender::onTimerThreadStop() {
    // The flag goes down before the signal. The other way round, the thread could wake, still read
    // true and wait again, and the join would not return.
    running_.store(false);
    if (timerThread_ == nullptr) return;
    wakeUp_->signal();
    try {
        timerThread_->join();
    } catch (const util::AprException&) {
        // The thread is gone either way; a failed join leaves nothing to wait for.
    }
    timerThread_.reset();
}

void* JavaEventSender::MetricsTimer::run(apr_thread_t* thread, void*) {
    owner->runMetricsTimer(thread);
    return nullptr;
}

void JavaEventSender::logException(const char* text) {
    util::Log* log = getLog();
    if (util::Log::isLoggable(log, util::Log::WARNING)) {
        log->log(util::Log::WARNING, "Exception occurred in %s thread: %s", METRICS_TIMER_THREAD, text);
    }
}

void JavaEventSender::runMetricsTimer(apr_thread_t* thread) {
    util::Log* log = getLog();
    JavaVM* vm = java_ != nullptr ? java_->getJavaVM() : nullptr;
    JNIEnv* env = nullptr;
    JavaVMAttachArgs arguments;
    arguments.version = JNI_VERSION_1_4;
    arguments.name = const_cast<char*>(METRICS_TIMER_THREAD);
    arguments.group = java_ != nullptr ? java_->getAgentThreadGroup() : nullptr;
    // Without java_ there is no vm and attached becomes JNI_ERR, so past the return below both are
    // set. A daemon thread does not hold up the shutdown of the virtual machine.
    const jint attached =
        vm != nullptr ? vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &arguments) : JNI_ERR;
    if (attached != JNI_OK) {
        if (util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING, "Could not attach to VM (error: %d). JMX Metrics will not work!",
                     static_cast<int>(attached));
        }
        return;
    }
    if (java_->areAgentClassesDefined()) {
        try {
            JniUtil::callStaticMethod(JavaAgent::getCurrent(), env, JavaAgent::AGENT_CLASS,
                                      "setCurrentThreadIntrospecting", "()V", 'v');
        } catch (const std::exception& e) {
            logException(e.what());
        }
    }
    // What ends the loop is logged; the thread leaves the VM either way.
    util::guardEntry({METRICS_TIMER_THREAD, "src/technology/java/JavaEventSender.cpp", __LINE__}, [this] { return getLog(); },
                     [&] {
                         try {
                             agent::BaseAgent* agent = getAgent();
                             util::CpuConsumption* cpu = agent != nullptr ? agent->getCpuConsumption() : nullptr;
                             if (cpu != nullptr) cpu->registerCurrentThread(util::String("javaTimer"));
                             for (;;) {
                                 // If a stop comes during a run, its signal ends the next wait at
                                 // once, last is true and the tasks run a final time. If the flag
                                 // falls between a tick's signal and the read below, that tick's
                                 // run is already the last.
                                 wakeUp_->wait();
                                 // Read before the run: a stop that comes during a tick's run is kept by the
                                 // counting condition and still gets its own last run.
                                 const bool last = !running_.load();
                                 if (cpu != nullptr) cpu->updateCurrentThread();
                                 runTasks(thread);
                                 if (last) break;
                             }
                         } catch (const std::exception& e) {
                             // Failures of tasks are caught in runTasks, so what arrives here
                             // comes from the loop itself and ends it.
                             JniUtil::clearPendingException(env);
                             logException(e.what());
                         }
                     });
    vm->DetachCurrentThread();
}

void JavaEventSender::runTasks(apr_thread_t* thread) {
    // One failing task does not keep the others from their run.
    for (uint64_t i = 0; i < tasks_.size(); ++i) {
        try {
            // The sender travels as a void pointer made from a JavaEventSender, so a task has to
            // cast it back to exactly that type.
            tasks_[i]->run(thread, static_cast<void*>(this));
        } catch (const std::exception& e) {
            logException(e.what());
        } catch (...) {
            logException("unknown exception");
        }
    }
}

}  // namespace technology::java
