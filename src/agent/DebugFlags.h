// The debug flags: 64 boolean switches whose names begin with "debug", each turning on extra
// diagnostics or changing one behaviour of one component.
//
// Threads: every thread reads the flags at every use without a lock; the start-up thread and later
// the thread that applies the collector's settings write them. Each flag is a DebugFlag, an atomic
// byte read and written with relaxed ordering: a reader sees the old or the new value, and a flag
// orders nothing else. The name/value bookkeeping is BaseAgentOptions'.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "agent/BaseAgentOptions.h"
#include "agent/SettingsVersion.h"

namespace agent {

// One switch. Reads as bool: if (flags->debugEventsNative) ...
class DebugFlag {
public:
    constexpr explicit DebugFlag(bool value = false) noexcept : value_(value) {}
    DebugFlag(const DebugFlag&) = delete;
    DebugFlag& operator=(const DebugFlag&) = delete;

    bool get() const noexcept { return value_.load(std::memory_order_relaxed); }
    operator bool() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
    // Bumps the settings version, so that snapshots of the flags are taken anew.
    void set(bool value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        SettingsVersion::bump();
    }

private:
    std::atomic<bool> value_;
};

// The flags in field order: X(field, default). Aliases (a second name for the same field) are
// listed in QV_DEBUG_FLAG_ALIASES.
#define QV_DEBUG_FLAGS(X)                                  \
    X(debugLoadedClassesNative, false)                     \
    X(debugClassLoaderTaggingNative, false)                \
    X(debugEventSenderNative, false)                       \
    X(debugCLRProfilerNative, false)                       \
    X(debugControllerNative, false)                        \
    X(debugMemdumpNative, false)                           \
    X(debugPerformanceCountersNative, false)               \
    X(debugMetaDataDeltaNative, false)                     \
    X(debugHandshakeNative, false)                         \
    X(debugJavaAgentNative, false)                         \
    X(debugSamplingNative, false)                          \
    X(debugExceptionNative, false)                         \
    X(debugHotSensorPlacementNative, false)                \
    X(debugEventsNative, false)                            \
    X(debugNoMemDumpDataNative, false)                     \
    X(debugTaggingNXINative, false)                        \
    X(debugChainletNXINative, false)                       \
    X(debugAttachAgentNative, false)                       \
    X(debugRetransformNative, false)                       \
    X(debugDataDumpRequestClassInformationNative, false)   \
    X(debugClassLoadClassInformationNative, false)         \
    X(debugOsPerformanceCountersNative, false)             \
    X(debugDisablePerformanceCountersNative, false)        \
    X(debugShutdownNative, false)                          \
    X(debugTreatAllMethodsAsArtificalNXINative, false)     \
    X(debugBootstrapNative, false)                         \
    X(debugLogZosEventsNative, false)                      \
    X(debugDataDumpRequestLoadedClassesInformationNative, false) \
    X(debugEnablePerfCounterTranslationNative, false)      \
    X(debugWindowsHostMetricsNative, false)                \
    X(debugHostMetricsNative, false)                       \
    X(debugDisableHostMetricsNative, false)                \
    X(debugDisableProcessMetricsNative, false)             \
    X(debugAIXProcessMetricsNative, false)                 \
    X(debugProcessMetricsNative, false)                    \
    X(debugDeadManSwitchNative, false)                     \
    X(debugSuspensionAndExhaustionNative, false)           \
    X(debugLogAgingNative, false)                          \
    X(debugDisableBlackListNative, false)                  \
    X(debugLogInternalCPUMetricsNative, false)             \
    X(debugIncreasedEventSenderTimeoutsNative, false)      \
    X(debugExcludeNative, false)                           \
    X(debugAllowJava8Native, true)                         \
    X(debugDisablePreloadNative, false)                    \
    X(debugPreloadNative, false)                           \
    X(debugUseBootstrapClassLoaderSearchNative, false)     \
    X(debugUseJvmtiMonitorNative, false)                   \
    X(debugUseThreadSleepNative, false)                    \
    X(debugEnableProcessMetricsNative, false)              \
    X(debugPingNative, false)                              \
    X(debugDisableTscCalibrationNative, false)             \
    X(debugSuppressCrashDumpNative, false)                 \
    X(debugGuardMethodsNative, false)                      \
    X(debugEnableNativeDotnetSamplingNative, false)        \
    X(debugZosTimeoutsNative, false)                       \
    X(debugDisablePublicKeyFixNative, false)               \
    X(debugDisableModuleRefFixNative, false)               \
    X(debugSSLNative, false)                               \
    X(debugPellinOutboundNative, false)                    \
    X(debugTolvarSequenceNumbersNative, false)             \
    X(debugEnableGroovyNative, false)                      \
    X(debugZosDisableNodeLimitMessagesNative, false)       \
    X(debugThreadDumpNative, false)                        \
    X(debugJCICSNative, false)

// A(alias, field): a second accepted name of a flag, matched right after the field's own name.
#define QV_DEBUG_FLAG_ALIASES(A)                                         \
    A(debugDisableHostMetrics, debugDisableHostMetricsNative)            \
    A(debugDisableProcessMetrics, debugDisableProcessMetricsNative)      \
    A(debugIncreasedTimeoutsNative, debugIncreasedEventSenderTimeoutsNative)

class DebugFlags : public BaseAgentOptions {
public:
    // Prefix "debug"; every flag off except debugAllowJava8Native.
    explicit DebugFlags(util::Log* log, apr_pool_t* parent = nullptr);
    ~DebugFlags() override;

    // The value counts as true only when it equals "true" ignoring case; anything else clears
    // the flag. The name must match a flag or alias name exactly (case-sensitive). An unknown name
    // logs "[AgentOptions] Invalid debug flag: %s" at warning level and returns false. flag is not
    // read.
    bool setOption(const char* name, const char* value, bool flag) override;

    // The flag a name or alias designates exactly; null when none (or name is null).
    DebugFlag* findFlag(const char* name);
    const DebugFlag* findFlag(const char* name) const;

    // Every accepted name in matching order (flag names in field order, each followed by its
    // aliases); index outside [0, getNameCount()) gives null.
    static int32_t getNameCount();
    static const char* getName(int32_t index);

#define QV_DECLARE_DEBUG_FLAG(field, initial) DebugFlag field{initial};
    QV_DEBUG_FLAGS(QV_DECLARE_DEBUG_FLAG)
#undef QV_DECLARE_DEBUG_FLAG
};

}  // namespace agent
