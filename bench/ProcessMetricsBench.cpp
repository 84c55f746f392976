// One process-metrics pass over every process of the machine, and one pass of the own-process
// values, each beside a loop that only reads the same proc files into memory with read() (the
// limit). Both run in the same iteration, one after the other, so that load on the machine hits
// them alike: the reported time is the pass's, "read_only" the limit's (microseconds) and
// "ratio" the pass's time over the limit's. Every distinct file is read once by the limit; the
// "files" counter is how many file and directory reads the pass itself made.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProcessSource.h"
#include "util/Bitset.h"
#include "util/OSPerformanceMetrics.h"
#include "util/ProcessMetricRecord.h"
#include "util/ProcessMetricsImpl.h"
#include "util/String.h"

#include "BenchRuntime.h"

namespace {

using bench::secondsSince;

using SteadyClock = std::chrono::steady_clock;

// The running system, counting the reads the metrics ask for.
class CountingSource : public platform::ProcessSource {
public:
    int listProcessIds(std::vector<int32_t>& pids) const override {
        ++reads;
        const int status = ProcessSource::listProcessIds(pids);
        listed = pids.size();
        return status;
    }
    int readStat(int32_t pid, platform::ProcessStat& result) const override {
        ++reads;
        return ProcessSource::readStat(pid, result);
    }
    int readStatusThreads(int32_t pid, int64_t& threads) const override {
        ++reads;
        return ProcessSource::readStatusThreads(pid, threads);
    }
    int readResidentPages(int32_t pid, uint64_t& pages) const override {
        ++reads;
        return ProcessSource::readResidentPages(pid, pages);
    }
    int readIo(int32_t pid, platform::ProcessIo& result) const override {
        ++reads;
        return ProcessSource::readIo(pid, result);
    }
    int countOpenFiles(int32_t pid, int64_t& count) const override {
        ++reads;
        return ProcessSource::countOpenFiles(pid, count);
    }
    int readCommandLine(int32_t pid, std::string& result) const override {
        ++reads;
        return ProcessSource::readCommandLine(pid, result);
    }
    int readMemoryStatus(platform::MemoryInfo& result) const override {
        ++reads;
        return ProcessSource::readMemoryStatus(result);
    }
    int readUptime(uint64_t& nanos) const override {
        ++reads;
        return ProcessSource::readUptime(nanos);
    }

    mutable uint64_t reads = 0;
    mutable size_t listed = 0;  // processes in the last list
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

// The entries of a directory; how many.
size_t listDirectory(const char* path) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return 0;
    size_t entries = 0;
    while (readdir(directory) != nullptr) ++entries;
    closedir(directory);
    return entries;
}

bool isNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// The limit of a pass over all processes: the process list, then each process's stat and
// cmdline. Answers the bytes read.
size_t readAllProcessFiles(std::vector<char>& buffer) {
    size_t bytes = 0;
    DIR* directory = opendir("/proc");
    if (directory == nullptr) return 0;
    char path[300];
    while (const struct dirent* entry = readdir(directory)) {
        if (!isNumber(entry->d_name)) continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        bytes += readWhole(path, buffer);
        std::snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
        bytes += readWhole(path, buffer);
    }
    closedir(directory);
    return bytes;
}

// The limit of an own-process pass: the files behind every measure.
size_t readOwnProcessFiles(std::vector<char>& buffer) {
    static const char* const files[] = {"/proc/self/stat",   "/proc/uptime",    "/proc/meminfo",
                                        "/proc/self/statm",  "/proc/self/status", "/proc/self/io",
                                        "/proc/cpuinfo"};
    size_t bytes = 0;
    for (const char* file : files) bytes += readWhole(file, buffer);
    bytes += listDirectory("/proc/self/fd");
    return bytes;
}

void setCounters(benchmark::State& state, double readOnlySeconds, double passSeconds, const CountingSource& source) {
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0) return;
    state.counters["read_only"] = benchmark::Counter(readOnlySeconds * 1e6 / iterations);
    state.counters["ratio"] = benchmark::Counter(readOnlySeconds > 0 ? passSeconds / readOnlySeconds : 0);
    state.counters["files"] = benchmark::Counter(static_cast<double>(source.reads) / iterations);
}

// Argument 0: a pattern every process matches (each is kept and copied into the record);
// 1: one that no process matches (each is read and matched only).
void BM_ProcessMetrics_AllProcesses(benchmark::State& state) {
    CountingSource source;
    util::ProcessMetricsImpl metrics(nullptr, &source);
    const char* pattern = state.range(0) == 0 ? "*" : "no-such-process-name-q7";
    if (!metrics.setPattern(util::String(pattern))) {
        state.SkipWithError("setPattern failed");
        return;
    }
    std::vector<char> buffer(platform::ProcessSource::MAX_COMMAND_LINE_BYTES);
    util::ProcessMetricRecord record;
    double passSeconds = 0;
    double readOnlySeconds = 0;
    size_t kept = 0;
    for (auto _ : state) {
        const auto passStart = SteadyClock::now();
        metrics.getMetrics(record);
        const double pass = secondsSince(passStart);
        const auto readStart = SteadyClock::now();
        benchmark::DoNotOptimize(readAllProcessFiles(buffer));
        readOnlySeconds += secondsSince(readStart);
        passSeconds += pass;
        state.SetIterationTime(pass);
        kept = static_cast<size_t>(record.processInfo.processes.size());
    }
    setCounters(state, readOnlySeconds, passSeconds, source);
    state.counters["processes"] = benchmark::Counter(static_cast<double>(source.listed));
    state.counters["kept"] = benchmark::Counter(static_cast<double>(kept));
}

void BM_ProcessMetrics_OwnProcess(benchmark::State& state) {
    CountingSource source;
    util::OSPerformanceMetrics metrics(nullptr, 0, &source);
    auto* subscriptions = new util::Bitset(util::OSPerformanceMetrics::MEASURE_COUNT);
    subscriptions->setRange(0, util::OSPerformanceMetrics::MEASURE_COUNT - 1, true);
    metrics.setProcessPerformanceSubscriptions(subscriptions);
    std::vector<char> buffer(65536);
    uint8_t area[256];
    util::Bitset* delivered = nullptr;
    double passSeconds = 0;
    double readOnlySeconds = 0;
    int32_t length = 0;
    for (auto _ : state) {
        const auto passStart = SteadyClock::now();
        int64_t timestamp = 0;
        metrics.getValues(timestamp, area, static_cast<int32_t>(sizeof area), length, delivered);
        benchmark::DoNotOptimize(area);
        const double pass = secondsSince(passStart);
        const auto readStart = SteadyClock::now();
        benchmark::DoNotOptimize(readOwnProcessFiles(buffer));
        readOnlySeconds += secondsSince(readStart);
        passSeconds += pass;
        state.SetIterationTime(pass);
    }
    delete delivered;
    setCounters(state, readOnlySeconds, passSeconds, source);
    state.counters["bytes_packed"] = benchmark::Counter(length);
}

BENCHMARK(BM_ProcessMetrics_AllProcesses)->ArgName("matchNone")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessMetrics_OwnProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
