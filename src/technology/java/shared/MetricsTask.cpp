/*
 * Calls a static Java method from a native timer task, resolving the JNI environment, class and
 * method on first use and reusing them afterwards. Failures end in the log, so the timer can run
 * the task again.
 */
#include "technology/java/shared/MetricsTask.h"

#include <atomic>
#include <exception>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaAgentAccess.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"

namespace technology::java::shared {

namespace {

// Written on the metrics timer thread only.
std::atomic<jclass> eventSenderClass{nullptr};
std::atomic<jmethodID> addEventsMethod{nullptr};

}  // namespace

void* MetricsTask::run(apr_thread_t*, void*) {
    JavaVM* vm = agent_ != nullptr ? agent_->getJavaVM() : nullptr;
    // A JNI environment is valid only on its own thread, so later runs must come from the thread
    // that ran first.
    if (env_ == nullptr) {
        if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_4) != JNI_OK) {
            env_ = nullptr;
            return nullptr;
        }
    }
    JavaAgent* javaAgent = JavaAgent::getCurrent();
    try {
        if (eventSenderClass.load() == nullptr) {
            AutoJniLocalRef<jclass> found(env_, JniUtil::findClass(javaAgent, env_, EVENT_SENDER_CLASS));
            jmethodID method = JniUtil::getStaticMethodID(javaAgent, env_, found.get(), "addEvents", "()V");
            jclass global = static_cast<jclass>(env_->NewGlobalRef(found.get()));
            if (global == nullptr) throw std::bad_alloc();
            // The method is stored before the class, because a non-null class is the sign that
            // both are ready.
            addEventsMethod.store(method);
            eventSenderClass.store(global);
        }
        env_->CallStaticVoidMethod(eventSenderClass.load(), addEventsMethod.load());
        JniUtil::checkJniException(javaAgent, env_);
    } catch (const std::exception& e) {
        // A pending Java exception would make most further JNI calls on this thread invalid.
        JniUtil::clearPendingException(env_);
        if (util::Log::isLoggable(log_, util::Log::INFO)) {
            log_->log(util::Log::INFO, "Exception occurred while sending metric events: %s", e.what());
        }
    }
    return nullptr;
}

}  // namespace technology::java::shared
