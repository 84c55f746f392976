// The mainframe-side peer's package stream (tools/mainframe/make_streams.py: 2000 transactions of
// five messages each, one package a transaction, two address spaces) read by the instrumentation
// package reader and handled by the threaded event processor on the address spaces' handler
// worker, every thread pinned to one core; beside the floor: the same packages read by the
// message classes alone (no reader, no processor, no worker). The address spaces, contexts,
// factory and handler are the tests' doubles (tests/support/zagent), the handler counting only.
// Reported: messages per second, and per run the messages dropped (read but not handled).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/ScratchDirectory.h"
#include "support/zagent/MessageDecoder.h"
#include "support/zagent/ProcessorDoubles.h"
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"
#include "technology/zagent/protocol/InstrumentationProtocol.h"

#include "BenchRuntime.h"

namespace {

namespace oc = zagent::protocol::osr::communication;
namespace tz = testsupport::zagent;

constexpr int TRANSACTIONS = 2000;

// Pins the calling thread, and the threads it creates later, to the core it runs on.
void pinToOneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
}

struct Stream {
    Stream() : pool(static_cast<apr_pool_t*>(nullptr), "MainframeReaderBench"), directory("zbench") {
        const testsupport::ChildResult made = testsupport::runChild(
            {"/usr/bin/python3", std::string(testsupport::build::sourceDir) + "/tools/mainframe/make_streams.py",
             directory.path(), std::to_string(TRANSACTIONS)},
            {});
        if (made.exitStatus != 0) throw std::runtime_error("make_streams.py failed: " + made.output);
        bytes = testsupport::readWholeFile(directory.file("stream.bin"));
        for (size_t at = 0; at < bytes.size();) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            packages.push_back(bytes.substr(at, size));
            at += size;
        }
        for (const std::string& package : packages) messages += tz::decodePackage(72, package).size();
    }
    util::AprPool pool;
    testsupport::ScratchDirectory directory;
    std::string bytes;
    std::vector<std::string> packages;
    size_t messages = 0;
};

Stream& stream() {
    static Stream* made = new Stream();
    return *made;
}

class CountingHandler : public zagent::handler::MessageHandler {
public:
    int32_t handleEnterMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                               oc::EnterMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
        return 7;
    }
    void handleExitMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                           oc::ExitMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
    }
    void handleExitExceptionMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                                    oc::ExitExceptionMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
    }
    void handleCaptureMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                              oc::CaptureMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
    }
    void handleStartPathMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                                oc::StartPathMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
    }
    void handleEndPathMessage(::zagent::model::AddressSpace*, zagent::context::CicsContext*,
                              oc::EndPathMessage*) override {
        handled.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> handled{0};
};

// The floor: every message of the stream read by its class.
void BM_MessageClassesOnly(benchmark::State& state) {
    pinToOneCore();
    Stream& s = stream();
    size_t read = 0;
    for (auto _ : state) {
        for (const std::string& package : s.packages) {
            auto decoded = tz::decodePackage(72, package);
            read += decoded.size();
            benchmark::DoNotOptimize(decoded.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(read));
    state.counters["dropped"] = 0;
}
BENCHMARK(BM_MessageClassesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader and the threaded processor, with the handling on the worker.
void BM_ReaderAndThreadedProcessor(benchmark::State& state) {
    pinToOneCore();
    Stream& s = stream();
    tz::SpaceHost host;
    host.log.log().setFileLevel(util::Log::WARNING);
    tz::FakeAgent agent;
    agent.log.log().setFileLevel(util::Log::WARNING);
    CountingHandler handler;
    tz::DecodingFactory factory(&handler);
    agent.defaultFactory = &factory;
    zagent::handler::threading::HandlerWorkerThreadManager manager(1);
    host.workers = &manager;
    // The stream's packages name the regions 0x0123 and 0x0456 of a data collector of its own ASID.
    tz::TestCollector collector(host, 0x0100);
    tz::addRegion(collector, host, 0x0123);
    tz::addRegion(collector, host, 0x0456);
    tz::FakeReader reader;
    reader.collector = &collector;
    zagent::processor::AgentInstrumentationThreadedEventProcessor processor(&agent, 100, &reader);
    zagent::protocol::ByteBufferInstrumentationProtocol reading(agent.getLog(), static_cast<uint32_t>(s.bytes.size()), &reader);
    reading.init();
    agent::communication::AbstractByteBuffer& buffer = *reading.getBuffer();

    uint64_t offered = 0;
    for (auto _ : state) {
        const uint64_t before = handler.handled.load();
        buffer.clear();
        buffer.put(reinterpret_cast<const uint8_t*>(s.bytes.data()), static_cast<uint32_t>(s.bytes.size()));
        buffer.flip();
        const uint32_t end = buffer.limit();
        for (uint32_t at = 0; at < end;) {
            buffer.setLimit(end);
            const uint32_t consumed = reading.processBlock(&processor, 0, at);
            if (consumed == 0) break;
            at += consumed;
        }
        offered += s.messages;
        // The run ends when the worker has handled what it was given.
        while (processor.getPendingCount() != 0) std::this_thread::yield();
        benchmark::DoNotOptimize(handler.handled.load() - before);
    }
    manager.shutdown();
    const uint64_t handled = handler.handled.load();
    state.SetItemsProcessed(static_cast<int64_t>(offered));
    state.counters["dropped"] = static_cast<double>(offered - handled);
    state.counters["notQueued"] = static_cast<double>(processor.getDroppedCount());
}
BENCHMARK(BM_ReaderAndThreadedProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
