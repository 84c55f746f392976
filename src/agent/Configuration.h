// The start-up settings of an agent: its name, the collector endpoint and the groups of
// alternative collectors, transport, time-outs, log settings, storage directory, timer selection,
// sampling and performance-counter limits, and the two option sets (debug flags, agent options).
//
// Sources, applied in this order, each overriding the earlier field by field: built-in defaults
// (constructor, then the technology's adjustments), the host configuration file
// (applyHostConfiguration), QV_ environment variables and the option string (applyOptions). For
// an option that names a variable, a non-empty variable wins over the option string's value only
// when the caller passes the override flag; otherwise it serves only where the option string does
// not give the option.
//
// Threads: the agent's start-up thread fills the configuration before other threads exist;
// afterwards readers use the getters. The collector endpoint and the collector list change later
// (the collector sends lists, channels step through them): read the endpoint with getCollector,
// which copies it under the list's mutex. getStoragePath may be called from any thread.
// Bad values never stop the agent: each is logged at warning level and the field keeps its value.
#pragma once

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/CollectorList.h"
#include "agent/EndPoint.h"
#include "util/ArrayList.h"
#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/Pair.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace util {
class EnvironmentVariables;
class Log;
class Properties;
}  // namespace util

namespace agent {

class AgentOptions;
class DebugFlags;
namespace config {
class ConfigNode;
}

// One entry of the timer list.
struct TimerParameter {
    TimerParameter() = default;
    TimerParameter(const char* n, int32_t k, bool argument, const char* argumentText)
        : name(n), kind(k), takesArgument(argument), argumentName(argumentText) {}

    util::String name;
    // Bit mask of time sources: 1 runtime, 2 cpu, 4 os, 8 "java", 16 performance-monitoring
    // counter, 32 posix; 63 all (automatic choice).
    int32_t kind = 0;
    // The name is a prefix and the rest of the value its argument.
    bool takesArgument = false;
    util::String argumentName;
};

// One entry of the option table: where a named option goes and how its text is read. The
// defaults are the target's value at registration, used in warnings.
struct Option {
    enum Kind : int32_t {
        CHARACTER_ARRAY = 0,  // char buffer of capacity scale (terminator included)
        TEXT = 1,             // util::String
        BOOLEAN = 2,          // uint8_t: "yes"/"true" 1, "no"/"false" 0
        YES_NO_AUTO = 3,      // int32_t: as BOOLEAN, "auto" -1
        INTEGER = 4,          // int64_t (or uint64_t): decimal times scale
        ENDPOINT = 5,         // EndPoint
        LOG_LEVEL = 6,        // int32_t: a level name
        KEY_VALUE_LIST = 7,   // KeyValueList*: "key:value;key:value"
        AGENT_OPTION = 8,     // target is the name (const char*) of an agent option or debug flag
        SMALL_INTEGER = 9,    // int32_t: decimal times scale, within 31 bits
    };

    const char* name = nullptr;                 // lower case, constant
    const char* environmentVariable = nullptr;  // constant or null
    Kind kind = TEXT;
    void* target = nullptr;
    int64_t scale = 1;
    int64_t defaultValue = 0;
    EndPoint defaultEndPoint;
    util::String defaultText;
};

class Configuration {
public:
    using KeyValueList = util::TypedLinkedList<util::KeyValuePair<util::String, util::String>>;
    // Keys are the options' constant names (not copied); synchronised ("HashMapMutex").
    using OptionTable = util::HashMap<const char*, Option>;

    static constexpr int64_t DEFAULT_COLLECTOR_PORT = EndPoint::DEFAULT_PORT;
    static constexpr int64_t DEFAULT_CONNECTION_WAIT = 20000000;  // µs
    static constexpr int64_t DEFAULT_SOCKET_TIMEOUT = 30000000;   // µs
    static constexpr int64_t DEFAULT_CONNECT_TIMEOUT = 10000000;  // µs
    static constexpr uint64_t DEFAULT_LOG_FILE_SIZE = 10485760;
    static constexpr uint64_t MINIMUM_LOG_FILE_SIZE = 65536;
    static constexpr int32_t TIMER_AUTO = 63;
    // Longest option name or value taken, from any source (the longest text a collector can
    // send); a longer one is logged and ignored, so the target keeps its value.
    static constexpr int32_t MAX_OPTION_LENGTH = 65535;

    // log is not owned (may be null: nothing is logged). libraryName is the agent library's base
    // name. Throws AprException or std::bad_alloc.
    Configuration(util::Log* log, const util::String& libraryName);

    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Virtual operations, in declaration order.

    // The timers "pmc0x" (16, argument "counter"), "cpu" (2), "os" (4), "runtime" (1),
    // "posix" (32), "auto" (63); a subclass may return a longer list.
    virtual util::ArrayList<TimerParameter> getTimerOptions();
    // Sets the target of the option named name (lower case) from value; an unknown name does
    // nothing. A refused value is logged and leaves the target as it was.
    virtual void setOption(OptionTable& table, const char* name, const util::String& value);
    // Registers the base options; subclasses register their own and call this. A name already
    // registered keeps its first registration.
    virtual void registerOptions(OptionTable& table);
    // "unknown option: '%s' - ignoring" for every remaining key.
    virtual void warnUnknownOptions(const util::Properties& remaining);
    virtual ~Configuration();
    // Splits every "name=value" at its first '=' into a property set ("missing argument for
    // option '%s'" for an element without '=') and calls applyOptions.
    virtual void parseOptions(int32_t count, const char* const* arguments, bool override);
    // Applies the option string, the environment and the derived values; loads the collector
    // list. Returns true.
    virtual bool applyOptions(const util::Properties& options, bool override);
    // The connection settings as aligned info lines, when the log takes info.
    virtual void printOptions();
    // The absolute, normalised path of the agent library; throws AprException when unknown.
    virtual util::String getAgentPath(apr_pool_t* pool);
    // Applies a parsed host configuration file's directives (usually its root). Throws
    // config::ConfigException without "name" or without "collector"/"server"; the values applied
    // before stay.
    virtual void applyHostConfiguration(const config::ConfigNode& node);

    // Storage.

    // The storage directory, determined at the first call that finds one and kept; "." when no
    // candidate is usable.
    util::String getStoragePath(apr_pool_t* pool);
    // The candidate when it (and its "agent/downloads") exists or can be created and the
    // download directory is writable; else the empty text. A missing candidate is created 0755,
    // missing directories below it with the storage directory permissions.
    util::String validateStoragePath(apr_pool_t* pool, const util::String& candidate);
    // The mode of the directories that validateStoragePath creates below a candidate, for every
    // configuration of the process: 0755 unless set (the bootstrap shares them with the storage's
    // group). Any thread.
    static void setStorageDirectoryPermissions(apr_fileperms_t permissions);
    // The storage directory derived from the agent path; empty when the path is unknown.
    util::String getStorageFromAgentPath(apr_pool_t* pool);
    // 0 when a file can be created in directory; else the creation's status.
    apr_status_t isWritableDirectory(apr_pool_t* pool, const util::String& directory);
    // "agent/downloads".
    static const char* getDownloadDirectoryName();
    // Storage path + "/log" and + "/agent/conf".
    util::String getLogDirectory(apr_pool_t* pool);
    util::String getConfigDirectory(apr_pool_t* pool);

    // Names, timers, lists.

    // Letters, digits and "_-." stay; every other byte becomes '_'.
    static void sanitizeAgentName(util::String& name);
    // True when value names a timer of getTimerOptions; then sets the timer kind and, for a
    // prefix timer, the timer counter (the rest read as hexadecimal).
    bool isTimerOption(const util::String& value);
    // The timer names for messages, e.g. "pmc0x<counter>|cpu|os|runtime|posix|auto(default)".
    util::String getTimerOptionsText();
    // Appends the "key:value" pairs of a ';'-separated text to target (null: nothing).
    static void parseKeyValueList(const util::String& text, KeyValueList* target);

    // Collector peer list.

    // Appends the '|'-separated endpoints of text to target (port 0 becomes 9998); returns the
    // target's size.
    static uint64_t parseEndPoints(const util::String& text, util::ArrayList<EndPoint>& target,
                                   int64_t defaultPort);
    // Reads the peer list file (the configured one, else getConfigDirectory +
    // "/collectorlist." + agent name) into the collector list and appends the configured
    // collector as the last group.
    void loadCollectorList();
    // Writes groups to the peer list file (a failure is logged at info level and the new list is
    // used all the same) and makes the list groups + the configured collector's group. Any thread;
    // throws util::OutOfRangeException when the present list is empty.
    void storeCollectorList(const CollectorList::Groups& groups, bool selectFirst, bool print);
    // Appends the groups of the file at path to target. Throws AprException when it cannot be
    // opened; a line that cannot be parsed is skipped.
    void loadServers(const util::String& path, CollectorList::Groups& target);
    // Writes the groups, one line each ended by "\n", atomically; creates the parent directory.
    // Throws AprException.
    void storeSevers(const util::String& path, const CollectorList::Groups& groups);

    // The text written for a value in logs: "***" when name looks like it holds a secret.
    static util::String maskedValue(const char* name, const util::String& value);

    // Seams: the process environment (null restores the system's). Not owned.
    void setEnvironment(util::EnvironmentVariables* environment);
    util::EnvironmentVariables& getEnvironment() const { return *environment_; }

    // Getters and the adjustments technologies make before parsing.
    util::Log* getLog() const { return log_; }
    const util::String& getLibraryName() const { return libraryName_; }
    const util::String& getAgentName() const { return agentName_; }
    void setAgentName(const util::String& name) { agentName_ = name; configuredAgentName_ = name; }
    const util::String& getConfiguredAgentName() const { return configuredAgentName_; }
    // A copy of the collector endpoint, taken under the collector list's mutex.
    EndPoint getCollector() const { return collectorList_.getCollector(); }
    void setCollector(const EndPoint& endPoint) { collectorList_.setCollector(endPoint); }
    CollectorList& getCollectorList() { return collectorList_; }
    bool isUseSsl() const { return useSsl_ != 0; }
    bool isUseHttp() const { return useHttp_ != 0; }
    const util::String& getCollectorListFile() const { return collectorListFile_; }
    int64_t getConnectionWait() const { return connectionWait_; }
    // The end of the start-up road to the collector (apr_time_now() microseconds), 0 outside
    // it: every channel's reads and writes end by then. Any thread.
    void setStartupDeadline(int64_t when) {
        if (when != 0) startupBudgetEnd_.store(when);
        startupDeadline_.store(when);
    }
    const std::atomic<int64_t>* getStartupDeadline() const { return &startupDeadline_; }
    // Brings a deadline of the start-up road that is still set forward to when; outside the road
    // (0) it stays 0, so that no later read or write is cut short. Any thread.
    void shortenStartupDeadline(int64_t when) {
        int64_t current = startupDeadline_.load();
        while (current != 0 && when < current && !startupDeadline_.compare_exchange_weak(current, when)) {
        }
    }
    // The last deadline set, kept after the road's reads are released: the steps of the start
    // that come later (a Java agent's controller start at the machine's init) end by it too.
    // 0 before any.
    int64_t getStartupBudgetEnd() const { return startupBudgetEnd_.load(); }
    void setConnectionWait(int64_t micros) { connectionWait_ = micros; }
    int64_t getSocketTimeout() const { return socketTimeout_; }
    int64_t getConnectTimeout() const { return connectTimeout_; }
    bool isEnvironmentDetection() const { return environmentDetection_ != 0; }
    int32_t getFileLogLevel() const { return fileLogLevel_; }
    int32_t getConsoleLogLevel() const { return consoleLogLevel_; }
    const util::String& getLogFile() const { return logFile_; }
    const util::String& getNormalizedLogFile() const { return normalizedLogFile_; }
    uint64_t getLogFileSize() const { return logFileSize_; }
    const util::String& getDebugFlagList() const { return debugFlagList_; }
    const util::String& getTimerText() const { return timerText_; }
    int64_t getTransformationSamples() const { return transformationSamples_; }
    int64_t getTransformationMaxAverageWait() const { return transformationMaxAverageWait_; }
    int32_t getTimerKind() const { return timerKind_; }
    int32_t getTimerCounter() const { return timerCounter_; }
    uint32_t getBufferSaturationPercent() const { return bufferSaturationPercent_; }
    uint32_t getBufferSize() const { return bufferSize_; }
    int32_t getBufferCount() const { return bufferCount_; }
    // The instrumentation handshake applies the collector's buffer settings (already clamped).
    void setBufferSaturationPercent(uint32_t percent) { bufferSaturationPercent_ = percent; }
    void setBufferSize(uint32_t size) { bufferSize_ = size; }
    void setBufferCount(int32_t count) { bufferCount_ = count; }
    bool isDisablePerformanceCounters() const { return disablePerformanceCounters_ != 0; }
    bool isEnablePerformanceCounterTranslation() const { return enablePerformanceCounterTranslation_ != 0; }
    int64_t getPerformanceCounterInterval() const { return performanceCounterInterval_; }
    int64_t getMaxSamplingStackDepth() const { return maxSamplingStackDepth_; }
    int64_t getMaxSamplingMethodTableSize() const { return maxSamplingMethodTableSize_; }
    const util::String& getStorageOption() const { return storageOption_; }
    DebugFlags* getDebugFlags() const { return debugFlags_; }
    AgentOptions* getAgentOptions() const { return agentOptions_; }
    bool isNoBootstrap() const { return noBootstrap_ != 0; }
    const util::String& getEnvironmentName() const { return environmentName_; }
    bool isMonitorNetworkDrives() const { return monitorNetworkDrives_ != 0; }
    bool isSkipWirelessAdapters() const { return skipWirelessAdapters_ != 0; }
    const util::String& getHostMetricsInclusions() const { return hostMetricsInclusions_; }
    void setHostMetricsInclusions(const util::String& text) { hostMetricsInclusions_ = text; }
    const util::String& getHostMetricsExclusions() const { return hostMetricsExclusions_; }
    void setHostMetricsExclusions(const util::String& text) { hostMetricsExclusions_ = text; }
    bool isSuppressCrashDump() const { return suppressCrashDump_ != 0; }
    const util::String& getOverrideHostName() const { return overrideHostName_; }
    const KeyValueList* getExclusions() const { return exclusions_; }
    // The list that exclusions received from the collector are appended to.
    KeyValueList* getExclusions() { return exclusions_; }
    const util::String& getTestRunId() const { return testRunId_; }
    bool isEnforcePci() const { return enforcePci_ != 0; }
    int32_t getIdleTimeBug() const { return idleTimeBug_; }
    // The PEM file of the certificate authorities that TLS channels trust instead of the
    // system's trust store; empty for the system's ("sslcafile", QV_SSLCAFILE).
    const util::String& getSslCaFile() const { return sslCaFile_; }
    // The key of the JavaScript agent payload digest ("jsagentdigestsecret",
    // QV_JSAGENTDIGESTSECRET); JsAgentFeature::DEFAULT_DIGEST_KEY when not set or empty.
    util::String getJsAgentDigestSecret() const;

protected:
    // Puts a technology's own option sets in place of the base ones; a null keeps the base one.
    void replaceOptionSets(std::unique_ptr<DebugFlags> debugFlags, std::unique_ptr<AgentOptions> agentOptions);
    // Enters an option unless its name is registered already; the default is the target's
    // present value.
    void registerOption(OptionTable& table, const char* name, const char* environmentVariable,
                        Option::Kind kind, void* target, int64_t scale = 1);
    // One aligned info line of printOptions (label column 30), the value masked when the label
    // looks like a secret.
    void printLine(int32_t level, const char* label, const util::String& value);
    // Logs at warning level when the log takes it.
    void warn(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    // Logs at debug level when debugBootstrapNative is set.
    void debugStorage(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    // The default peer list path, or the configured one; configured tells which.
    util::String getCollectorListPath(apr_pool_t* pool, bool& configured);

    // Fields in the order of the data model.
    util::Log* log_;
    util::String libraryName_;
    util::String agentName_;
    util::String configuredAgentName_;
    EndPoint collector_;
    CollectorList collectorList_;
    util::String storagePath_;
    uint8_t useSsl_ = 0;
    uint8_t useHttp_ = 0;
    util::String collectorListFile_;
    int64_t connectionWait_ = DEFAULT_CONNECTION_WAIT;
    std::atomic<int64_t> startupDeadline_{0};
    std::atomic<int64_t> startupBudgetEnd_{0};
    int64_t socketTimeout_ = DEFAULT_SOCKET_TIMEOUT;
    int64_t connectTimeout_ = DEFAULT_CONNECT_TIMEOUT;
    uint8_t environmentDetection_ = 1;
    int32_t fileLogLevel_ = 4;
    int32_t consoleLogLevel_ = -1;
    util::String logFile_;
    util::String normalizedLogFile_;
    uint64_t logFileSize_ = DEFAULT_LOG_FILE_SIZE;
    util::String debugFlagList_;
    util::String timerText_;
    int64_t transformationSamples_ = 0;
    int64_t transformationMaxAverageWait_ = INT64_MAX;
    int32_t timerKind_ = TIMER_AUTO;
    int32_t timerCounter_ = -1;
    uint32_t bufferSaturationPercent_ = 80;
    uint32_t bufferSize_ = 96;
    int32_t bufferCount_ = 100000;
    uint8_t disablePerformanceCounters_ = 1;
    uint8_t enablePerformanceCounterTranslation_ = 0;
    int64_t performanceCounterInterval_ = 0;
    int64_t maxSamplingStackDepth_ = 2048;
    int64_t maxSamplingMethodTableSize_ = 65536;
    util::String storageOption_;
    DebugFlags* debugFlags_ = nullptr;
    AgentOptions* agentOptions_ = nullptr;
    uint8_t noBootstrap_ = 0;
    util::String environmentName_;
    uint8_t monitorNetworkDrives_ = 0;
    uint8_t skipWirelessAdapters_ = 0;
    util::String hostMetricsInclusions_;
    util::String hostMetricsExclusions_;
    uint8_t suppressCrashDump_ = 0;
    util::String overrideHostName_;
    KeyValueList* exclusions_ = nullptr;
    util::String testRunId_;
    uint8_t enforcePci_ = 0;
    int32_t idleTimeBug_ = -1;
    util::String sslCaFile_;
    util::String jsAgentDigestSecret_;

private:
    void applyDebugFlagList();
    // False, after a warning, when name or value is longer than MAX_OPTION_LENGTH; what says
    // where it came from ("option", "environment variable", "directive").
    bool isWithinLengthBound(const char* what, const util::String& name, const util::String& value);
    bool setOptionText(Option& option, const util::String& value);

    util::AprPool pool_;
    // Guards storagePath_.
    util::Mutex storageMutex_;
    util::EnvironmentVariables* environment_;
};

}  // namespace agent
