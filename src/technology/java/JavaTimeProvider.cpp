/*
 * Reads ticks and thread CPU time from the virtual machine where it offers them and from the
 * process clock otherwise. Start-up code stores the JVMTI environment or the JVMPI function in
 * atomics; the per-thread readers load them without a lock and test for null. Selecting the Java
 * timer runs through tryJavaTimer, which stores the environment before it switches the base to
 * that timer.
 */
#include "technology/java/JavaTimeProvider.h"

#include <cinttypes>

#include "platform/Clock.h"
#include "util/Log.h"

namespace technology::java {

namespace {
constexpr uint64_t NANOS_PER_SECOND = 1000000000;
}

JavaTimeProvider::JavaTimeProvider(util::Log* log, apr_pool_t* pool, JavaAgentAccess* agent, platform::Clock* clock)
    : TimeProvider(log, pool, clock), agent_(agent) {}

JavaTimeProvider::~JavaTimeProvider() = default;

int64_t JavaTimeProvider::readTechnologyTicks() {
    jvmtiEnv* jvmti = jvmti_.load(std::memory_order_relaxed);
    if (jvmti == nullptr) return 0;
    jlong nanos = 0;
    const jvmtiError error = jvmti->GetTime(&nanos);
    if (error == JVMTI_ERROR_NONE) return nanos;
    if (error == JVMTI_ERROR_UNATTACHED_THREAD) {
        // The fallback keeps the nanosecond scale of GetTime: 250 microseconds after the start it
        // gives the start tick plus 250000.
        return static_cast<int64_t>(getTickBase()) + (clock_.nowMicros() - getStartTime()) * 1000;
    }
    return 0;
}

void JavaTimeProvider::setThreadTimeMode(int32_t mode) {
    // The time source is stored before the base takes over the mode, so the mode does not get
    // ahead of the source it needs.
    if (agent_ != nullptr) {
        if (mode == MODE_JVMPI) jvmpiThreadCpuTime_.store(agent_->getJvmpiThreadCpuTime());
        if (mode == MODE_JVMTI) jvmti_.store(agent_->getJvmtiEnvironment());
    }
    TimeProvider::setThreadTimeMode(mode);
}

int64_t JavaTimeProvider::getThreadCpuTime() {
    const int32_t mode = getThreadTimeMode();
    if (mode == MODE_JVMPI) {
        JavaAgentAccess::JvmpiThreadCpuTime cpuTime = jvmpiThreadCpuTime_.load(std::memory_order_relaxed);
        return cpuTime != nullptr ? static_cast<int64_t>(cpuTime()) : -1;
    }
    if (mode != MODE_JVMTI) return TimeProvider::getThreadCpuTime();
    jvmtiEnv* jvmti = jvmti_.load(std::memory_order_relaxed);
    if (jvmti == nullptr) return -1;
    jlong nanos = 0;
    const jvmtiError error = jvmti->GetCurrentThreadCpuTime(&nanos);
    if (error == JVMTI_ERROR_NONE) return nanos;
    if (error != JVMTI_ERROR_WRONG_PHASE) {
        message(util::Log::WARNING, false, "Error getting thread CPU time from JVMTI: %d", static_cast<int>(error));
    }
    return -1;
}

bool JavaTimeProvider::tryJavaTimer() {
    if (agent_ == nullptr) return false;
    jvmtiEnv* jvmti = agent_->getJvmtiEnvironment();
    if (jvmti == nullptr) {
        message(util::Log::WARNING, false, "Failed to get JVMTI environment");
        return false;
    }
    // The environment stays stored even when a later check rejects the timer, so CPU time in mode
    // 1 can still use it.
    jvmti_.store(jvmti);
    if (agent_->isZingVm()) {
        message(util::Log::WARNING, false, "Java-Hires-timer does not work on Azul Zing VM");
        return false;
    }
    jvmtiTimerInfo info{};
    const jvmtiError error = jvmti->GetTimerInfo(&info);
    if (error != JVMTI_ERROR_NONE) {
        message(util::Log::WARNING, false, "JVMTI GetTimerInfo failed with JVMTI error code %i", static_cast<int>(error));
        return false;
    }
    message(util::Log::INFO, false,
            "Java Hi-Res timer capabilities: maxvalue=%" PRId64 ", skipforward=%s, skipbackward=%s",
            static_cast<int64_t>(info.max_value), info.may_skip_forward ? "yes" : "no",
            info.may_skip_backward ? "yes" : "no");
    // GetTime counts nanoseconds, hence the frequency of one billion ticks per second.
    useTimer(TIMER_JAVA, NANOS_PER_SECOND);
    return true;
}

bool JavaTimeProvider::selectTechnologyTimer(int32_t flags, int32_t) {
    // The flag is tested first because tryJavaTimer has side effects: it stores the environment,
    // logs and switches the timer.
    if ((flags & TIMER_JAVA) == 0 || !tryJavaTimer()) return false;
    if (flags == TIMER_ALL && !sanityCheck(TIMER_JAVA)) return false;
    message(util::Log::INFO, true, "%s detected.", getTimerName(TIMER_JAVA));
    return true;
}

}  // namespace technology::java
