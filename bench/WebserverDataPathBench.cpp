// Datagrams per second through the master's data path on one thread: a batch of entry and exit
// datagrams (one request each pair) is sent over loopback UDP outside the timing, then received
// into the report queue and parsed into the visitor, which sends the path events to the collector
// stand-in. "dropped" counts datagrams the queue refused (none are expected below its high
// watermark), "malformed" those the parser refused, "lost" those sent but never received (the
// kernel drops what the receive buffer cannot hold), "events dropped" the path events the
// master's event sender dropped while the run was taken (a figure with drops measured a faster
// road than the whole one); "requests/s" is half the datagram rate (a third with argument 1,
// whose requests are traced: between entry and exit the event block of a path of a root and 20
// calls, as the PHP agent writes it); "news/dgram" the C++ allocations (operator new, which
// util::String and the standard containers use) per datagram received and parsed.
//
// BM_ABurstFromASenderThread has the master as it runs: a sender thread sends SENDS datagrams
// while the bench thread receives them (the receive loop) and a report thread parses them. With
// an argument the sender sends groups of that many at once, each when the one before is parsed
// (a loaded master that keeps up); with 0 it sends all at once (an overloaded one).
// "receive us/dgram" and "report us/dgram" are the CPU time of the two threads per datagram
// received (CLOCK_THREAD_CPUTIME_ID); "received" + "dropped" (the socket's, the queue's and the oversized)
// = "sent", "unaccounted" the difference.
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/communication/EventSender.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/ReportSink.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/AprPool.h"
#include "util/Properties.h"
#include "wsmaster/MasterScene.h"
#include "wsmaster/WebserverAgentListener.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

#include "BenchRuntime.h"

namespace {

std::atomic<uint64_t> newCalls{0};

}  // namespace

// Counting every allocation through operator new of this program.
void* operator new(size_t size) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace {

namespace ws = technology::ws;
using technology::ws::ReportProtocol;

constexpr uint64_t SLAVE = 0x800000042ull;
constexpr int32_t PAIRS = 500;

class Keep : public technology::ws::ReportSink {
public:
    bool send(const uint8_t* bytes, uint64_t size) override {
        records.emplace_back(bytes, bytes + size);
        return true;
    }
    std::vector<std::vector<uint8_t>> records;
};

// The event block of a traced request as the PHP agent writes it: the path's start, the page's
// root entered by its pseudo method's id, CALLS calls each named in full (file, name, API) with a
// text argument and a text result, the root's exit and the path's end.
constexpr int32_t CALLS = 20;

void writeTracedPath(agent::communication::ByteBuffer& block, int32_t tagId, int64_t time) {
    auto event = [&](int32_t type) {
        block.putInt(type);
        block.putLong(static_cast<int64_t>(SLAVE));
    };
    auto text = [&](uint8_t kind, const char* value) {
        block.put(kind);
        block.putUTF8(value, -1);
    };
    event(38);  // root path start
    block.putInt(tagId);
    block.putInt(1);
    block.putUTF8("/php/page.php", -1);
    block.putUTF8("", -1);
    block.put(uint8_t{0x50});
    block.putLong(time);
    block.putInt(-1);
    int32_t serial = 1;
    event(4);  // the page's root, by its pseudo method's id
    block.putInt(1);
    block.putInt(serial++);
    block.putInt(tagId);
    block.putInt(0);  // attachments
    block.putInt(0);  // arguments
    block.putLong(time);
    block.putLong(time);
    block.putInt(serial);
    auto exit = [&](const char* result) {
        event(2);
        block.putInt(serial++);
        block.putInt(tagId);
        block.putInt(0);
        if (result != nullptr) {
            text(17, result);
        } else {
            block.put(uint8_t{0});
        }
        block.putLong(time + serial);
        block.putLong(time + serial);
        block.putInt(serial);
    };
    for (int32_t call = 0; call < CALLS; ++call) {
        event(1);  // a described method's entry
        block.putUTF8("/srv/docs/php/page.php", -1);
        block.putUTF8("strtoupper", -1);
        block.putUTF8("php", -1);
        block.putInt(call + 1);  // its line
        block.putInt(serial++);
        block.putInt(tagId);
        block.putInt(0);
        block.putInt(1);
        text(17, "item42");
        block.putLong(time + serial);
        block.putLong(time + serial);
        block.putInt(serial);
        block.putUTF8("", -1);
        exit("ITEM42");
    }
    exit(nullptr);
    event(40);  // path end
    block.putInt(tagId);
}

// Entry and exit of one request each, as a sub-agent writes them; a traced request has the event
// block of its path between the two.
std::vector<std::vector<uint8_t>> batch(bool traced = false) {
    Keep keep;
    ReportProtocol writer(nullptr, &keep);
    for (int32_t i = 0; i < PAIRS; ++i) {
        writer.beginWebRequestEntry(SLAVE);
        writer.putLong(ws::REPORT_KEY_REQUEST_START, 1000 + i);
        writer.putInt(ws::REPORT_KEY_REQUEST_NUMBER, i);
        writer.putUtf8String(ws::REPORT_KEY_PATH, "/shop/cart");
        writer.putUtf8String(ws::REPORT_KEY_QUERY, "item=42");
        writer.putUtf8String(ws::REPORT_KEY_METHOD, "GET");
        writer.putUtf8String(ws::REPORT_KEY_HOST, "shop.example");
        writer.putStringPair(ws::REPORT_KEY_REQUEST_HEADER, "Accept", "text/html");
        writer.putInt(ws::REPORT_KEY_TAG_NUMBER, 100000 + i);
        writer.endWebRequestEntry();
        if (traced) {
            writeTracedPath(*writer.beginEventBlock(), 200000 + i, 1000 + i);
            writer.endEventBlock();
        }
        writer.beginWebRequestExit(SLAVE);
        writer.putInt(ws::REPORT_KEY_REQUEST_NUMBER, i);
        writer.putInt(ws::REPORT_KEY_TAG_NUMBER, 100000 + i);
        writer.putInt(ws::REPORT_KEY_RESPONSE_STATUS, 200);
        writer.putLong(ws::REPORT_KEY_REQUEST_END, 2000 + i);
        writer.endWebRequestExit();
    }
    return keep.records;
}

void BM_DatagramsThroughTheMaster(benchmark::State& state) {
    // The collector is another machine in production: the stand-in only counts what it receives,
    // so that it keeps up with the master.
    testsupport::CollectorStandIn::Options standInOptions;
    standInOptions.countEvents = true;
    masterscene::Scene scene(standInOptions);
    if (!scene.standIn->ready()) throw std::runtime_error("no collector stand-in");
    scene.agent->run();
    util::Properties none(nullptr, false);
    if (!scene.agent->isStarted() || scene.agent->registerSubAgent(SLAVE, scene.host.getSharedMemoryName(), none) == -1) {
        throw std::runtime_error("the master did not start");
    }
    agent::wsmaster::WebserverAgentListener listener(2000, 50000, nullptr, 0, nullptr, "");
    agent::wsmaster::WebserverEventSenderRequestVisitorImpl visitor(scene.agent.get());
    util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "DataPathBench");
    technology::ws::UdpReportSink sink(memory, nullptr, listener.getPort());
    const std::vector<std::vector<uint8_t>> datagrams = batch(state.range(0) != 0);

    uint64_t processed = 0;
    uint64_t lost = 0;
    uint64_t news = 0;
    for (auto _ : state) {
        // The sub-agent's sending is not the master's cost.
        state.PauseTiming();
        for (const auto& datagram : datagrams) sink.send(datagram.data(), datagram.size());
        state.ResumeTiming();
        const uint64_t droppedBefore = listener.getQueue().getDroppedCount();
        const uint64_t malformedBefore = listener.getMalformedCount();
        auto accounted = [&](uint64_t done) {
            return done + (listener.getQueue().getDroppedCount() - droppedBefore) +
                   (listener.getMalformedCount() - malformedBefore);
        };
        // Every datagram is parsed, dropped by the queue or dropped as malformed, unless the
        // kernel lost it (a receive buffer smaller than the batch): the batch was sent before,
        // so a receive that brings nothing (it waits at most 1 s) or the deadline ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint64_t done = 0;
        const uint64_t newsBefore = newCalls.load(std::memory_order_relaxed);
        while (accounted(done) < datagrams.size() && std::chrono::steady_clock::now() < deadline) {
            const uint64_t droppedBeforeReceive = listener.getQueue().getDroppedCount();
            listener.receive();
            if (listener.getQueueSize() == 0 && listener.getQueue().getDroppedCount() == droppedBeforeReceive) break;
            while (listener.getQueueSize() > 0) {
                if (listener.processNextReport(visitor) > 0) ++done;
            }
        }
        news += newCalls.load(std::memory_order_relaxed) - newsBefore;
        lost += datagrams.size() - accounted(done);
        processed += done;
    }
    state.SetItemsProcessed(static_cast<int64_t>(processed));
    state.counters["dropped"] = static_cast<double>(listener.getQueue().getDroppedCount());
    state.counters["malformed"] = static_cast<double>(listener.getMalformedCount());
    state.counters["lost"] = static_cast<double>(lost);
    uint64_t eventsDropped = 0;
    if (agent::communication::EventSender* sender = scene.agent->getEventSender()) {
        for (int32_t type = 0; type <= 255; ++type) eventsDropped += sender->getDroppedEventCount(type);
    }
    state.counters["events dropped"] = static_cast<double>(eventsDropped);
    state.counters["news/dgram"] = processed > 0 ? static_cast<double>(news) / static_cast<double>(processed) : 0;
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(processed) / (state.range(0) != 0 ? 3 : 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DatagramsThroughTheMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(0)->Arg(1);

constexpr int32_t SENDS = 20000;

int64_t threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void BM_ABurstFromASenderThread(benchmark::State& state) {
    testsupport::CollectorStandIn::Options standInOptions;
    standInOptions.countEvents = true;
    masterscene::Scene scene(standInOptions);
    if (!scene.standIn->ready()) throw std::runtime_error("no collector stand-in");
    scene.agent->run();
    util::Properties none(nullptr, false);
    if (!scene.agent->isStarted() || scene.agent->registerSubAgent(SLAVE, scene.host.getSharedMemoryName(), none) == -1) {
        throw std::runtime_error("the master did not start");
    }
    agent::wsmaster::WebserverAgentListener listener(2000, 50000, nullptr, 0, nullptr, "");
    agent::wsmaster::WebserverEventSenderRequestVisitorImpl visitor(scene.agent.get());
    const std::vector<std::vector<uint8_t>> datagrams = batch();

    std::atomic<bool> running{true};
    std::atomic<uint64_t> parsed{0};
    std::atomic<int64_t> reportCpu{0};
    std::thread reportThread([&] {
        const int64_t start = threadCpuNanos();
        while (running.load(std::memory_order_relaxed)) {
            if (listener.processNextReport(visitor) > 0) {
                parsed.fetch_add(1, std::memory_order_relaxed);
                reportCpu.store(threadCpuNanos() - start, std::memory_order_relaxed);
            }
        }
    });

    uint64_t sent = 0;
    int64_t receiveCpu = 0;
    auto dropped = [&] {
        return listener.getSocketDropCount() + listener.getQueue().getDroppedCount() + listener.getOversizedCount();
    };
    auto accounted = [&] { return parsed.load() + listener.getMalformedCount() + dropped(); };
    for (auto _ : state) {
        const uint64_t target = sent;
        std::atomic<uint64_t> burst{0};
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            util::AprPool memory(static_cast<apr_pool_t*>(nullptr), "DataPathBenchSender");
            technology::ws::UdpReportSink sink(memory, nullptr, listener.getPort());
            uint64_t out = 0;
            const uint64_t window = static_cast<uint64_t>(state.range(0));
            for (int32_t i = 0; i < SENDS; ++i) {
                while (window > 0 && static_cast<uint64_t>(i) % window == 0 && target + out > accounted()) {
                    std::this_thread::yield();
                }
                const auto& datagram = datagrams[static_cast<size_t>(i) % datagrams.size()];
                if (sink.send(datagram.data(), datagram.size())) ++out;
            }
            burst.store(out);
            sending.store(false);
        });
        const int64_t start = threadCpuNanos();
        // Receives until every datagram sent is parsed or counted as dropped; the socket's drops
        // behind the last datagram show after a receive that waited in vain.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((sending.load() || accounted() < target + burst.load()) && std::chrono::steady_clock::now() < deadline) {
            listener.receive();
        }
        receiveCpu += threadCpuNanos() - start;
        sender.join();
        sent += burst.load();
        // The report thread's share is taken once the queue is empty.
        while (listener.getQueueSize() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    running.store(false);
    listener.getQueue().wakeUp();
    reportThread.join();
    const uint64_t received = parsed.load() + listener.getMalformedCount();
    const double perDatagram = received > 0 ? 1.0 / 1000.0 / static_cast<double>(received) : 0;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["received"] = static_cast<double>(received);
    state.counters["dropped"] = static_cast<double>(dropped());
    state.counters["unaccounted"] = static_cast<double>(sent) - static_cast<double>(accounted());
    state.counters["receive us/dgram"] = static_cast<double>(receiveCpu) * perDatagram;
    state.counters["report us/dgram"] = static_cast<double>(reportCpu.load()) * perDatagram;
}
BENCHMARK(BM_ABurstFromASenderThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(64)->Arg(0);

}  // namespace

// Its own main: the tests' support library, linked for the master fixture, has one too.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
