// Reads performance counters for the agent: resolves the instance that stands for the monitored
// process (its name and its "#index" among processes of the same name), translates English
// object and counter names to the local names when asked to, expands the placeholders of
// subscribed paths and keeps one counter open per path in a single query of the platform's
// counter layer.
//
// Status values: 0 success; STATUS_NO_INSTANCE (2) the instance does not exist; STATUS_INVALID_DATA
// (22) the layer has no valid value (a rate needs two samples); STATUS_NOT_FOUND (232) the
// process's instance name or index was not found; STATUS_NEGATIVE_DENOMINATOR (20007);
// STATUS_FAILED (20014) any other failure; STATUS_NO_OBJECT (20024) the object does not exist;
// STATUS_NOT_AVAILABLE (70022) the layer or the pool is missing. Nothing throws after
// construction.
//
// Threads: no lock of its own. Callers hold the agent's "PerfMonSubscriptionMutex" around every
// use, so one thread at a time works on an instance; the translation cache also guards itself.
#pragma once

#include <apr_errno.h>
#include <apr_hash.h>

#include <cstdint>
#include <string>

#include "platform/PerfCounters.h"
#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

class BaseAgent;
class DebugFlags;

class PerformanceCounters {
public:
    static constexpr apr_status_t STATUS_NO_INSTANCE = APR_ENOENT;
    static constexpr apr_status_t STATUS_INVALID_DATA = APR_EINVAL;
    static constexpr apr_status_t STATUS_NOT_FOUND = 232;
    static constexpr apr_status_t STATUS_NEGATIVE_DENOMINATOR = APR_ENOTIME;
    static constexpr apr_status_t STATUS_FAILED = APR_EGENERAL;
    static constexpr apr_status_t STATUS_NO_OBJECT = APR_EBADPATH;
    static constexpr apr_status_t STATUS_NOT_AVAILABLE = APR_EINIT;

    // The format the agent reads with: a 64-bit value scaled by 1000.
    static constexpr uint32_t DEFAULT_FORMAT = platform::PerfCounters::FORMAT_LARGE | platform::PerfCounters::FORMAT_1000;
    // An instance index not found yet.
    static constexpr int32_t INDEX_UNKNOWN = 0xFFFF;
    // The highest instance index probed.
    static constexpr int32_t MAX_INSTANCE_INDEX = 256;
    // Instance names this long or longer are retried shortened when the layer does not know them.
    static constexpr int32_t TRUNCATION_THRESHOLD = 16;

    // log and agent are not owned (either may be null: no log, no debug flags, no events).
    // processId 0 means this process. layer (not owned) is the counter layer, null for the
    // running system's. Throws std::bad_alloc when the pool cannot be made.
    PerformanceCounters(util::Log* log, int32_t processId, BaseAgent* agent, platform::PerfCounters* layer = nullptr);
    ~PerformanceCounters();

    PerformanceCounters(const PerformanceCounters&) = delete;
    PerformanceCounters& operator=(const PerformanceCounters&) = delete;

    // Checks the layer, resolves the process's instance name and indexes and opens the query;
    // 0 when counters can be read. Its warnings and events are sent whatever the warnings flag.
    apr_status_t init();
    // The warnings flag (set at construction).
    void setVerbose(bool verbose) { verbose_ = verbose; }
    void setTranslation(bool translation) { translation_ = translation; }
    // The debug flag debugPerformanceCountersNative.
    bool isDebugEnabled() const;

    // Every occurrence of "{.NETVersion}" (unless runtimeVersion is "UNKNOWN"), "{pid}" and
    // "{monitored_process}" in path replaced.
    void replacePerfMonPlaceholders(const util::String& path, util::String& result,
                                    const util::String& processInstanceName, const util::String& runtimeVersion);
    // The process's instance name, resolved on first use.
    apr_status_t getProcessInstanceName(util::String& name);
    // Finds the instance indexes again and collects the query's data.
    apr_status_t requery();
    // The current value of one counter, formatted by the flags (the 8 bytes of the layer's
    // double for FORMAT_DOUBLE), opening the counter on first use. machine may be null. With
    // report clear its failures are not logged.
    apr_status_t getCounterValue(int64_t& value, const char* machine, const char* object, const char* counter,
                                 const char* instance, uint32_t format, bool report);
    // The instance names of an object as a double-zero-terminated list from malloc, which the
    // caller frees (an empty list is the empty string); instances stays untouched on failure.
    apr_status_t getObjectItems(char*& instances, const char* machine, const char* object);
    // Closes every counter and empties the translation cache.
    apr_status_t removeAll();

    bool isInitialized() const { return initialized_; }
    int32_t getProcessInstanceIndex() const { return processIndex_; }
    int32_t getDotNetInstanceIndex() const { return dotNetIndex_; }

private:
    struct CounterEntry {
        const char* key;
        util::String* truncatedInstance;  // owned; null unless the instance had to be shortened
        platform::PerfCounters::Handle handle;  // 0 until added
        int32_t index;
    };
    enum class IndexKind { PROCESS, DOTNET };

    // The agent's debug flags; null without agent or configuration.
    const DebugFlags* debugFlags() const;
    void debug(const char* format, ...) const __attribute__((__format__(__printf__, 2, 3)));
    void warn(bool show, const char* format, ...) const __attribute__((__format__(__printf__, 3, 4)));
    void sendEvent(int32_t status, int32_t level, const char* text) const;

    uint32_t makeCounterPath(const char* machine, const char* object, const char* instance, uint32_t index,
                             const char* counter, std::string& path);
    uint32_t makeTranslatedCounterPath(const char* machine, const char* object, const char* instance,
                                       uint32_t index, const char* counter, std::string& path);
    bool lookupLocalName(const char* machine, uint32_t index, util::String& name);
    void keepLocalizedName(const char* english, const util::String& local);
    apr_status_t findInstanceName();
    apr_status_t findInstanceIndex(IndexKind kind);
    bool probeInstanceIndex(platform::PerfCounters::Handle query, IndexKind kind, int32_t index);
    apr_status_t addCounter(const char* key, const char* machine, const char* object, const char* counter,
                            const char* instance, bool report);
    apr_status_t readCounter(int64_t& value, const char* key, const char* machine, const char* object,
                             const char* counter, const char* instance, uint32_t format, bool report, bool truncated);
    CounterEntry* findEntry(const char* key) const;
    CounterEntry* createEntry(const char* key);
    void releaseEntries();

    util::Log* log_;
    BaseAgent* agent_;
    platform::PerfCounters* layer_;
    int32_t processId_;
    util::String* instanceName_ = nullptr;
    util::String* localProcessObject_ = nullptr;
    util::String* localProcessIdCounter_ = nullptr;
    util::String* localClrMemoryObject_ = nullptr;
    util::String* localClrProcessIdCounter_ = nullptr;
    int32_t processIndex_ = INDEX_UNKNOWN;
    int32_t dotNetIndex_ = INDEX_UNKNOWN;
    platform::PerfCounters::Handle query_ = 0;
    util::AprPool pool_;
    apr_hash_t* counters_ = nullptr;
    bool initialized_ = false;
    bool verbose_ = true;
    bool translation_ = false;
    util::HashMap<util::String, util::String>* translationCache_ = nullptr;
    int32_t lastProcessIndex_ = -1;
    int32_t lastDotNetIndex_ = -1;
};

}  // namespace agent
