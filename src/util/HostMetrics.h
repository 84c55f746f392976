// The host's metrics: processor time split, memory, swap, page faults, network interfaces, mounted
// disks and physical disks, each group with its last values and one error text, together with the
// filter rules that leave disks and interfaces out.
//
// The base keeps values, texts, rules and the metrics mutex; HostMetricsImpl measures. Calling
// order: construction, then collectMetrics followed by the getters the consumer needs (all on the
// same thread, the event sender's timer thread), then shutdown and destruction. setFilterRules
// may come at any time from another thread; it waits at most 5 seconds for a running pass.
#pragma once

#include <apr_pools.h>

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "util/ArrayList.h"
#include "util/ErrorProvider.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/Pair.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
}

namespace util {

class Log;
class TimeProvider;

class HostMetrics : public ErrorProvider {
public:
    // Error slots of the metric groups.
    enum Slot : int32_t {
        SLOT_CPU_USAGE = 0,
        SLOT_CPU_LOAD = 1,
        SLOT_MEMORY = 2,
        SLOT_SWAP = 3,
        SLOT_PAGE_FAULTS = 4,
        SLOT_NETWORK = 5,
        SLOT_DISKS = 6,
        SLOT_PHYSICAL_DISKS = 7,
        SLOT_COUNT = 8,
    };

    static constexpr const char* NOT_IMPLEMENTED = "metric not implemented";
    static constexpr int32_t NAME_SIZE = 64;
    // How long setFilterRules waits for a collection pass.
    static constexpr int64_t FILTER_RULES_LOCK_TIMEOUT_MICROS = 5000000;

    // What the metrics read from their agent, at every use (the agent creates the metrics before
    // its configuration exists). Any thread.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual Log* getLog() = 0;                       // may be null
        virtual TimeProvider* getTimeProvider() = 0;     // may be null
        virtual bool isDebugEnabled() = 0;               // debugHostMetricsNative
        virtual bool isPassTraceEnabled() = 0;           // debugWindowsHostMetricsNative
        virtual bool isNetworkDriveMonitoringEnabled() = 0;
        virtual bool isWifiMonitoringDisabled() = 0;
    };

    // One physical drive's cumulative I/O counters; -1 when not measured. Four slots (used by
    // Disk).
    class PhysicalDisk : public ErrorProvider {
    public:
        PhysicalDisk() : ErrorProvider(4) {}
        int32_t diskNumber = -1;
        int64_t readOperations = -1;
        int64_t writeOperations = -1;
        int64_t bytesRead = -1;
        int64_t bytesWritten = -1;
    };

    // One mounted disk: its mount path, space and the I/O counters of its volume; the disk
    // number is that of the volume's drive. Slots: 0 total, 1 available, 2 used, 3 I/O.
    class Disk : public PhysicalDisk {
    public:
        static constexpr int32_t SLOT_TOTAL = 0;
        static constexpr int32_t SLOT_AVAILABLE = 1;
        static constexpr int32_t SLOT_USED = 2;
        static constexpr int32_t SLOT_IO = 3;
        static constexpr const char* IO_NOT_AVAILABLE = "IO stats are not available";

        Disk() { name[0] = 0, fileSystemType[0] = 0; }
        char name[NAME_SIZE];
        char fileSystemType[NAME_SIZE];
        int64_t total = -1;
        int64_t available = -1;
        int64_t used = -1;
    };

    // One network interface. Slots: 0 speed, 1 received, 2 transmitted.
    class NetworkInterface : public ErrorProvider {
    public:
        static constexpr int32_t SLOT_SPEED = 0;
        static constexpr int32_t SLOT_RECEIVED = 1;
        static constexpr int32_t SLOT_TRANSMITTED = 2;

        NetworkInterface() : ErrorProvider(3) { name[0] = 0; }
        char name[NAME_SIZE];  // UTF-8, at most 63 bytes
        int64_t speed = -1;    // bits per second
        int64_t received = -1; // bytes
        int64_t transmitted = -1;
    };

    // The inclusion and exclusion rules for disks and interfaces with their decision cache.
    // The rule lists are read and replaced under the metrics mutex; the cache has its own.
    class FilterRules {
    public:
        // metrics is the owner (for debug lines); pool outlives the rules. Throws AprException or
        // std::bad_alloc.
        FilterRules(HostMetrics& metrics, apr_pool_t* pool);
        virtual ~FilterRules();
        FilterRules(const FilterRules&) = delete;
        FilterRules& operator=(const FilterRules&) = delete;

        // Empties the rules and the cache, then parses both texts; false when any rule failed.
        // Caller holds the metrics mutex. May throw std::bad_alloc.
        bool replace(const String& inclusions, const String& exclusions);
        bool isDiskExcluded(const char* fileSystemType, const char* path);
        bool isNicExcluded(const char* name);
        bool hasDiskExclusions() const { return diskExclusions_.size() > 0; }
        String describe() const;

        // Splits rule at "(", "," and ")" and appends its patterns to the disk or network list
        // when its operating-system pattern matches platform. False for a malformed rule.
        static bool parseRule(const String& rule, ArrayList<SymmetricPair<String>>& disks,
                              ArrayList<String>& nics, const char* platform);
        // The operating-system name the rules' first pattern is matched against ("linux").
        static const char* getPlatformName();

    private:
        bool parseText(const String& text, const char* kind, ArrayList<SymmetricPair<String>>& disks,
                       ArrayList<String>& nics);
        bool lookup(const String& key, bool& excluded);
        void store(const String& key, bool excluded);
        String describeCache() const;

        HostMetrics& metrics_;
        ArrayList<SymmetricPair<String>> diskInclusions_;
        ArrayList<SymmetricPair<String>> diskExclusions_;
        ArrayList<String> nicInclusions_;
        ArrayList<String> nicExclusions_;
        HashMap<String, bool> cache_;
    };

    // The platform's metrics over the agent's log, time provider and configuration (defined with
    // the agent library). Null when they cannot be made; the caller owns the result.
    static HostMetrics* create(agent::BaseAgent* agent);

    // owner must not be null; pool outlives the metrics. Throws AprException or std::bad_alloc
    // (the owner is released then too).
    HostMetrics(std::unique_ptr<Owner> owner, apr_pool_t* pool);
    ~HostMetrics() override;

    HostMetrics(const HostMetrics&) = delete;
    HostMetrics& operator=(const HostMetrics&) = delete;

    // Nothing in the base.
    virtual void shutdown();
    // The base stores the time stamp only.
    virtual void collectMetrics();

    // Each copies its values out and answers true when its group's slot is empty; otherwise it
    // writes the group's error debug line and answers false (Cpu usage: values copied anyway).
    bool getCpuUsage(float& system, float& user, float& idle, float& wait);
    bool getCpuLoad(float& load);
    bool getMemory(int64_t& total, int64_t& available, int64_t& used);
    bool getSwap(int64_t& total, int64_t& available, int64_t& used);
    bool getPageFaults(int64_t& count);
    // Replace list with adjusted copies.
    bool getNetworkInterfaces(ArrayList<NetworkInterface>& list);
    bool getDisks(ArrayList<Disk>& list);
    bool getPhysicalDisks(ArrayList<PhysicalDisk>& list);

    // Replaces all rules; false when the metrics mutex stayed busy for 5 seconds (old rules
    // kept), when a rule could not be parsed (the others apply) or on an exception. Any thread.
    bool setFilterRules(const String& inclusions, const String& exclusions);
    bool isDiskExcluded(const char* fileSystemType, const char* path);
    bool isNicExcluded(const char* name);

    // Ticks of the agent's time provider at the last pass; 0 before it.
    int64_t getTimeStamp() const { return timeStamp_; }
    Mutex& getMutex() { return mutex_; }
    Owner* getOwner() const { return owner_.get(); }

    // A debug line when debugHostMetricsNative is set and the log takes the debug level.
    void debug(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));
    bool isDebugging();

protected:
    std::unique_ptr<Owner> owner_;
    FilterRules filterRules_;
    Mutex mutex_;
    int64_t timeStamp_ = 0;
    // system, user, idle, wait
    float cpuUsage_[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    float cpuLoad_ = -1.0f;
    int64_t memory_[3] = {-1, -1, -1};  // total, available, used
    int64_t swap_[3] = {-1, -1, -1};
    int64_t pageFaults_ = -1;
    ArrayList<NetworkInterface> networkInterfaces_;
    ArrayList<Disk> disks_;
    ArrayList<PhysicalDisk> physicalDisks_;

private:
    bool reportError(int32_t slot, const char* format);
};

}  // namespace util
