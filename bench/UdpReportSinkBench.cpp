// A request's two report datagrams (entry, then exit) through the UDP report sink, with the master
// probe answering this process's id (a live master, so every send checks it), beside the floor:
// two plain sendto() calls of the same sizes on a non-blocking socket. A reader socket on
// loopback drains both on another thread. Reported: ns per request, and per run the datagrams
// sent, received, dropped by the reader's socket and not sent by the sink, where
// received + dropped + not sent = sent ("balanced"). The sink runs on one thread and on four
// that share it.
#include <apr_pools.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/DatagramSocket.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "technology/webserver/report/UdpReportSink.h"

#include "BenchRuntime.h"

namespace {

using technology::ws::ReportProtocol;
using technology::ws::UdpReportSink;

constexpr uint64_t ENTRY_SIZE = 260;
constexpr uint64_t EXIT_SIZE = 180;

std::vector<uint8_t> record(uint16_t id, uint64_t size) {
    std::vector<uint8_t> bytes(size, 0x5a);
    bytes[8] = static_cast<uint8_t>(id >> 8);
    bytes[9] = static_cast<uint8_t>(id);
    return bytes;
}

// A bound loopback socket that a thread drains until stopped.
class Reader {
public:
    Reader() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        platform::enableDropCount(fd_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { drain(); });
    }
    ~Reader() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits (bounded) until received + dropped reaches expected; answers {received, dropped}.
    std::pair<uint64_t, uint64_t> settle(uint64_t expected) {
        for (int i = 0; i < 2000; ++i) {
            uint32_t drops = 0;
            platform::readDropCount(fd_, drops);
            if (received_.load() + drops >= expected) return {received_.load(), drops};
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        uint32_t drops = 0;
        platform::readDropCount(fd_, drops);
        return {received_.load(), drops};
    }

private:
    void drain() {
        std::vector<uint8_t> buffer(65536);
        platform::DatagramSlot slot;
        slot.buffer = buffer.data();
        slot.capacity = buffer.size();
        while (!stop_.load(std::memory_order_relaxed)) {
            int32_t error = 0;
            if (platform::receiveDatagrams(fd_, &slot, 1, 20, error) == 1) {
                received_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

void report(benchmark::State& state, Reader& reader, uint64_t sent, uint64_t notSent) {
    const auto [received, dropped] = reader.settle(sent - notSent);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["received"] = static_cast<double>(received);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["not_sent"] = static_cast<double>(notSent);
    state.counters["balanced"] = received + dropped + notSent == sent ? 1 : 0;
    // Over all threads' requests.
    state.counters["ns_per_request"] = benchmark::Counter(static_cast<double>(sent / 2),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One sink for all the benchmark's threads, made and unmade by the first (the loop's start and end
// are barriers for the threads).
struct SharedSink {
    Reader reader;
    apr_pool_t* pool = nullptr;
    std::unique_ptr<UdpReportSink> sink;
    SharedSink() {
        apr_pool_create(&pool, nullptr);
        const int32_t self = static_cast<int32_t>(getpid());
        sink = std::make_unique<UdpReportSink>(pool, nullptr, reader.port(), [self] { return self; });
    }
    ~SharedSink() {
        sink.reset();
        apr_pool_destroy(pool);
    }
};

SharedSink* shared = nullptr;

void BM_SinkRequest(benchmark::State& state) {
    if (state.thread_index() == 0) shared = new SharedSink();
    const std::vector<uint8_t> entry = record(ReportProtocol::WEB_REQUEST_ENTRY, ENTRY_SIZE);
    const std::vector<uint8_t> exit = record(ReportProtocol::WEB_REQUEST_EXIT, EXIT_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared->sink->send(entry.data(), entry.size()));
        benchmark::DoNotOptimize(shared->sink->send(exit.data(), exit.size()));
    }
    if (state.thread_index() == 0) {
        // Every thread runs as many iterations, and all are done past the loop's end.
        const uint64_t sent = 2 * static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads());
        const UdpReportSink::Losses losses = shared->sink->getLosses();
        report(state, shared->reader, sent, losses.skippedPaths + losses.discarded);
        delete shared;
        shared = nullptr;
    }
}

void BM_PlainSendto(benchmark::State& state) {
    Reader reader;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int size = UdpReportSink::SEND_BUFFER_SIZE;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(reader.port());
    const std::vector<uint8_t> entry = record(ReportProtocol::WEB_REQUEST_ENTRY, ENTRY_SIZE);
    const std::vector<uint8_t> exit = record(ReportProtocol::WEB_REQUEST_EXIT, EXIT_SIZE);
    const auto* to = reinterpret_cast<const sockaddr*>(&address);
    uint64_t sent = 0;
    uint64_t notSent = 0;
    for (auto _ : state) {
        if (sendto(fd, entry.data(), entry.size(), 0, to, sizeof address) < 0) ++notSent;
        if (sendto(fd, exit.data(), exit.size(), 0, to, sizeof address) < 0) ++notSent;
        sent += 2;
    }
    report(state, reader, sent, notSent);
    close(fd);
}

BENCHMARK(BM_PlainSendto)->UseRealTime();
BENCHMARK(BM_SinkRequest)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
