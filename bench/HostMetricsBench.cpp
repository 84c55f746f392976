// One host-metrics pass over the running machine beside a loop that only reads the same proc and
// sys files into memory with read() (the limit). Both run in the same iteration, one after the
// other, so that load on the machine hits them alike: the reported time is the pass's,
// "read_only" the limit's (microseconds) and "ratio" the pass's time over the limit's. The pass
// also lists the interfaces and asks each mounted disk for its space; the limit reads files only.
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "util/ArrayList.h"
#include "util/HostMetrics.h"
#include "util/HostMetricsImpl.h"

#include "BenchRuntime.h"

namespace {

using bench::secondsSince;

using SteadyClock = std::chrono::steady_clock;

// An agent without log, time provider or debug settings: network drives left out, wireless links
// measured.
class BenchOwner : public util::HostMetrics::Owner {
public:
    util::Log* getLog() override { return nullptr; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    bool isDebugEnabled() override { return false; }
    bool isPassTraceEnabled() override { return false; }
    bool isNetworkDriveMonitoringEnabled() override { return false; }
    bool isWifiMonitoringDisabled() override { return false; }
};

// Reads path whole into buffer (cut at its size); the bytes read, 0 when it cannot be opened.
size_t readWhole(const char* path, std::vector<char>& buffer) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0;
    while (total < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + total, buffer.size() - total);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
}

// The limit of a pass: the processor, memory, swap, fault, interface, mount and disk counter
// files, then the attributes of every interface but the loopback one. Answers the bytes read.
size_t readHostFiles(std::vector<char>& buffer) {
    static const char* const files[] = {"/proc/stat",    "/proc/meminfo", "/proc/swaps",    "/proc/vmstat",
                                        "/proc/net/dev", "/proc/mounts",  "/proc/diskstats"};
    static const char* const attributes[] = {"type", "operstate", "speed", "ifalias"};
    size_t bytes = 0;
    for (const char* file : files) bytes += readWhole(file, buffer);
    DIR* directory = opendir("/sys/class/net");
    if (directory == nullptr) return bytes;
    char path[512];
    while (const struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, "lo") == 0) continue;
        for (const char* attribute : attributes) {
            std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", entry->d_name, attribute);
            bytes += readWhole(path, buffer);
        }
    }
    closedir(directory);
    return bytes;
}

void BM_HostMetrics_Pass(benchmark::State& state) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
        state.SkipWithError("apr_pool_create failed");
        return;
    }
    {
        util::HostMetricsImpl metrics(std::unique_ptr<util::HostMetrics::Owner>(new BenchOwner()), pool);
        util::ArrayList<util::HostMetrics::NetworkInterface> interfaces;
        util::ArrayList<util::HostMetrics::Disk> disks;
        util::ArrayList<util::HostMetrics::PhysicalDisk> physicalDisks;
        std::vector<char> buffer(65536);
        double passSeconds = 0;
        double readOnlySeconds = 0;
        for (auto _ : state) {
            const auto passStart = SteadyClock::now();
            metrics.collectMetrics();
            float system = 0, user = 0, idle = 0, wait = 0, load = 0;
            int64_t total = 0, available = 0, used = 0, faults = 0;
            benchmark::DoNotOptimize(metrics.getCpuUsage(system, user, idle, wait));
            benchmark::DoNotOptimize(metrics.getCpuLoad(load));
            benchmark::DoNotOptimize(metrics.getMemory(total, available, used));
            benchmark::DoNotOptimize(metrics.getSwap(total, available, used));
            benchmark::DoNotOptimize(metrics.getPageFaults(faults));
            benchmark::DoNotOptimize(metrics.getNetworkInterfaces(interfaces));
            benchmark::DoNotOptimize(metrics.getDisks(disks));
            benchmark::DoNotOptimize(metrics.getPhysicalDisks(physicalDisks));
            const double pass = secondsSince(passStart);
            const auto readStart = SteadyClock::now();
            benchmark::DoNotOptimize(readHostFiles(buffer));
            readOnlySeconds += secondsSince(readStart);
            passSeconds += pass;
            state.SetIterationTime(pass);
        }
        const double iterations = static_cast<double>(state.iterations());
        if (iterations > 0) {
            state.counters["read_only"] = benchmark::Counter(readOnlySeconds * 1e6 / iterations);
            state.counters["ratio"] = benchmark::Counter(readOnlySeconds > 0 ? passSeconds / readOnlySeconds : 0);
            state.counters["interfaces"] = benchmark::Counter(static_cast<double>(interfaces.size()));
            state.counters["disks"] = benchmark::Counter(static_cast<double>(disks.size()));
            state.counters["physical_disks"] = benchmark::Counter(static_cast<double>(physicalDisks.size()));
        }
    }
    apr_pool_destroy(pool);
}

BENCHMARK(BM_HostMetrics_Pass)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
