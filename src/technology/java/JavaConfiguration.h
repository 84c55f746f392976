// The Java agent's configuration: the agent configuration with the Java options (registered
// after the base's, none with an environment variable), three changed base defaults
// (disableperfcounters true, transformationsamples 1333, transformationmaxavgwait 60), the
// timer "java", the log-path rule and the Java option sets (JavaDebugFlags, JavaAgentOptions).
//
// Threads: as agent::Configuration (filled by the loading thread, read afterwards).
#pragma once

#include <cstdint>

#include "agent/Configuration.h"
#include "util/String.h"

namespace technology::java {

class JavaAgent;

class JavaConfiguration : public agent::Configuration {
public:
    static constexpr int32_t LOG_PATH_SIZE = 8192;
    static constexpr int64_t DEFAULT_TRANSFORMATION_SAMPLES = 1333;
    static constexpr int64_t DEFAULT_TRANSFORMATION_MAX_AVERAGE_WAIT = 60;
    static constexpr int32_t TIMER_JAVA = 8;
    // Tri-state values.
    static constexpr int32_t YES = 1;
    static constexpr int32_t NO = 0;
    static constexpr int32_t AUTO = -1;

    // log and agent are not owned (agent may be null: the "Java" options are then only stored).
    // Throws as agent::Configuration.
    JavaConfiguration(util::Log* log, const util::String& libraryName, JavaAgent* agent);

    // The base's timers and "java" (kind 8).
    util::ArrayList<agent::TimerParameter> getTimerOptions() override;
    // The base's options, then the Java options.
    void registerOptions(OptionTable& table) override;
    ~JavaConfiguration() override;
    // The base's apply; then, when logpath or logfile is given, the log file becomes a full path:
    // the normalised logpath (else the log directory), "/" and the configured log file name
    // (else "qv_" + agent name + ".log"); an absolute log file name stays as it is. Returns the
    // base's result.
    bool applyOptions(const util::Properties& options, bool override) override;

    // Splits text (null counts as empty; an empty text has no items) at ',' into trimmed items,
    // each at '=' into a trimmed key and value, warns about malformed items (which are skipped)
    // and applies the rest with applyOptions; returns its result. A later item replaces an
    // earlier one with the same key; "a=b=c" sets a to b.
    bool parseOptionString(const char* text);

    bool isRedefinitionAvailable() const { return redefinitionAvailable_; }
    void setRedefinitionAvailable(bool available) { redefinitionAvailable_ = available; }
    bool isDefineAgentOnLoad() const { return defineAgentOnLoad_ != 0; }
    bool isExcludeClasses() const { return excludeClasses_ != 0; }
    const char* getLogPath() const { return logPath_; }
    // Microseconds; 0 is off.
    int64_t getTransformationTotalWarning() const { return transformationTotalWarning_; }
    int64_t getTransformationRoundtripWarning() const { return transformationRoundtripWarning_; }
    bool isAgentDefinedCheck() const { return agentDefinedCheck_ != 0; }
    int32_t getClassUnloading() const { return classUnloading_; }
    // The capability negotiation sets it to NO when classes cannot be tagged.
    void setClassUnloading(int32_t setting) { classUnloading_ = setting; }
    // After the load, read and written under the Java agent's "AgentDataLock".
    int32_t getGcTimes() const { return gcTimes_; }
    // The JVMPI agent's machine check turns the option off for good.
    void setGcTimes(int32_t value) { gcTimes_ = value; }
    bool isCpuTimeWorkaroundDisabled() const { return cpuTimeWorkaroundDisabled_ != 0; }
    int32_t getThreadDumpSuspension() const { return threadDumpSuspension_; }
    bool isPreallocateHeap() const { return preallocateHeap_ != 0; }
    bool isForceEnableAutoSensors() const { return forceEnableAutoSensors_ != 0; }
    bool isUseBootstrapLoader() const { return useBootstrapLoader_ != 0; }
    bool isGuardMethods() const { return guardMethods_ != 0; }
    bool isEnableJvmpi() const { return enableJvmpi_ != 0; }
    bool isTrackExcludedClasses() const { return trackExcludedClasses_ != 0; }

private:
    bool redefinitionAvailable_ = false;
    uint8_t defineAgentOnLoad_ = 0;
    uint8_t excludeClasses_ = 1;
    char logPath_[LOG_PATH_SIZE] = {};
    int64_t transformationTotalWarning_ = 0;
    int64_t transformationRoundtripWarning_ = 0;
    uint8_t agentDefinedCheck_ = 0;
    int32_t classUnloading_ = AUTO;
    int32_t gcTimes_ = AUTO;
    uint8_t cpuTimeWorkaroundDisabled_ = 0;
    int32_t threadDumpSuspension_ = AUTO;
    uint8_t preallocateHeap_ = 0;
    uint8_t forceEnableAutoSensors_ = 0;
    uint8_t useBootstrapLoader_ = 0;
    uint8_t guardMethods_ = 0;
    uint8_t enableJvmpi_ = 0;
    uint8_t trackExcludedClasses_ = 1;
};

}  // namespace technology::java
