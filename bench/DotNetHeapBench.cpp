// Throughput of the .NET extended heap dump and the pause of the runtime's threads while the
// heap is walked, on a scripted heap of OBJECTS objects (the size of HeapDumpBench's Java heap,
// whose BM_ExtendedDump is the Java agent's figure for the same work), beside the same walk
// without a dump in the same run.
//
// The profiler runs in-process against the collector stand-in, which takes the heap-dump
// channel's bytes without decoding them. The test driver's runtime plays the collection: on the
// profiler's forced collection its ForceGC walks the heap through the profiler's callbacks
// (suspension, one ObjectReferences per object, the roots, resumption). The heap is a chain of
// objects of one class with two reference fields, each object referring to the next and to a
// shared one, and ROOTS roots. A producer thread sends one sampling event after another through
// the agent's event sender all the time; the events it could not send are the events dropped.
//
//   BM_DotNetExtendedDump  Profiler::createExtendedMemoryDump: "objectsPerSecond" over the heap's
//                          objects, "pauseMs" the walk's suspension from start to resumption,
//                          "dropped" the producer's events refused during the dump.
//   BM_DotNetHeapWalk      the forced collection alone (the callbacks refuse: no dump runs):
//                          the same three figures, the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "BenchRuntime.h"
#include "EventRig.h"
#include "SamplingProducer.h"
#include "platform/host/Clr.h"
#include "support/dotnet/ClrDriver.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/dotnet/Profiler.h"
#include "util/Log.h"

namespace {

using namespace platform::host::clr;

constexpr int OBJECTS = 1000000;
constexpr int ROOTS = 1000;
constexpr ModuleID MODULE = 3;
constexpr ClassID NODE = 0x200, SHARED = 0x201;

struct Rig {
    Rig() : standIn(R"({"channels": {"Heap Dump": {"after": {"action": "stall"}}}})"), storage("qvdotnetheapbench") {
        const std::string server = "127.0.0.1:" + std::to_string(standIn.port());
        setenv("QV_STORAGE", storage.path().c_str(), 1);
        setenv("QV_AGENTNAME", "dotnetheapbench", 1);
        setenv("QV_AGENTACTIVE", "true", 1);
        setenv("QV_KEEPDLLINMEMORY", "true", 1);
        setenv("QV_SERVER", server.c_str(), 1);
        setenv("QV_WAIT", "10", 1);
        setenv("QV_SUPPRESSCRASHDUMP", "true", 1);
        profiler = new technology::dotnet::Profiler(testsupport::ClrDriver::profilerClassId());
        profiler->AddRef();
        profiler->getLog()->setConsoleLevel(util::Log::NONE);
        profiler->getLog()->setFileLevel(util::Log::WARNING);
        initialized = profiler->Initialize(&runtime) == S_OK;
        bench::waitUntil([this] {
            agent::communication::EventSender* sender = profiler->getEventSender();
            return sender != nullptr && sender->isReady();
        });
        fill();
        runtime.walkHeapWith(static_cast<ICorProfilerCallback2*>(profiler));
    }

    void fill() {
        testsupport::ClrModuleMetadata& metadata = runtime.metadata(MODULE);
        metadata.addType(0x02000001, "Bench.Node", 0x1, 0);
        metadata.addType(0x02000002, "Bench.Shared", 0x1, 0);
        metadata.addField(0x04000001, 0x02000001, "next", fdPrivate);
        metadata.addField(0x04000002, 0x02000001, "shared", fdPrivate);
        testsupport::ClrHeap& heap = runtime.heap();
        heap.addClass(NODE, {MODULE, 0x02000001, 0, {{0x04000001, 8}, {0x04000002, 16}}, 0, 0});
        heap.addClass(SHARED, {MODULE, 0x02000002, 0, {}, 0, 0});
        const ObjectID shared = heap.addObject(SHARED, 16);
        ObjectID previous = 0;
        for (int i = 1; i < OBJECTS; ++i) {
            const ObjectID node = heap.addObject(NODE, 24);
            heap.setField(node, 16, shared);
            if (previous != 0) heap.setField(previous, 8, node);
            if (i % (OBJECTS / ROOTS) == 0) heap.addRoot(node, COR_PRF_GC_ROOT_STACK);
            previous = node;
        }
    }

    testsupport::CollectorStandIn standIn;
    testsupport::ScratchDirectory storage;
    testsupport::ClrRuntimeInfo runtime;
    technology::dotnet::Profiler* profiler = nullptr;
    bool initialized = false;
};

Rig& rig() {
    static Rig* instance = new Rig();
    return *instance;
}

template <typename Work>
void measure(benchmark::State& state, Work work) {
    Rig& r = rig();
    if (!r.initialized) {
        state.SkipWithError("the profiler did not start");
        return;
    }
    double pauseMs = 0;
    int64_t dropped = 0;
    for (auto _ : state) {
        bench::SamplingProducer producer(r.profiler->getEventSender());
        work(r);
        dropped += producer.stop();
        pauseMs = std::max(pauseMs, static_cast<double>(r.runtime.lastWalk().pauseMicros) / 1000.0);
    }
    state.counters["objectsPerSecond"] =
        benchmark::Counter(static_cast<double>(OBJECTS), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["pauseMs"] = pauseMs;
    state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_DotNetExtendedDump(benchmark::State& state) {
    measure(state, [](Rig& r) { r.profiler->createExtendedMemoryDump(true, 0, 0); });
}

void BM_DotNetHeapWalk(benchmark::State& state) {
    measure(state, [](Rig& r) { r.profiler->runGarbageCollector(); });
}

BENCHMARK(BM_DotNetExtendedDump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_DotNetHeapWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(bench::repeated);

}  // namespace
