// Cost of the PHP agent's method event pair, beside the native kit's in the same run, and the CPU
// of its autosensor beside a request loop without it.
//
//   BM_PhpEvents_RequestLoop/<rate>  a request as the PHP driver runs one: request start (event
//                            sender, sampled stack), 50 user-function calls (push and pop of
//                            their frames), 5 of them traced with a method event pair, request
//                            end. Rate -1 runs without autosensor; 0 (the configuration's
//                            default) and above with its threads at that many stack traces a
//                            second. "loopNsPerRequest" is the loop thread's own CPU time per
//                            request; "otherCpuPercent" the CPU of the process's other threads
//                            (sampler and worker) over the wall time; "dropped" the events the
//                            writers dropped during the run; "samples" the stack-trace datagrams.
//   BM_PhpEvents_MethodPair  methodEnter and methodExit of a method (file, class, function, no
//                            captured values) through PhpEventSender into the event block of a
//                            report whose sink counts the datagrams. "nsPerPair" is the thread's
//                            CPU time per pair, "dropped" the events the writer dropped.
//   BM_PhpEvents_NativeKitPair  the native kit's pair (get_serial_no, enter, exit) through the
//                            agent core library loaded at run time, as NativeKitBench measures it
//                            ("dropped": pairs whose entry found no buffer).
#include <benchmark/benchmark.h>
#include <qvnxi.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "AgentCoreRig.h"
#include "BenchRuntime.h"
#include "PhpReportCounting.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/Autosensor.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/PhpEventWriter.h"
#include "util/TimeProvider.h"

namespace {

using technology::php::PhpEventSender;
using technology::php::PhpEventWriter;
using technology::php::SampledStack;
namespace autosensor = technology::php::autosensor;

constexpr const char* AGENT_NAME = "phpeventsbench";

int64_t cpuNanos(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using phpbench::CountingPool;

class BenchCore : public testsupport::MemoryCore {
public:
    // The clock and CPU times read as a sub-agent with a time source reads them.
    BenchCore() {
        configuration->phpConfig.recoveryRevision.set(1);
        configuration->getTimeProvider().select(63, -1);
        configuration->getTimeProvider().setThreadTimeMode(5);
        configuration->defaultSensorConfig.captureCpuTimes.set(true);
    }
    technology::ws::ReportPool* getReportPool() override { return &counting; }
    CountingPool counting;
};

void BM_PhpEvents_RequestLoop(benchmark::State& state) {
    const int64_t rate = state.range(0);
    BenchCore core;
    std::unique_ptr<autosensor::Factory> factory;
    if (rate >= 0) {
        factory = std::make_unique<autosensor::Factory>(core, nullptr);
        factory->setInterval(autosensor::Factory::intervalOfRate(static_cast<int32_t>(rate)));
        factory->start();
    }
    struct Site {
        uint32_t key = 0;
        bool known = false;
    } sites[50];
    char names[50][16];
    for (int i = 0; i < 50; ++i) std::snprintf(names[i], sizeof(names[i]), "function%d", i);
    const uint64_t droppedBefore = PhpEventWriter::getDroppedTotal();
    const uint64_t datagramsBefore = core.counting.sink.datagrams.load();
    const int64_t threadStart = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
    const int64_t processStart = cpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        PhpEventSender sender;
        sender.openRequest(core);
        SampledStack* stack = factory != nullptr ? factory->createSampledStack(sender.getPathId(), core.configuration,
                                                                               nullptr, nullptr, nullptr)
                                                 : nullptr;
        for (int i = 0; i < 50; ++i) {
            if (stack != nullptr) {
                factory->push(stack, names[i], "/var/www/app.php", "App", i % 10 == 0, &sites[i].key, &sites[i].known);
            }
            if (i % 10 == 0) {
                const int32_t id =
                    sender.methodEnter("/var/www/app.php", "App", names[i], i, nullptr, nullptr, nullptr);
                sender.methodExit(id, nullptr, nullptr);
            }
            if (stack != nullptr) factory->pop(stack);
        }
        if (stack != nullptr) factory->deleteSampledStack(stack);
        sender.closeRequest();
    }
    const double wall = bench::secondsSince(wallStart);
    const int64_t thread = cpuNanos(CLOCK_THREAD_CPUTIME_ID) - threadStart;
    const int64_t process = cpuNanos(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    if (factory != nullptr) factory->stop();
    const uint64_t samples =
        core.counting.sink.datagrams.load() - datagramsBefore - static_cast<uint64_t>(state.iterations());
    state.counters["loopNsPerRequest"] =
        benchmark::Counter(static_cast<double>(thread) / static_cast<double>(state.iterations()));
    state.counters["otherCpuPercent"] =
        benchmark::Counter(wall > 0 ? 100.0 * static_cast<double>(process - thread) / (wall * 1e9) : 0.0);
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(PhpEventWriter::getDroppedTotal() - droppedBefore));
    state.counters["samples"] = benchmark::Counter(static_cast<double>(samples));
}

void BM_PhpEvents_MethodPair(benchmark::State& state) {
    BenchCore core;
    PhpEventSender sender;
    sender.openRequest(core);
    sender.startRootPath(-1, 0, 0, 0);
    const uint64_t droppedBefore = PhpEventWriter::getDroppedTotal();
    const int64_t start = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        const int32_t id = sender.methodEnter("/var/www/app.php", "App", "handle", 12, nullptr, nullptr, nullptr);
        sender.methodExit(id, nullptr, nullptr);
    }
    const int64_t used = cpuNanos(CLOCK_THREAD_CPUTIME_ID) - start;
    sender.endPath();
    sender.closeRequest();
    state.counters["nsPerPair"] =
        benchmark::Counter(static_cast<double>(used) / static_cast<double>(state.iterations()));
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(PhpEventWriter::getDroppedTotal() - droppedBefore));
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(core.counting.sink.datagrams.load()));
}

void BM_PhpEvents_NativeKitPair(benchmark::State& state) { bench::kitEnterExit(state, bench::kitRig(AGENT_NAME)); }

// The autosensor runs before the kit's agent starts, so that the other threads' CPU is its own.
BENCHMARK(BM_PhpEvents_RequestLoop)->Arg(-1)->Arg(0)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PhpEvents_MethodPair)->UseRealTime();
BENCHMARK(BM_PhpEvents_NativeKitPair)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete bench::theKitRig;
    return 0;
}
