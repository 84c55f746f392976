// The collector of the host metrics on this platform: processor times, memory, swap and page
// faults from procfs, network interfaces from the interface list, proc/net/dev and sys/class/net,
// mounted disks from the mount table and statvfs, and I/O counters from proc/diskstats.
//
// Threads: collectMetrics runs the whole pass under the metrics mutex (see HostMetrics); the
// physical drives are found once, in the constructor, before the object is shared.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/ArrayList.h"
#include "util/HostMetrics.h"
#include "util/String.h"

namespace platform {
class Disks;
class HostStatistics;
class NetworkInterfaces;
}  // namespace platform

namespace util {

// One physical drive of the table: its number, its kernel name and the devices of the mounted
// volumes on it (partitions or mapped devices) whose counters could be found.
struct Counters {
    int32_t diskNumber = -1;
    String device;
    ArrayList<String> volumes;
};

// Where the measures of HostMetricsImpl come from; null members mean the running system. Not
// owned; they outlive the metrics.
struct HostMetricsSources {
    const platform::HostStatistics* statistics = nullptr;
    const platform::Disks* disks = nullptr;
    const platform::NetworkInterfaces* network = nullptr;
};

class HostMetricsImpl : public HostMetrics {
public:
    using Sources = HostMetricsSources;

    // Texts of this platform for sources whose content could not be used.
    static constexpr const char* FIRST_RUN = "cpu usages not available on first run";
    static constexpr const char* STAT_CONTENT = "Unexpected content of /proc/stat";
    static constexpr const char* MEMINFO_CONTENT = "Unexpected content of /proc/meminfo";
    static constexpr const char* SWAPS_CONTENT = "Unexpected content of /proc/swaps";
    static constexpr const char* VMSTAT_CONTENT = "Unexpected content of /proc/vmstat";
    static constexpr const char* SPEED_NOT_AVAILABLE = "link speed not available";

    // Finds the physical drives. Throws AprException or std::bad_alloc.
    HostMetricsImpl(std::unique_ptr<Owner> owner, apr_pool_t* pool, const Sources& sources = Sources());
    ~HostMetricsImpl() override;

    // Empties the physical disk table for good.
    void shutdown() override;
    void collectMetrics() override;

    // Writes first, " - " and second (when second is not empty) into out (size bytes, at least
    // 1), always terminated. A text is cut only where it does not fit, and then before the
    // character that the cut would split.
    static void formatInterfaceName(const char* first, const char* second, char* out, std::size_t size);
    // Appends text to out (holding used bytes) within size bytes, terminated; see above.
    static std::size_t appendUtf8(char* out, std::size_t used, std::size_t size, const char* text);

    std::size_t getPhysicalDiskTableSize() const { return static_cast<std::size_t>(table_.size()); }

private:
    void collectCpuUsage();
    void collectMemory();
    void collectSwapAndPageFaults();
    void collectNetworkInterfaces();
    void collectDisks();
    void collectDiskIo();
    void findPhysicalDisks();
    // The system's text for error (an error number), or contentText for CONTENT_ERROR.
    static String errorText(int error, const char* contentText);

    const platform::HostStatistics* statisticsSource_;
    const platform::Disks* diskSource_;
    const platform::NetworkInterfaces* networkSource_;
    // The previous processor sample: total, system (kernel without idle), user, idle.
    uint64_t previousTotal_ = 0;
    uint64_t previousSystem_ = 0;
    uint64_t previousUser_ = 0;
    uint64_t previousIdle_ = 0;
    ArrayList<Counters> table_;
    // The block device of each entry of disks_ (empty for network drives), same order.
    std::vector<String> diskDevices_;
};

}  // namespace util
