// The Java agent's time provider: the process clock with one more timer, the virtual machine's
// own high-resolution timer (JVMTI GetTime, type 8), and thread CPU time from JVMTI (mode 1) or
// JVMPI (mode 0).
//
// Threads: as util::TimeProvider. getTicks and getThreadCpuTime run on every monitored thread
// and never lock; setThreadTimeMode and the timer selection run during start-up, before the
// agent's threads. Never throws: failures give -1 (CPU time), 0 (ticks) or false (selection).
#pragma once

#include <apr_pools.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "technology/java/JavaAgentAccess.h"
#include "util/TimeProvider.h"

namespace technology::java {

class JavaTimeProvider : public util::TimeProvider {
public:
    static constexpr int32_t MODE_JVMPI = 0;
    static constexpr int32_t MODE_JVMTI = 1;

    // log and pool as the base; agent (not owned, may be null: no Java timer, no Java CPU time)
    // gives the JVMTI environment, the JVMPI clock and the virtual machine's kind; clock as the
    // base (the fallback of unattached threads reads its wall clock).
    JavaTimeProvider(util::Log* log, apr_pool_t* pool, JavaAgentAccess* agent, platform::Clock* clock = nullptr);
    ~JavaTimeProvider() override;

    // Mode 0 takes the JVMPI clock, mode 1 the JVMTI environment; then the base stores the mode.
    void setThreadTimeMode(int32_t mode) override;
    // Mode 0: JVMPI's value, -1 without. Mode 1: JVMTI GetCurrentThreadCpuTime; -1 without an
    // environment or outside the live phase (silently), -1 with a warning on other errors.
    // Other modes: the base's.
    int64_t getThreadCpuTime() override;
    // The Java timer when flag 8 is allowed and tryJavaTimer succeeds (with all timers allowed it
    // must also pass the sanity check).
    bool selectTechnologyTimer(int32_t flags, int32_t counter) override;

    // Takes the JVMTI environment and reads the timer's capabilities; false (logged) when there
    // is no environment, on an Azul Zing machine, or when GetTimerInfo fails.
    bool tryJavaTimer();

protected:
    // JVMTI GetTime in nanoseconds; for a thread that is not attached to the virtual machine the
    // start tick plus the wall clock's microseconds since the start, scaled to nanoseconds; 0 on
    // any other JVMTI error.
    int64_t readTechnologyTicks() override;

private:
    JavaAgentAccess* agent_;  // not owned
    std::atomic<JavaAgentAccess::JvmpiThreadCpuTime> jvmpiThreadCpuTime_{nullptr};
    std::atomic<jvmtiEnv*> jvmti_{nullptr};
};

}  // namespace technology::java
