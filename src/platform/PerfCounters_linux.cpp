/*
 * Answers queries for performance counters, named by paths such as \Process(sh#1)\% User Time,
 * from the statistics Linux keeps under /proc and from the platform readers for processes, disks
 * and network interfaces. A path is parsed, resolved to positions in a fixed catalogue and
 * attached to a query. Collecting a query then reads the sources through one shared snapshot and
 * moves the last sample of each counter into second place. Formatting works on the stored samples
 * alone, so rates and percentages need two successful collections in a row before they give a
 * value. The maps of queries and counters and the handle sequence are guarded by one mutex, while
 * path handling and instance listing run without it.
 */
#include "platform/PerfCounters.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/Disks.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ProcFile.h"
#include "platform/ProcessSource.h"
#include "platform/TextFields.h"

namespace platform {

namespace {

// Decides how two samples become a result: VALUE takes the latest first number as it is, RATE
// divides the growth of first by elapsed nanoseconds in second, and PERCENT divides it by the
// growth of second in the same unit.
enum class Kind { VALUE, RATE, PERCENT };
enum class Source { PROCESSOR, MEMORY, PROCESS, NETWORK, DISK };

// Selects the number that sampleInstance picks out of a source. Several of its choices end in a
// default branch, so a new enumerator without its own case would silently report the last field of
// its group.
enum class Field {
    PROCESSOR_BUSY,
    PROCESSOR_USER,
    PROCESSOR_PRIVILEGED,
    PROCESSOR_IDLE,
    PROCESSOR_INTERRUPT,
    MEMORY_AVAILABLE,
    MEMORY_AVAILABLE_KB,
    MEMORY_AVAILABLE_MB,
    MEMORY_COMMITTED,
    MEMORY_COMMIT_LIMIT,
    MEMORY_CACHE,
    PROCESS_ID,
    PROCESS_WORKING_SET,
    PROCESS_THREADS,
    PROCESS_HANDLES,
    PROCESS_CPU,
    PROCESS_USER,
    PROCESS_PRIVILEGED,
    NET_RECEIVED,
    NET_SENT,
    NET_TOTAL,
    DISK_READS,
    DISK_WRITES,
    DISK_TRANSFERS,
    DISK_READ_BYTES,
    DISK_WRITE_BYTES,
    DISK_BYTES,
};

// The English names; the index of NAMES[i] is 2 * (i + 1).
const char* const NAMES[] = {
    "Processor",           "Memory",           "Process",
    "Network Interface",   "PhysicalDisk",     "% Processor Time",
    "% User Time",         "% Privileged Time", "% Idle Time",
    "% Interrupt Time",    "Available Bytes",  "Available KBytes",
    "Available MBytes",    "Committed Bytes",  "Commit Limit",
    "Cache Bytes",         "ID Process",       "Working Set",
    "Thread Count",        "Handle Count",     "Bytes Received/sec",
    "Bytes Sent/sec",      "Bytes Total/sec",  "Disk Reads/sec",
    "Disk Writes/sec",     "Disk Transfers/sec", "Disk Read Bytes/sec",
    "Disk Write Bytes/sec", "Disk Bytes/sec",
};
// With 29 names the valid indexes are the even numbers from 2 to 58. Inserting a name anywhere but
// at the end shifts the index of those after it.
constexpr uint32_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

// Matches exactly, including case. 0 means not found and is also an index localName turns into an
// empty string, so a catalogue name missing from NAMES could not be matched by a parsed path.
uint32_t indexOf(const char* name) {
    for (uint32_t i = 0; i < NAME_COUNT; ++i) {
        if (std::strcmp(NAMES[i], name) == 0) return 2 * (i + 1);
    }
    return 0;
}

struct CounterDef {
    const char* name;
    Kind kind;
    Field field;
};

// hasInstances decides whether a path must name an instance or must not. The first entry of
// counters doubles as the probe in instanceExists, so it should be cheap to sample; for Process it
// is the id, which needs nothing beyond the process list.
struct ObjectDef {
    const char* name;
    Source source;
    bool hasInstances;
    std::vector<CounterDef> counters;
};

// Built on first use and constant afterwards. Counters store positions in this list and in its
// inner lists instead of pointers, which holds only as long as nothing is added or reordered at
// run time.
const std::vector<ObjectDef>& catalogue() {
    static const std::vector<ObjectDef> objects = {
        {"Processor",
         Source::PROCESSOR,
         true,
         {{"% Processor Time", Kind::PERCENT, Field::PROCESSOR_BUSY},
          {"% User Time", Kind::PERCENT, Field::PROCESSOR_USER},
          {"% Privileged Time", Kind::PERCENT, Field::PROCESSOR_PRIVILEGED},
          {"% Idle Time", Kind::PERCENT, Field::PROCESSOR_IDLE},
          {"% Interrupt Time", Kind::PERCENT, Field::PROCESSOR_INTERRUPT}}},
        {"Memory",
         Source::MEMORY,
         false,
         {{"Available Bytes", Kind::VALUE, Field::MEMORY_AVAILABLE},
          {"Available KBytes", Kind::VALUE, Field::MEMORY_AVAILABLE_KB},
          {"Available MBytes", Kind::VALUE, Field::MEMORY_AVAILABLE_MB},
          {"Committed Bytes", Kind::VALUE, Field::MEMORY_COMMITTED},
          {"Commit Limit", Kind::VALUE, Field::MEMORY_COMMIT_LIMIT},
          {"Cache Bytes", Kind::VALUE, Field::MEMORY_CACHE}}},
        {"Process",
         Source::PROCESS,
         true,
         {{"ID Process", Kind::VALUE, Field::PROCESS_ID},
          {"Working Set", Kind::VALUE, Field::PROCESS_WORKING_SET},
          {"Thread Count", Kind::VALUE, Field::PROCESS_THREADS},
          {"Handle Count", Kind::VALUE, Field::PROCESS_HANDLES},
          {"% Processor Time", Kind::PERCENT, Field::PROCESS_CPU},
          {"% User Time", Kind::PERCENT, Field::PROCESS_USER},
          {"% Privileged Time", Kind::PERCENT, Field::PROCESS_PRIVILEGED}}},
        {"Network Interface",
         Source::NETWORK,
         true,
         {{"Bytes Received/sec", Kind::RATE, Field::NET_RECEIVED},
          {"Bytes Sent/sec", Kind::RATE, Field::NET_SENT},
          {"Bytes Total/sec", Kind::RATE, Field::NET_TOTAL}}},
        {"PhysicalDisk",
         Source::DISK,
         true,
         {{"Disk Reads/sec", Kind::RATE, Field::DISK_READS},
          {"Disk Writes/sec", Kind::RATE, Field::DISK_WRITES},
          {"Disk Transfers/sec", Kind::RATE, Field::DISK_TRANSFERS},
          {"Disk Read Bytes/sec", Kind::RATE, Field::DISK_READ_BYTES},
          {"Disk Write Bytes/sec", Kind::RATE, Field::DISK_WRITE_BYTES},
          {"Disk Bytes/sec", Kind::RATE, Field::DISK_BYTES}}},
    };
    return objects;
}

bool namesEqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because std::tolower is undefined for negative values, which a plain
        // char above 127 can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The kernel's disk statistics count in units of 512 bytes whatever sector size the device itself
// uses.
constexpr uint64_t SECTOR_BYTES = 512;
constexpr double NANOS_PER_SECOND = 1e9;
constexpr const char* TOTAL_INSTANCE = "_Total";
constexpr const char* WILDCARD_INSTANCE = "*";

// The sources count in unsigned 64 bits but samples are signed, so larger values stick at
// INT64_MAX instead of turning negative.
int64_t clampToInt64(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

uint64_t cpuTotal(const CpuTimes& t) {
    return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

}  // namespace

// Turns the text of proc/stat into "_Total" followed by the numbered processors in file order. The
// work happens in a local list, so result is left untouched when false is returned. A missing or
// malformed total line fails the whole parse, while a malformed line of a single processor just
// drops that processor.
bool parseProcessorTimes(std::istream& in, std::vector<std::pair<std::string, CpuTimes>>& result) {
    std::vector<std::pair<std::string, CpuTimes>> found;
    bool total = false;
    std::string line;
    std::vector<std::string> fields;
    for (size_t n = 0; n < text::MAX_LINES && text::readLine(in, line); ++n) {
        text::splitFields(line, fields);
        if (fields.empty() || fields[0].compare(0, 3, "cpu") != 0) continue;
        std::string name = fields[0].substr(3);
        uint64_t number = 0;
        // A line that merely starts with "cpu" is skipped unless the rest is a number; the empty
        // rest marks the line that sums up the processors.
        if (!name.empty() && !text::parseUnsigned(name, number)) continue;
        // The label and the first four times are the minimum. Later columns that are absent stay 0
        // in values.
        if (fields.size() < 5) {
            if (name.empty()) return false;
            continue;
        }
        uint64_t values[8] = {};
        bool usable = true;
        // Stops after eight columns on purpose: the guest times that may follow are already
        // contained in user and nice, and adding them would count them twice.
        for (size_t i = 1; i < fields.size() && i <= 8 && usable; ++i) {
            usable = text::parseUnsigned(fields[i], values[i - 1]);
        }
        if (!usable) {
            if (name.empty()) return false;
            continue;
        }
        CpuTimes times{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
        if (name.empty()) {
            if (total) continue;
            total = true;
            // Inserted at the front so that the total leads the list wherever its line stood; a
            // second total line is ignored above.
            found.insert(found.begin(), {TOTAL_INSTANCE, times});
        } else {
            // The name is rebuilt from the parsed number, so "cpu03" would be listed as "3".
            found.emplace_back(std::to_string(number), times);
        }
    }
    if (!total) return false;
    result.swap(found);
    return true;
}

// A sample of a counter or of one instance of a wildcard counter.
struct Sample {
    // Stays false until a collection succeeds. For a wildcard counter it says that the instances
    // could be listed, not that every item holds good data.
    bool valid = false;
    RawCounter raw;
};

// One counter of a query, with the last two samples that formatting compares. The numbers in
// object and counter are positions in catalogue(), and index is the "#n" part of the path, 0 when
// none was given.
struct PerfCounters::Counter {
    Handle query = 0;
    int object = 0;
    int counter = 0;
    std::string instance;
    uint32_t index = 0;
    bool wildcard = false;
    Sample current;
    Sample previous;
    std::vector<RawCounterItem> items;  // wildcard only: the latest sample of each instance
};

// Owns its counters. Each handle in this map has a matching entry in counterQueries_, and the two
// have to be added and removed together.
struct PerfCounters::Query {
    std::map<Handle, std::unique_ptr<Counter>> counters;
};

// What one collection read, each source at most once.
struct PerfCounters::Snapshot {
    // Keeps references only, so the root string and the readers must outlive the snapshot. The
    // time is fixed here once, which gives samples of the same collection the same time base.
    Snapshot(const std::string& root, const ProcessSource& processSource, const Disks& disks,
             const NetworkInterfaces& interfaces, uint64_t time)
        : root_(root), processSource_(processSource), disks_(disks), interfaces_(interfaces), timeNanos(time) {}

    // The pattern of the accessors here: the first call reads and later calls return the stored
    // outcome. The read flag is set before the attempt, so a failure is remembered too and yields
    // nullptr without another try.
    const std::vector<std::pair<std::string, CpuTimes>>* processors() {
        if (!processorsRead_) {
            processorsRead_ = true;
            std::ifstream in(root_ + "proc/stat");
            processorsOk_ = in.is_open() && parseProcessorTimes(in, processors_);
        }
        return processorsOk_ ? &processors_ : nullptr;
    }

    const MemoryInfo* memory() {
        if (!memoryRead_) {
            memoryRead_ = true;
            memoryOk_ = readMemoryInfo(root_, memory_) == 0;
        }
        return memoryOk_ ? &memory_ : nullptr;
    }

    // Process ids by name, each list ascending.
    const std::map<std::string, std::vector<int32_t>>* processes() {
        if (!processesRead_) {
            processesRead_ = true;
            std::vector<int32_t> pids;
            processesOk_ = processSource_.listProcessIds(pids) == 0;
            // Sorting makes the instance index predictable: it is a position among the live
            // processes of one name, not tied to a pid. With "sh" running as 10, 25 and 31, index
            // 1 means 25, and once 10 has exited it means 31.
            std::sort(pids.begin(), pids.end());
            for (int32_t pid : pids) {
                ProcessStat stat;
                // A process that went away meanwhile is simply not listed.
                if (processSource_.readStat(pid, stat) == 0) processes_[stat.name].push_back(pid);
            }
        }
        return processesOk_ ? &processes_ : nullptr;
    }

    const std::map<std::string, InterfaceCounters>* interfaces() {
        if (!interfacesRead_) {
            interfacesRead_ = true;
            interfacesOk_ = interfaces_.readCounters(interfaceCounters_) == 0;
        }
        return interfacesOk_ ? &interfaceCounters_ : nullptr;
    }

    // The whole disks, then "_Total" over them.
    const std::vector<DiskStatistics>* disks() {
        if (!disksRead_) {
            disksRead_ = true;
            std::vector<DiskStatistics> all;
            disksOk_ = disks_.readDiskStatistics(all) == 0;
            DiskStatistics total;
            total.name = TOTAL_INSTANCE;
            for (const DiskStatistics& disk : all) {
                // Loop and RAM devices are left out, both from the list and from the total.
                if (disk.name.compare(0, 4, "loop") == 0 || disk.name.compare(0, 3, "ram") == 0) continue;
                std::string whole;
                // Keeps a device only if it is its own whole disk. Partitions have statistics of
                // their own, and adding them to those of their disk would count the same transfers
                // twice in the total.
                if (!disks_.findWholeDisk(disk.name, whole) || whole != disk.name) continue;
                diskList_.push_back(disk);
                total.reads += disk.reads;
                total.writes += disk.writes;
                total.sectorsRead += disk.sectorsRead;
                total.sectorsWritten += disk.sectorsWritten;
            }
            // Added last and even when no disk qualified, so "_Total" exists whenever the
            // statistics could be read.
            diskList_.push_back(total);
        }
        return disksOk_ ? &diskList_ : nullptr;
    }

    const std::string& root_;
    const ProcessSource& processSource_;
    const Disks& disks_;
    const NetworkInterfaces& interfaces_;
    uint64_t timeNanos;

private:
    bool processorsRead_ = false, processorsOk_ = false;
    std::vector<std::pair<std::string, CpuTimes>> processors_;
    bool memoryRead_ = false, memoryOk_ = false;
    MemoryInfo memory_;
    bool processesRead_ = false, processesOk_ = false;
    std::map<std::string, std::vector<int32_t>> processes_;
    bool interfacesRead_ = false, interfacesOk_ = false;
    std::map<std::string, InterfaceCounters> interfaceCounters_;
    bool disksRead_ = false, disksOk_ = false;
    std::vector<DiskStatistics> diskList_;
};

namespace {

// The instance names of an object in the snapshot, "#index" added for later processes of a name
// when withIndex is set; false when the source cannot be read.
bool listInstances(Source source, PerfCounters::Snapshot& snapshot, bool withIndex, std::vector<std::string>& names) {
    // Cleared first, so after a failure the caller holds an empty list rather than an older one.
    names.clear();
    switch (source) {
        case Source::PROCESSOR: {
            auto* list = snapshot.processors();
            if (list == nullptr) return false;
            for (const auto& entry : *list) names.push_back(entry.first);
            return true;
        }
        case Source::MEMORY:
            // An object without instances is a success with an empty list, not an error.
            return true;
        case Source::PROCESS: {
            auto* map = snapshot.processes();
            if (map == nullptr) return false;
            for (const auto& entry : *map) {
                for (size_t i = 0; i < entry.second.size(); ++i) {
                    // For three processes named "sh" this gives "sh", "sh#1", "sh#2" with
                    // withIndex, and "sh" three times without it. The second form is what sample()
                    // relies on when it counts repeats to get the index.
                    names.push_back(withIndex && i > 0 ? entry.first + "#" + std::to_string(i) : entry.first);
                }
            }
            return true;
        }
        case Source::NETWORK: {
            auto* map = snapshot.interfaces();
            if (map == nullptr) return false;
            for (const auto& entry : *map) names.push_back(entry.first);
            return true;
        }
        case Source::DISK: {
            auto* list = snapshot.disks();
            if (list == nullptr) return false;
            for (const auto& disk : *list) names.push_back(disk.name);
            return true;
        }
    }
    return false;
}

// The raw sample of one counter of one instance; status STATUS_NO_INSTANCE when the instance
// does not exist, STATUS_NO_DATA when its source cannot be read.
RawCounter sampleInstance(const ObjectDef& object, const CounterDef& counter, const std::string& instance,
                          uint32_t index, PerfCounters::Snapshot& snapshot) {
    RawCounter raw;
    const int64_t now = clampToInt64(snapshot.timeNanos);
    // Leaving the switch by break means that the source or the process data could not be read and
    // ends in STATUS_NO_DATA; the other outcomes return directly.
    switch (object.source) {
        case Source::PROCESSOR: {
            auto* list = snapshot.processors();
            if (list == nullptr) break;
            for (const auto& entry : *list) {
                // Processor names are not numbered with "#n", so an index other than 0 matches
                // nothing.
                if (entry.first != instance || index != 0) continue;
                const CpuTimes& t = entry.second;
                uint64_t part = 0;
                switch (counter.field) {
                    // Busy is whatever is neither idle nor waiting for I/O. With user 50, system
                    // 30, idle 100, iowait 10, irq 5 and softirq 5 the total is 200 and busy is
                    // 200 - 100 - 10 = 90.
                    case Field::PROCESSOR_BUSY: part = cpuTotal(t) - t.idle - t.iowait; break;
                    case Field::PROCESSOR_USER: part = t.user + t.nice; break;
                    case Field::PROCESSOR_PRIVILEGED: part = t.system + t.irq + t.softirq; break;
                    // Waiting for I/O counts as idle here, the exact counterpart of busy, so the
                    // two add up to the total.
                    case Field::PROCESSOR_IDLE: part = t.idle + t.iowait; break;
                    // Interrupt time. The same ticks are also part of the privileged share above,
                    // so the two percentages overlap.
                    default: part = t.irq + t.softirq; break;
                }
                raw.first = clampToInt64(part);
                // The base is the sum of processor ticks rather than the clock, so the tick length
                // cancels out. It also keeps "_Total" within 0 to 100 on machines with several
                // processors, since its base sums over them as well.
                raw.second = clampToInt64(cpuTotal(t));
                return raw;
            }
            raw.status = PerfCounters::STATUS_NO_INSTANCE;
            return raw;
        }
        case Source::MEMORY: {
            const MemoryInfo* memory = snapshot.memory();
            if (memory == nullptr) break;
            uint64_t value = 0;
            switch (counter.field) {
                case Field::MEMORY_AVAILABLE: value = memory->availableBytes; break;
                // Whole units, rounded down: 1500000 bytes give 1464 KBytes and 1 MByte.
                case Field::MEMORY_AVAILABLE_KB: value = memory->availableBytes / 1024; break;
                case Field::MEMORY_AVAILABLE_MB: value = memory->availableBytes / (1024 * 1024); break;
                case Field::MEMORY_COMMITTED: value = memory->committedBytes; break;
                case Field::MEMORY_COMMIT_LIMIT: value = memory->commitLimitBytes; break;
                default: value = memory->cacheBytes; break;
            }
            raw.first = clampToInt64(value);
            return raw;
        }
        case Source::PROCESS: {
            auto* map = snapshot.processes();
            if (map == nullptr) break;
            auto it = map->find(instance);
            // An unknown name and an index past the last process of that name are the same case.
            // Two processes named "sh" allow the indexes 0 and 1.
            if (it == map->end() || index >= it->second.size()) {
                raw.status = PerfCounters::STATUS_NO_INSTANCE;
                return raw;
            }
            const int32_t pid = it->second[index];
            const ProcessSource& source = snapshot.processSource_;
            // Answered from the list alone, without reading the process again.
            if (counter.field == Field::PROCESS_ID) {
                raw.first = pid;
                return raw;
            }
            if (counter.field == Field::PROCESS_WORKING_SET) {
                uint64_t pages = 0;
                // The process may have exited since the snapshot listed it. That gives
                // STATUS_NO_DATA, as opposed to STATUS_NO_INSTANCE for one that was not listed.
                if (source.readResidentPages(pid, pages) != 0) break;
                raw.first = clampToInt64(pages * static_cast<uint64_t>(source.pageSize()));
                return raw;
            }
            if (counter.field == Field::PROCESS_HANDLES) {
                int64_t files = 0;
                if (source.countOpenFiles(pid, files) != 0) break;
                raw.first = files;
                return raw;
            }
            ProcessStat stat;
            // Read again because the snapshot keeps only the pids, not the statistics it saw while
            // sorting them by name.
            if (source.readStat(pid, stat) != 0) break;
            if (counter.field == Field::PROCESS_THREADS) {
                raw.first = stat.threads;
                return raw;
            }
            uint64_t ticks = counter.field == Field::PROCESS_USER     ? stat.userTicks
                             : counter.field == Field::PROCESS_PRIVILEGED ? stat.systemTicks
                                                                          : stat.userTicks + stat.systemTicks;
            // At least 1, so that the division below cannot be by zero.
            const int64_t perSecond = std::max<int64_t>(1, source.clockTicksPerSecond());
            // Converts ticks to nanoseconds, the unit of the time base: 250 ticks at 100 per
            // second become 2500000000. Multiplying in double avoids overflowing 64 bits, at the
            // price of exactness above 2^53.
            raw.first = clampToInt64(static_cast<uint64_t>(static_cast<double>(ticks) * NANOS_PER_SECOND /
                                                           static_cast<double>(perSecond)));
            // The base is elapsed time and not processor time, so a process with several busy
            // threads can exceed 100 percent: 3 seconds of CPU within 2 seconds give 150.
            // Formatting caps that unless told otherwise.
            raw.second = now;
            return raw;
        }
        case Source::NETWORK: {
            auto* map = snapshot.interfaces();
            if (map == nullptr) break;
            auto it = map->find(instance);
            // Interface names are unique keys of the map, so only index 0 can exist.
            if (it == map->end() || index != 0) {
                raw.status = PerfCounters::STATUS_NO_INSTANCE;
                return raw;
            }
            const InterfaceCounters& c = it->second;
            uint64_t value = counter.field == Field::NET_RECEIVED ? c.receivedBytes
                             : counter.field == Field::NET_SENT   ? c.transmittedBytes
                                                                  : c.receivedBytes + c.transmittedBytes;
            // A running total since the interface's counters began, paired with the time; the
            // per-second figure arises when two samples are compared.
            raw.first = clampToInt64(value);
            raw.second = now;
            return raw;
        }
        case Source::DISK: {
            auto* list = snapshot.disks();
            if (list == nullptr) break;
            for (const DiskStatistics& d : *list) {
                if (d.name != instance || index != 0) continue;
                uint64_t value = 0;
                switch (counter.field) {
                    case Field::DISK_READS: value = d.reads; break;
                    case Field::DISK_WRITES: value = d.writes; break;
                    case Field::DISK_TRANSFERS: value = d.reads + d.writes; break;
                    // Sectors become bytes before the sample is stored, so raw values are already
                    // in bytes.
                    case Field::DISK_READ_BYTES: value = d.sectorsRead * SECTOR_BYTES; break;
                    case Field::DISK_WRITE_BYTES: value = d.sectorsWritten * SECTOR_BYTES; break;
                    default: value = (d.sectorsRead + d.sectorsWritten) * SECTOR_BYTES; break;
                }
                raw.first = clampToInt64(value);
                raw.second = now;
                return raw;
            }
            raw.status = PerfCounters::STATUS_NO_INSTANCE;
            return raw;
        }
    }
    // Reached through the breaks above; first and second carry no meaning with this status.
    raw.status = PerfCounters::STATUS_NO_DATA;
    return raw;
}

}  // namespace

// Members are initialised in the order the class declares them, so root_ has to be declared before
// the three readers that are built from it. Paths are formed by appending "proc/stat" directly to
// root_, which therefore needs its trailing slash.
PerfCounters::PerfCounters(std::string root)
    : root_(rootDirectory(std::move(root))),
      processes_(new ProcessSource(root_)),
      disks_(new Disks(root_)),
      interfaces_(new NetworkInterfaces(root_)) {}

// Defined here because the maps own Query objects, and a unique_ptr can delete them only where
// Query and Counter are complete types.
PerfCounters::~PerfCounters() = default;

PerfCounters& PerfCounters::system() {
    // Never destroyed: agents may close their queries during the process's exit.
    static PerfCounters* instance = new PerfCounters("/");
    return *instance;
}

// Checks just that the processor statistics can be opened, not that they parse or that the other
// sources work.
uint32_t PerfCounters::checkAvailable() {
    std::ifstream in(root_ + "proc/stat");
    return in.is_open() ? 0 : STATUS_NO_SOURCE;
}

// The reverse of indexOf: 12 leads to NAMES[5], "% Processor Time". For 0, odd numbers and
// anything above 58 it returns an empty string, which callers take as not found.
std::string PerfCounters::localName(uint32_t index) const {
    if (index < 2 || index % 2 != 0 || index / 2 > NAME_COUNT) return std::string();
    return NAMES[index / 2 - 1];
}

// Uses the steady clock so that setting the system time cannot make an interval negative. Its
// starting point is arbitrary, so only differences between two values mean anything.
uint64_t PerfCounters::currentTimeNanos() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Builds, for example, \\host\Process(sh#2)\ID Process. An index of 0 is left out, which is also
// what the parser assumes for a missing one, and an index without an instance is ignored. path
// changes only on success.
uint32_t PerfCounters::makeCounterPath(const CounterPathElements& e, std::string& path) {
    if (e.object.empty() || e.counter.empty()) return STATUS_INVALID_ARGUMENT;
    std::string text;
    if (!e.machine.empty()) text += "\\\\" + e.machine;
    text += "\\" + e.object;
    if (!e.instance.empty()) {
        text += "(" + e.instance;
        if (e.instanceIndex > 0) text += "#" + std::to_string(e.instanceIndex);
        text += ")";
    }
    text += "\\" + e.counter;
    if (text.size() > MAX_PATH_LENGTH) return STATUS_MORE_DATA;
    path.swap(text);
    return 0;
}

// The counterpart of makeCounterPath. For \Process(sh#2)\ID Process the last backslash is at 14,
// the middle part is "Process(sh#2)", and that splits into object "Process", instance "sh" and
// index 2. This is syntax only; whether the names exist is left to resolve. elements changes only
// on success.
uint32_t PerfCounters::parseCounterPath(const std::string& path, CounterPathElements& elements) {
    if (path.size() > MAX_PATH_LENGTH) return STATUS_BAD_COUNTERNAME;
    CounterPathElements e;
    size_t position = 0;
    if (path.compare(0, 2, "\\\\") == 0) {
        size_t end = path.find('\\', 2);
        if (end == std::string::npos || end == 2) return STATUS_BAD_COUNTERNAME;
        e.machine = path.substr(2, end - 2);
        // The backslash that ends the machine name also opens the object part, so position stays
        // on it.
        position = end;
    }
    if (position >= path.size() || path[position] != '\\') return STATUS_BAD_COUNTERNAME;
    const size_t last = path.rfind('\\');
    // Rejects a path with a single separator, such as \Memory, and one that ends right after the
    // last separator.
    if (last <= position || last + 1 >= path.size()) return STATUS_BAD_COUNTERNAME;
    e.counter = path.substr(last + 1);
    const std::string middle = path.substr(position + 1, last - position - 1);
    if (middle.empty()) return STATUS_BAD_COUNTERNAME;
    if (middle.back() == ')') {
        // Takes the first parenthesis as the opening one and the last character as the closing
        // one, so instance names may contain parentheses: "Process((sd-pam))" yields the instance
        // "(sd-pam)". An empty pair "()" is refused.
        const size_t open = middle.find('(');
        if (open == std::string::npos || open == 0 || open + 2 >= middle.size()) return STATUS_BAD_COUNTERNAME;
        e.object = middle.substr(0, open);
        std::string instance = middle.substr(open + 1, middle.size() - open - 2);
        const size_t hash = instance.rfind('#');
        uint64_t index = 0;
        // Only a number after the last "#" counts as an index. "a#b", a name that begins with its
        // only "#", and a number beyond 32 bits all stay whole as the instance name.
        if (hash != std::string::npos && hash > 0 && text::parseUnsigned(instance.substr(hash + 1), index) &&
            index <= UINT32_MAX) {
            e.instanceIndex = static_cast<uint32_t>(index);
            instance.resize(hash);
        }
        e.instance = instance;
    } else {
        // Without a closing parenthesis at the end, any parenthesis means a malformed instance, as
        // in "Process(sh".
        if (middle.find('(') != std::string::npos || middle.find(')') != std::string::npos) {
            return STATUS_BAD_COUNTERNAME;
        }
        e.object = middle;
    }
    elements = e;
    return 0;
}

// An empty name, "." and "localhost" count as this machine, as does its host name in any case.
// Nothing is looked up on the network, so addresses and aliases do not match.
bool PerfCounters::isLocalMachine(const std::string& machine) const {
    if (machine.empty() || machine == "." || namesEqualIgnoringCase(machine, "localhost")) return true;
    char host[256] = {};
    // One byte less than the array is offered because gethostname need not terminate a truncated
    // name; the zeroed last byte does it. If the call fails, the machine counts as remote.
    if (gethostname(host, sizeof host - 1) != 0) return false;
    return namesEqualIgnoringCase(machine, host);
}

// Tests by sampling the object's first counter, and an unreadable source counts as a missing
// instance. object must be a position that resolve found. The wildcard exists without any reading,
// but only without an index, so "*#1" fails.
bool PerfCounters::instanceExists(int object, const std::string& instance, uint32_t index, Snapshot& snapshot) {
    const ObjectDef& def = catalogue()[static_cast<size_t>(object)];
    if (instance == WILDCARD_INSTANCE) return index == 0;
    RawCounter raw = sampleInstance(def, def.counters.front(), instance, index, snapshot);
    return raw.status != STATUS_NO_INSTANCE && raw.status != STATUS_NO_DATA;
}

// Checks machine, object, counter and instance in that order and reports the first that fails. On
// success object and counter are positions in the catalogue; after a failed search the one in
// question is left at -1.
uint32_t PerfCounters::resolve(const CounterPathElements& e, bool requireInstance, int& object, int& counter) {
    if (!isLocalMachine(e.machine)) return STATUS_NO_MACHINE;
    const auto& objects = catalogue();
    object = -1;
    for (size_t i = 0; i < objects.size() && object < 0; ++i) {
        if (namesEqualIgnoringCase(localName(indexOf(objects[i].name)), e.object)) object = static_cast<int>(i);
    }
    if (object < 0) return STATUS_NO_OBJECT;
    const ObjectDef& def = objects[static_cast<size_t>(object)];
    counter = -1;
    for (size_t i = 0; i < def.counters.size() && counter < 0; ++i) {
        if (namesEqualIgnoringCase(localName(indexOf(def.counters[i].name)), e.counter)) counter = static_cast<int>(i);
    }
    if (counter < 0) return STATUS_NO_COUNTER;
    // Memory takes no instance, so naming one is an error, while the objects past this point
    // require one.
    if (!def.hasInstances) return e.instance.empty() ? 0 : STATUS_NO_INSTANCE;
    if (e.instance.empty()) return STATUS_BAD_COUNTERNAME;
    // Lets a caller accept an instance that is not there at the moment; such a counter gets its
    // status at each collection instead.
    if (!requireInstance) return 0;
    Snapshot snapshot(root_, *processes_, *disks_, *interfaces_, currentTimeNanos());
    return instanceExists(object, e.instance, e.instanceIndex, snapshot) ? 0 : STATUS_NO_INSTANCE;
}

uint32_t PerfCounters::validatePath(const std::string& path) {
    CounterPathElements elements;
    uint32_t status = parseCounterPath(path, elements);
    if (status != 0) return status;
    int object = 0, counter = 0;
    // Stricter than addCounter: here the instance has to exist now.
    return resolve(elements, true, object, counter);
}

uint32_t PerfCounters::openQuery(Handle& query) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Queries and counters draw from the same sequence, so a handle of one kind is not found when
    // passed as the other.
    const Handle handle = nextHandle_++;
    queries_[handle].reset(new Query);
    query = handle;
    return 0;
}

uint32_t PerfCounters::closeQuery(Handle query) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = queries_.find(query);
    if (it == queries_.end()) return STATUS_INVALID_HANDLE;
    // The reverse entries go first, while the query's map still exists to be walked. A leftover
    // entry would send findCounter to a query that is gone, where it would dereference a null
    // pointer.
    for (const auto& entry : it->second->counters) counterQueries_.erase(entry.first);
    queries_.erase(it);
    return 0;
}

// Path errors are reported before an invalid query handle, since parsing and resolving touch no
// shared state and run before the lock. counter is set only on success, and the new counter has no
// data until the next collection.
uint32_t PerfCounters::addCounter(Handle query, const std::string& path, Handle& counter) {
    CounterPathElements elements;
    uint32_t status = parseCounterPath(path, elements);
    if (status != 0) return status;
    int object = 0, counterIndex = 0;
    status = resolve(elements, false, object, counterIndex);
    if (status != 0) return status;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = queries_.find(query);
    if (it == queries_.end()) return STATUS_INVALID_HANDLE;
    std::unique_ptr<Counter> entry(new Counter);
    entry->query = query;
    entry->object = object;
    entry->counter = counterIndex;
    entry->instance = elements.instance;
    entry->index = elements.instanceIndex;
    entry->wildcard = elements.instance == WILDCARD_INSTANCE;
    const Handle handle = nextHandle_++;
    it->second->counters[handle] = std::move(entry);
    counterQueries_[handle] = query;
    counter = handle;
    return 0;
}

uint32_t PerfCounters::removeCounter(Handle counter) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counterQueries_.find(counter);
    if (it == counterQueries_.end()) return STATUS_INVALID_HANDLE;
    // The owner is looked up through it, so the reverse entry can be erased only after this step.
    queries_[it->second]->counters.erase(counter);
    counterQueries_.erase(it);
    return 0;
}

// Called with mutex_ held. Takes one new sample and keeps the one before it.
void PerfCounters::sample(Counter& counter, Snapshot& snapshot) {
    const ObjectDef& object = catalogue()[static_cast<size_t>(counter.object)];
    const CounterDef& def = object.counters[static_cast<size_t>(counter.counter)];
    // Shifted even when the new sample fails. After a good, a failed and a good collection the
    // previous sample is the failed one, so a rate is available again only after one more good
    // collection.
    counter.previous = counter.current;
    if (!counter.wildcard) {
        counter.current.raw = sampleInstance(object, def, counter.instance, counter.index, snapshot);
        counter.current.valid = counter.current.raw.status == 0;
        return;
    }
    std::vector<std::string> names;
    // Dropped before listing, so that a failure does not leave the instances of an earlier
    // collection behind.
    counter.items.clear();
    if (!listInstances(object.source, snapshot, false, names)) {
        counter.current = Sample();
        counter.current.raw.status = STATUS_NO_DATA;
        return;
    }
    std::map<std::string, uint32_t> seen;
    for (const std::string& name : names) {
        // Counts repeats of a name, so three entries "sh" are sampled with the indexes 0, 1 and 2.
        // The items keep the bare name and differ by their position.
        const uint32_t index = seen[name]++;
        RawCounterItem item;
        item.name = name;
        // Each item carries its own status, as a process can vanish between listing and sampling;
        // the collection as a whole still counts as valid.
        item.value = sampleInstance(object, def, name, index, snapshot);
        counter.items.push_back(item);
    }
    counter.current = Sample();
    counter.current.valid = true;
}

// Returns 0 even if single counters failed; their status shows when they are read. The lock is
// held while the sources are read, so other calls that need it wait until the collection is done.
uint32_t PerfCounters::collectQueryData(Handle query) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = queries_.find(query);
    if (it == queries_.end()) return STATUS_INVALID_HANDLE;
    if (it->second->counters.empty()) return STATUS_NO_DATA;
    // One snapshot for the whole query, so its counters refer to the same moment and each source
    // is loaded no more than once.
    Snapshot snapshot(root_, *processes_, *disks_, *interfaces_, currentTimeNanos());
    for (auto& entry : it->second->counters) sample(*entry.second, snapshot);
    return 0;
}

namespace {

// The caller must hold mutex_ and may use the pointer only while holding it. The lookups by
// operator[] rely on both maps being in step; nullptr means an unknown handle.
PerfCounters::Counter* findCounter(std::map<PerfCounters::Handle, PerfCounters::Handle>& counterQueries,
                                   std::map<PerfCounters::Handle, std::unique_ptr<PerfCounters::Query>>& queries,
                                   PerfCounters::Handle counter) {
    auto it = counterQueries.find(counter);
    if (it == counterQueries.end()) return nullptr;
    return queries[it->second]->counters[counter].get();
}

}  // namespace

// Computes the result from the stored samples without reading any source, so calling it twice
// between collections gives the same value. value is written only on success.
uint32_t PerfCounters::getFormattedCounterValue(Handle handle, uint32_t format, FormattedCounterValue& value) {
    std::lock_guard<std::mutex> guard(mutex_);
    Counter* counter = findCounter(counterQueries_, queries_, handle);
    if (counter == nullptr) return STATUS_INVALID_HANDLE;
    // A wildcard counter has many values and no single result; getRawCounterArray serves it.
    if (counter->wildcard || !counter->current.valid) return STATUS_INVALID_DATA;
    const Kind kind = catalogue()[static_cast<size_t>(counter->object)]
                          .counters[static_cast<size_t>(counter->counter)]
                          .kind;
    const RawCounter& now = counter->current.raw;
    double result = 0;
    if (kind == Kind::VALUE) {
        result = static_cast<double>(now.first);
    } else {
        if (!counter->previous.valid) return STATUS_INVALID_DATA;
        const RawCounter& before = counter->previous.raw;
        const int64_t base = now.second - before.second;
        const int64_t part = now.first - before.first;
        // Running totals can go backwards, for example when an instance index now points to
        // another process or a device's counts restart. Such a pair gives an error status rather
        // than a negative figure.
        if (base < 0) return STATUS_CALC_NEGATIVE_DENOMINATOR;
        if (part < 0) return STATUS_CALC_NEGATIVE_VALUE;
        // Two collections close together may see no tick in between; the result is then 0 instead
        // of a division by zero.
        if (base == 0) {
            result = 0;
        } else if (kind == Kind::RATE) {
            // The base is in nanoseconds: 6000 more bytes over 2000000000 give 3000 per second.
            result = static_cast<double>(part) * NANOS_PER_SECOND / static_cast<double>(base);
        } else {
            // With busy ticks going from 90 to 140 and the total from 200 to 400 this is 100 * 50
            // / 200 = 25.
            result = 100.0 * static_cast<double>(part) / static_cast<double>(base);
            if ((format & FORMAT_NOCAP100) == 0 && result > 100.0) result = 100.0;
        }
    }
    // Applied after the cap, so a capped percentage comes out as 100000.
    if ((format & FORMAT_1000) != 0) result *= 1000.0;
    FormattedCounterValue formatted;
    formatted.doubleValue = result;
    const double rounded = std::round(result);
    // Limits the value before converting, because casting a double outside the integer's range is
    // undefined. The bound lies slightly below INT64_MAX, which a double cannot represent exactly.
    formatted.largeValue = rounded >= 9.2e18 ? INT64_MAX : rounded <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(rounded);
    // All three forms are filled whatever the format asks for. 8 GiB give 8589934592 in
    // largeValue, but longValue stops at 2147483647.
    formatted.longValue = rounded >= 2147483647.0    ? INT32_MAX
                          : rounded <= -2147483648.0 ? INT32_MIN
                                                     : static_cast<int32_t>(rounded);
    value = formatted;
    return 0;
}

uint32_t PerfCounters::getRawCounterValue(Handle handle, RawCounter& value) {
    std::lock_guard<std::mutex> guard(mutex_);
    Counter* counter = findCounter(counterQueries_, queries_, handle);
    if (counter == nullptr) return STATUS_INVALID_HANDLE;
    if (counter->wildcard) return STATUS_INVALID_ARGUMENT;
    // Copied even if the sample is not valid, so the caller also sees the status stored in it.
    value = counter->current.raw;
    // A counter that was never collected has no error status of its own and is reported as
    // STATUS_INVALID_DATA.
    if (!counter->current.valid) return value.status != 0 ? value.status : STATUS_INVALID_DATA;
    return 0;
}

// Hands out a copy that stays usable after the next collection replaces the list. Callers need to
// check the status of each item, since single instances may have failed.
uint32_t PerfCounters::getRawCounterArray(Handle handle, std::vector<RawCounterItem>& items) {
    std::lock_guard<std::mutex> guard(mutex_);
    Counter* counter = findCounter(counterQueries_, queries_, handle);
    if (counter == nullptr) return STATUS_INVALID_HANDLE;
    if (!counter->wildcard) return STATUS_INVALID_ARGUMENT;
    if (!counter->current.valid) return STATUS_INVALID_DATA;
    items = counter->items;
    return 0;
}

// Lists what exists right now from a snapshot of its own, independent of any query. Repeated
// process names come with their "#n" suffix, which parseCounterPath understands. instances is
// replaced only on success, and for Memory it becomes empty.
uint32_t PerfCounters::enumObjectItems(const std::string& machine, const std::string& object,
                                       std::vector<std::string>& instances) {
    if (!isLocalMachine(machine)) return STATUS_NO_MACHINE;
    const auto& objects = catalogue();
    for (const ObjectDef& def : objects) {
        if (!namesEqualIgnoringCase(localName(indexOf(def.name)), object)) continue;
        Snapshot snapshot(root_, *processes_, *disks_, *interfaces_, currentTimeNanos());
        std::vector<std::string> names;
        if (!listInstances(def.source, snapshot, true, names)) return STATUS_NO_DATA;
        instances.swap(names);
        return 0;
    }
    return STATUS_NO_OBJECT;
}

// Replaces names with the pairs of index and name in ascending order, using the same numbering as
// indexOf and localName.
uint32_t PerfCounters::readEnglishNames(std::vector<std::pair<uint32_t, std::string>>& names) {
    names.clear();
    for (uint32_t i = 0; i < NAME_COUNT; ++i) names.emplace_back(2 * (i + 1), NAMES[i]);
    return 0;
}

// size is the capacity on entry and the needed length on return, terminator included: "% Idle
// Time", index 18, needs 12. Passing a null buffer is the way to ask for the length and gives
// STATUS_MORE_DATA. For an unknown machine or index size is left as it was.
uint32_t PerfCounters::lookupPerfNameByIndex(const std::string& machine, uint32_t index, char* buffer,
                                             uint32_t& size) {
    if (!isLocalMachine(machine)) return STATUS_NO_MACHINE;
    const std::string name = localName(index);
    if (name.empty()) return STATUS_INVALID_ARGUMENT;
    const uint32_t needed = static_cast<uint32_t>(name.size() + 1);
    if (buffer == nullptr || size < needed) {
        size = needed;
        return STATUS_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), needed);
    size = needed;
    return 0;
}

}  // namespace platform
