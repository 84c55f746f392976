// Performance counters of this machine, addressed by counter paths, served from procfs.
//
// A path is "\\machine\object(instance#index)\counter", "\object(instance)\counter" or, for an
// object without instances, "\object\counter". The machine may be absent, ".", "localhost" or
// this host's name; the objects are:
//   "Processor"          instances "_Total", "0", "1", ...   (proc/stat)
//   "Memory"             no instances                         (proc/meminfo)
//   "Process"            instances: the kernel's process names (proc/<pid>/stat); processes
//                        sharing a name are told apart by "#index", 0 for the lowest process id
//   "Network Interface"  instances: the interfaces of proc/net/dev
//   "PhysicalDisk"       instances "_Total" and the whole disks of proc/diskstats
// Object and counter names compare without regard to case, instance names exactly. A query
// holds counters; collectQueryData samples all of them at once. Rate and percentage counters
// need two samples: until then their formatted value answers STATUS_INVALID_DATA.
//
// Every file is read below a root directory so that tests can point an instance at fixture
// trees; every operation is virtual so that a test double can make any one of them fail, and
// localName and currentTimeNanos let a test give the names another language and the clock fixed
// steps.
//
// Threads: every operation may be called from any thread; the query table is guarded by a mutex
// of the instance. Status values are 0 or one of the STATUS_ constants.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/HostStatistics.h"
#include "platform/MemoryInfo.h"

namespace platform {

class Disks;
class NetworkInterfaces;
class ProcessSource;

// Every line "cpu" (as "_Total") and "cpuN" (as "N") of proc/stat, in file order. False when
// there is no usable "cpu" line; then result is left untouched.
bool parseProcessorTimes(std::istream& in, std::vector<std::pair<std::string, CpuTimes>>& result);

struct CounterPathElements {
    std::string machine;   // empty for this machine
    std::string object;
    std::string instance;  // empty for an object without instances
    uint32_t instanceIndex = 0;  // 0: no "#index"
    std::string counter;
};

// The raw sample of a counter: for a plain value the value in first; for a rate the running
// count in first and the sample time in nanoseconds in second; for a percentage the part in
// first and the whole in second.
struct RawCounter {
    uint32_t status = 0;
    int64_t first = 0;
    int64_t second = 0;
};

struct RawCounterItem {
    std::string name;  // without "#index"
    RawCounter value;
};

struct FormattedCounterValue {
    int32_t longValue = 0;
    double doubleValue = 0;
    int64_t largeValue = 0;
};

class PerfCounters {
public:
    using Handle = uint64_t;

    static constexpr uint32_t STATUS_NO_MACHINE = 0x800007D0u;
    static constexpr uint32_t STATUS_NO_INSTANCE = 0x800007D1u;
    static constexpr uint32_t STATUS_MORE_DATA = 0x800007D2u;
    static constexpr uint32_t STATUS_NO_DATA = 0x800007D5u;
    static constexpr uint32_t STATUS_CALC_NEGATIVE_DENOMINATOR = 0x800007D6u;
    static constexpr uint32_t STATUS_CALC_NEGATIVE_VALUE = 0x800007D8u;
    static constexpr uint32_t STATUS_NO_OBJECT = 0xC0000BB8u;
    static constexpr uint32_t STATUS_NO_COUNTER = 0xC0000BB9u;
    static constexpr uint32_t STATUS_INVALID_HANDLE = 0xC0000BBCu;
    static constexpr uint32_t STATUS_INVALID_ARGUMENT = 0xC0000BBDu;
    static constexpr uint32_t STATUS_BAD_COUNTERNAME = 0xC0000BC0u;
    static constexpr uint32_t STATUS_INSUFFICIENT_BUFFER = 0xC0000BC2u;
    static constexpr uint32_t STATUS_INVALID_DATA = 0xC0000BC6u;
    static constexpr uint32_t STATUS_NO_SOURCE = 0xC0000BD0u;

    // Format flags of getFormattedCounterValue.
    static constexpr uint32_t FORMAT_LONG = 0x100;
    static constexpr uint32_t FORMAT_DOUBLE = 0x200;
    static constexpr uint32_t FORMAT_LARGE = 0x400;
    static constexpr uint32_t FORMAT_NOSCALE = 0x1000;
    static constexpr uint32_t FORMAT_1000 = 0x2000;
    static constexpr uint32_t FORMAT_NOCAP100 = 0x8000;

    // Longest counter path, without its terminator.
    static constexpr size_t MAX_PATH_LENGTH = 2047;

    // root is prefixed to every path read ("proc/stat" is read as root + "proc/stat").
    explicit PerfCounters(std::string root = "/");
    virtual ~PerfCounters();

    PerfCounters(const PerfCounters&) = delete;
    PerfCounters& operator=(const PerfCounters&) = delete;

    // The instance over the running system.
    static PerfCounters& system();

    const std::string& getRoot() const { return root_; }

    // 0 when the counters can be served (proc/stat is readable), else STATUS_NO_SOURCE.
    virtual uint32_t checkAvailable();

    // STATUS_MORE_DATA when the path would exceed MAX_PATH_LENGTH; STATUS_INVALID_ARGUMENT
    // without an object or counter.
    virtual uint32_t makeCounterPath(const CounterPathElements& elements, std::string& path);
    // STATUS_BAD_COUNTERNAME when the text is no counter path.
    static uint32_t parseCounterPath(const std::string& path, CounterPathElements& elements);
    // 0 when the path names an existing counter of an existing instance (or "*" of an object
    // with instances); else STATUS_NO_MACHINE, STATUS_NO_OBJECT, STATUS_NO_COUNTER,
    // STATUS_NO_INSTANCE or STATUS_BAD_COUNTERNAME.
    virtual uint32_t validatePath(const std::string& path);

    virtual uint32_t openQuery(Handle& query);
    // Also removes the query's counters.
    virtual uint32_t closeQuery(Handle query);
    // The path must validate, except that the instance need not exist yet.
    virtual uint32_t addCounter(Handle query, const std::string& path, Handle& counter);
    virtual uint32_t removeCounter(Handle counter);
    // Takes a new sample of every counter of the query; STATUS_NO_DATA when it has none.
    virtual uint32_t collectQueryData(Handle query);
    // The latest sample formatted by the flags (value * 1000 with FORMAT_1000; percentages
    // capped at 100 unless FORMAT_NOCAP100).
    virtual uint32_t getFormattedCounterValue(Handle counter, uint32_t format, FormattedCounterValue& value);
    virtual uint32_t getRawCounterValue(Handle counter, RawCounter& value);
    // Every instance's latest raw sample of a counter added with instance "*".
    virtual uint32_t getRawCounterArray(Handle counter, std::vector<RawCounterItem>& items);
    // The instance names of an object now ("name#index" for the later processes of a name);
    // empty for an object without instances. STATUS_NO_OBJECT for an unknown object.
    virtual uint32_t enumObjectItems(const std::string& machine, const std::string& object,
                                     std::vector<std::string>& instances);

    // The English names of the objects and counters with their indexes, as (index, name).
    virtual uint32_t readEnglishNames(std::vector<std::pair<uint32_t, std::string>>& names);
    // The local name of an index into buffer (size bytes, terminator included); when it does not
    // fit, size becomes the size needed and STATUS_MORE_DATA is answered. STATUS_INVALID_ARGUMENT
    // for an unknown index.
    virtual uint32_t lookupPerfNameByIndex(const std::string& machine, uint32_t index, char* buffer,
                                           uint32_t& size);

    struct Query;
    struct Counter;
    struct Snapshot;

protected:
    // The name of an index in this machine's language; empty for an unknown index. The names
    // paths must use. This platform's language is English.
    virtual std::string localName(uint32_t index) const;
    // A monotonic clock for the rate counters.
    virtual uint64_t currentTimeNanos() const;

    const ProcessSource& processes() const { return *processes_; }

private:
    // Resolves a parsed path against the catalogue; 0 or the status of validatePath. With
    // requireInstance false a missing instance is accepted.
    uint32_t resolve(const CounterPathElements& elements, bool requireInstance, int& object, int& counter);
    bool isLocalMachine(const std::string& machine) const;
    bool instanceExists(int object, const std::string& instance, uint32_t index, Snapshot& snapshot);
    void sample(Counter& counter, Snapshot& snapshot);

    std::string root_;
    std::unique_ptr<ProcessSource> processes_;
    std::unique_ptr<Disks> disks_;
    std::unique_ptr<NetworkInterfaces> interfaces_;
    std::mutex mutex_;
    Handle nextHandle_ = 1;
    std::map<Handle, std::unique_ptr<Query>> queries_;
    std::map<Handle, Handle> counterQueries_;  // counter -> its query
};

}  // namespace platform
