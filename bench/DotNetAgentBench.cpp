// Cost of one managed-agent method entry and exit written through the .NET agent's exports, against
// the native kit's pair in the same run.
//
// The .NET side is a profiler started as a monitored process starts it (the tests' ProfilerRun,
// initialised with the runtime double of support/ClrDriver.h); this program then plays the
// managed agent, calling the exports of qvdotnetagent.h as the managed agent does: it frames each
// MethodEntry and MethodExit itself with beginMessage, the write family and commitMessage, inside
// a root path of its own (sendStartRootPathEvent, sendEndPathEvent). The kit's agent is loaded
// from the agent core library at run time, as in NativeKitBench. Both report to the collector
// stand-in through the relay of AgentCoreRig.h, which reads and counts the event records, so that
// every event is really written, committed, sent and read.
//
//   BM_DotNetAgent_KitEnterExit  the baseline: get_serial_no, enter and exit through the kit's
//                            table from getNXI, a method without captured values, inside a root
//                            path that each thread starts once. "nsPerPair" is one thread's own
//                            CPU time per pair (bench::ThreadClock; the time column is the wall
//                            time over all threads' pairs). "dropped" counts pairs whose entry
//                            event found no buffer (the pool was used up before the send thread
//                            woke; the thread then waits off the clock), "bytesPerPair" what
//                            reached the relay per pair.
//   BM_DotNetAgent_EnterExit/cpuEveryEvent:0|1  the same pair through the exports: a serial number
//                            from CreateSerialNoNative, then for each event its tick count from
//                            tickCountNative, the thread's CPU time, and the record (the same bytes
//                            as the kit's) framed in seven calls. With 0 the managed agent keeps a
//                            CPU-time reading for the kit's reuse interval (the cost of one reading
//                            plus 5 microseconds, measured through the exports), as the kit does;
//                            with 1 it asks getCurrentThreadCpuTimeNative for every event.
//                            "nsPerPair", "dropped" (pairs of which an event found no buffer) and
//                            "bytesPerPair" as above; "ratio" is "nsPerPair" over the median
//                            "nsPerPair" of the kit's runs with as many threads in this program
//                            (absent when those did not run).
#include <benchmark/benchmark.h>
#include <qvdotnetagent.h>
#include <qvnxi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AgentCoreRig.h"
#include "BenchRuntime.h"
#include "EventRig.h"
#include "platform/Thread.h"
#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "technology/dotnet/ProfilerRun.h"
#include "util/Log.h"

namespace {

constexpr const char* AGENT_NAME = "dotnetagentbench";
constexpr int32_t METHOD_ENTRY = 1;
constexpr int32_t METHOD_EXIT = 2;
constexpr int64_t ROOT_METHOD = 0x06000001;
constexpr int64_t METHOD = 0x06000002;
// The managed agent's tagging sensor.
constexpr uint8_t TAGGING_SENSOR = 1;
constexpr int CPU_TIME_SAMPLES = 10;

// The profiler for all runs of the export benchmark, reporting through the kit's relay.
class DotNetRig {
public:
    explicit DotNetRig(uint16_t relayPort) {
        testsupport::ProfilerRun::Options options;
        options.server = "127.0.0.1:" + std::to_string(relayPort);
        options.waitSeconds = 10;
        run_ = std::make_unique<testsupport::ProfilerRun>(options);
        // As the kit's agent logs: warnings and worse, to its file only.
        run_->profiler().getLog()->setFileLevel(util::Log::WARNING);
        if (run_->profiler().Initialize(&runtime_) != platform::host::clr::S_OK)
            throw std::runtime_error("Initialize failed: " + run_->log());
        if (isEventSenderChannelActive() != 1) throw std::runtime_error("the event channel is not connected");
        // The kit's reuse interval of a CPU-time reading, through the exports.
        const int64_t start = tickCountNative();
        for (int i = 0; i < CPU_TIME_SAMPLES; ++i) getCurrentThreadCpuTimeNative();
        const int64_t elapsed = tickCountNative() - start;
        reuseInterval_ = (elapsed > 0 ? elapsed / CPU_TIME_SAMPLES : 0) + getTickFrequencyNative() * 5 / 1000000;
    }

    int64_t reuseInterval() const { return reuseInterval_; }

private:
    testsupport::ClrRuntimeInfo runtime_;
    std::unique_ptr<testsupport::ProfilerRun> run_;
    int64_t reuseInterval_ = 0;
};

// Made after the kit's agent (which so starts before ProfilerRun sets the profiler's environment);
// released by main.
DotNetRig* theDotNetRig = nullptr;
std::once_flag dotNetRigOnce;

DotNetRig* dotNetRig(bench::KitRig* kit) {
    std::call_once(dotNetRigOnce, [kit] {
        try {
            if (kit != nullptr) theDotNetRig = new DotNetRig(kit->relayPort());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", AGENT_NAME, e.what());
        }
    });
    return theDotNetRig;
}

// One managed thread's side: its path's tag and the events it frames.
class ManagedThread {
public:
    ManagedThread(int64_t reuseInterval, bool cpuEveryEvent)
        : reuseInterval_(reuseInterval), cpuEveryEvent_(cpuEveryEvent) {}

    bool startRootPath() {
        tagId_ = getNativeNextTagID();
        const int32_t thread = static_cast<int32_t>(platform::currentThreadId());
        if (sendStartRootPathEvent(tagId_, u"", TAGGING_SENSOR, thread, u"", 0, 0, 0, 0, nullptr) != 1) return false;
        rootSerial_ = CreateSerialNoNative();
        return rootSerial_ > 0 && entry(ROOT_METHOD, rootSerial_);
    }
    void endRootPath() {
        exit(rootSerial_);
        sendEndPathEvent(tagId_, 0, 0);
    }

    // An entry and exit of a method; false when an event found no buffer.
    bool pair() {
        const int32_t serial = CreateSerialNoNative();
        return entry(METHOD, serial) && exit(serial);
    }

private:
    int64_t cpuTime(int64_t ticks) {
        if (!cpuEveryEvent_ && lastReading_ != 0 && ticks - lastReading_ < reuseInterval_) return cachedCpu_;
        cachedCpu_ = getCurrentThreadCpuTimeNative();
        lastReading_ = ticks;
        return cachedCpu_;
    }

    // Method id, serial number, tick count, CPU time, no arguments, tag id, hop count and no
    // attachments.
    bool entry(int64_t method, int32_t serial) {
        const int64_t ticks = tickCountNative();
        const int64_t cpu = cpuTime(ticks);
        QvMessage* message = beginMessage(METHOD_ENTRY);
        if (message == nullptr) return false;
        const bool written = writeIntToNative(message, METHOD_ENTRY) && writeLongToNative(message, method) &&
                             writeIntToNative(message, serial) && writeLong2ToNative(message, ticks, cpu) &&
                             writeByteToNative(message, 0) && writeInt3ToNative(message, tagId_, HOP_COUNT, 0);
        return finish(message, METHOD_ENTRY, written);
    }

    // Serial number, tick count, CPU time, no result, hop count and no attachments.
    bool exit(int32_t serial) {
        const int64_t ticks = tickCountNative();
        const int64_t cpu = cpuTime(ticks);
        QvMessage* message = beginMessage(METHOD_EXIT);
        if (message == nullptr) return false;
        const bool written = writeIntToNative(message, METHOD_EXIT) && writeIntToNative(message, serial) &&
                             writeLong2ToNative(message, ticks, cpu) && writeByteToNative(message, 0) &&
                             writeInt2ToNative(message, HOP_COUNT, 0);
        return finish(message, METHOD_EXIT, written);
    }

    static bool finish(QvMessage* message, int32_t type, bool written) {
        if (written) return commitMessage(message, type) == 1;
        rollbackMessage(message, type);
        return false;
    }

    static constexpr int32_t HOP_COUNT = 1;
    int64_t reuseInterval_;
    bool cpuEveryEvent_;
    int32_t tagId_ = 0;
    int32_t rootSerial_ = -1;
    int64_t lastReading_ = 0;
    int64_t cachedCpu_ = 0;
};

// The kit's "nsPerPair" of each run, by thread count, for the export runs' ratio. Only the runs
// with the most iterations count: the shorter ones are the trials in which the benchmark library
// finds the iteration count of the reported runs.
class KitFigures {
public:
    // One thread's figure of a run with threads threads of iterations each.
    void add(int threads, int64_t iterations, double nsPerPair) {
        std::lock_guard<std::mutex> hold(mutex_);
        Pending& pending = pending_[threads];
        pending.sum += nsPerPair;
        if (++pending.count < threads) return;
        runs_[threads].push_back({iterations, pending.sum / threads});
        pending = Pending();
    }
    // The median over the longest runs with threads threads; 0 without any.
    double median(int threads) {
        std::lock_guard<std::mutex> hold(mutex_);
        int64_t longest = 0;
        for (const Run& run : runs_[threads]) longest = std::max(longest, run.iterations);
        std::vector<double> figures;
        for (const Run& run : runs_[threads]) {
            if (run.iterations == longest) figures.push_back(run.nsPerPair);
        }
        if (figures.empty()) return 0;
        std::sort(figures.begin(), figures.end());
        const size_t middle = figures.size() / 2;
        return figures.size() % 2 == 1 ? figures[middle] : (figures[middle - 1] + figures[middle]) / 2;
    }

private:
    struct Pending {
        double sum = 0;
        int count = 0;
    };
    struct Run {
        int64_t iterations;
        double nsPerPair;
    };
    std::mutex mutex_;
    std::map<int, Pending> pending_;
    std::map<int, std::vector<Run>> runs_;
};

KitFigures kitFigures;

void BM_DotNetAgent_KitEnterExit(benchmark::State& state) {
    bench::kitEnterExit(state, bench::kitRig(AGENT_NAME));
    const auto figure = state.counters.find("nsPerPair");
    if (figure != state.counters.end()) kitFigures.add(state.threads(), state.iterations(), figure->second.value);
}

void BM_DotNetAgent_EnterExit(benchmark::State& state) {
    bench::KitRig* kit = bench::kitRig(AGENT_NAME);
    DotNetRig* rig = dotNetRig(kit);
    if (rig == nullptr) {
        state.SkipWithError("the profiler did not start");
        return;
    }
    ManagedThread thread(rig->reuseInterval(), state.range(0) == 1);
    if (!thread.startRootPath()) {
        state.SkipWithError("the root path did not start");
        return;
    }
    bench::measurePairs(
        state, *kit, [&] { return thread.pair(); }, [&] { thread.endRootPath(); });
    const double kitMedian = kitFigures.median(state.threads());
    if (kitMedian > 0) {
        state.counters["ratio"] =
            benchmark::Counter(state.counters["nsPerPair"].value / kitMedian, benchmark::Counter::kAvgThreads);
    }
}

BENCHMARK(BM_DotNetAgent_KitEnterExit)->Threads(1)->Threads(4)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_DotNetAgent_EnterExit)
    ->ArgName("cpuEveryEvent")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Apply(bench::repeated);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The profiler first: it reports through the kit's relay.
    delete theDotNetRig;
    delete bench::theKitRig;
    return 0;
}
