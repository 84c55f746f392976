// Cost of the event path: producers acquiring, writing and committing a MethodEntry-sized record
// while the buffer manager's send thread drains, and the send thread's throughput to a loopback
// reader. Each is measured beside two baselines: a mutex-protected std::deque of the same records
// with one consumer thread (the simple way), and a plain memcpy of the same bytes into a
// preallocated buffer (the limit).
//
// Producer benchmarks report the time per event over all threads (wall time / events): with n
// threads one producer pays n times the reported figure. When the pool (or the bounded deque) is
// full, the producer stops its clock and waits until half of it is free again, so the figures
// are the cost of an event that finds room; "waits" counts those pauses.
#include <apr_general.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "util/Connection.h"
#include "util/SocketConnection.h"

#include "BenchRuntime.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventChannel;
using technology::shared::FixedSizeBufferManager;
using technology::shared::NonBlockingSendStrategy;
using SteadyClock = std::chrono::steady_clock;

// The configuration's defaults.
constexpr uint32_t CHUNK_SIZE = 96;
constexpr int32_t CHUNK_COUNT = 100000;
constexpr uint32_t THRESHOLD = 80;
constexpr uint32_t SEND_BUFFER_SIZE = FixedSizeBufferManager::SEND_BUFFER_SIZE;
constexpr int32_t METHOD_ENTRY = 1;
// Header, method id, serial number, tick count, CPU time, an empty argument list, tag id,
// tag hop count and an empty attachment set.
constexpr uint32_t RECORD_BYTES = 4 + 8 + 4 + 8 + 8 + 1 + 4 + 4 + 4;
// Records per throughput iteration (45 MB).
constexpr uint32_t BATCH = 1000000;
constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A MethodEntry as its provider writes it.
inline void writeMethodEntry(EventBuffer* buffer, uint64_t sequence) {
    buffer->putInt(METHOD_ENTRY);
    buffer->putLong(static_cast<int64_t>(0x10000 + (sequence & 0xFFF)));
    buffer->putInt(static_cast<int32_t>(sequence));
    buffer->putLong(static_cast<int64_t>(sequence * 3));
    buffer->putLong(static_cast<int64_t>(sequence * 7));
    buffer->putUnsignedVarInt(0);
    buffer->putInt(17);
    buffer->putInt(2);
    buffer->putInt(0);
}

inline uint8_t* storeBig(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return at + width;
}

// The same record encoded into plain memory, length stamped.
struct Record {
    uint8_t bytes[RECORD_BYTES];
};

inline void encodeMethodEntry(Record& record, uint64_t sequence) {
    uint8_t* at = record.bytes;
    at = storeBig(at, (uint64_t{RECORD_BYTES} << 8) | METHOD_ENTRY, 4);
    at = storeBig(at, 0x10000 + (sequence & 0xFFF), 8);
    at = storeBig(at, static_cast<uint32_t>(sequence), 4);
    at = storeBig(at, sequence * 3, 8);
    at = storeBig(at, sequence * 7, 8);
    *at++ = 0;
    at = storeBig(at, 17, 4);
    at = storeBig(at, 2, 4);
    storeBig(at, 0, 4);
}

// Where a consumer's full buffers go.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void send(const uint8_t* bytes, uint32_t n) = 0;
};

// Counts and forgets.
class NullSink : public Sink {
public:
    void send(const uint8_t*, uint32_t n) override { bytes_.fetch_add(n, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> bytes_{0};
};

// A connection that swallows every byte.
class NullConnection : public util::Connection {
public:
    NullConnection() : util::Connection(nullptr, 1024) {}
    apr_status_t sendTo(const char*, apr_size_t* n) override { return count(n); }
    apr_status_t receiveFrom(char*, apr_size_t* n) override {
        *n = 0;
        return APR_EOF;
    }
    bool isConnected() override { return true; }
    apr_status_t sendExactOnce(const char*, apr_size_t* n) override { return count(n); }
    void receiveExact(char*, apr_size_t, bool) override {
        throwError(SOCKET_NOT_AVAILABLE, "NullConnection::receiveExact", false);
    }

private:
    apr_status_t count(apr_size_t* n) {
        bytes_.fetch_add(*n, std::memory_order_relaxed);
        return APR_SUCCESS;
    }
    std::atomic<uint64_t> bytes_{0};
};

// An event channel that is ready while its connection is and its gate is open. While the gate is
// closed, ensureConnected holds the send thread (at most the wait limit), so that records can be
// queued before it sends.
class SinkChannel : public EventChannel {
public:
    explicit SinkChannel(util::Connection* connection) : connection_(connection) {}
    bool isReady() override { return open_.load() && connection_->isConnected(); }
    void ensureConnected() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, WAIT_LIMIT, [this] { return open_.load(); });
    }
    void setOpen(bool open) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_.store(open);
        }
        changed_.notify_all();
    }
    // Waits until the send thread has entered ensureConnected since the gate closed.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t before = held_;
        return changed_.wait_for(lock, WAIT_LIMIT, [this, before] { return held_ != before; });
    }
    void logOff(bool, bool) override {}
    void lock() override {}
    void unlock() override {}
    util::Connection* getConnection() override { return connection_; }

private:
    util::Connection* connection_;
    std::atomic<bool> open_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t held_ = 0;
};

// A loopback listener whose thread accepts one connection and reads and counts everything. The
// benchmark arms it with the byte count a batch ends at; it notes when the batch's first bytes
// and its last byte arrived. Every wait is bounded.
class LoopbackReader {
public:
    LoopbackReader() {
        check(apr_pool_create(&pool_, nullptr), "apr_pool_create");
        apr_sockaddr_t* address = nullptr;
        check(apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, 0, 0, pool_), "apr_sockaddr_info_get");
        check(apr_socket_create(&listener_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_), "apr_socket_create");
        apr_socket_opt_set(listener_, APR_SO_REUSEADDR, 1);
        check(apr_socket_bind(listener_, address), "apr_socket_bind");
        check(apr_socket_listen(listener_, 1), "apr_socket_listen");
        apr_sockaddr_t* local = nullptr;
        check(apr_socket_addr_get(&local, APR_LOCAL, listener_), "apr_socket_addr_get");
        port_ = local->port;
        apr_socket_timeout_set(listener_, 10 * APR_USEC_PER_SEC);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackReader() {
        stop_.store(true);
        thread_.join();
        apr_socket_close(listener_);
        apr_pool_destroy(pool_);
    }
    LoopbackReader(const LoopbackReader&) = delete;
    LoopbackReader& operator=(const LoopbackReader&) = delete;

    uint16_t port() const { return port_; }
    uint64_t total() const { return total_.load(); }

    // The next batch ends when target bytes have arrived in total.
    void arm(uint64_t target) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            target_ = target;
            done_ = false;
            firstAt_ = 0;
            doneAt_ = 0;
        }
        armed_.store(true);
    }
    // Seconds from the batch's first bytes to its last; negative when it did not complete in time.
    double waitForBatch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, WAIT_LIMIT, [this] { return done_; })) return -1;
        return static_cast<double>(doneAt_ - firstAt_) / 1e9;
    }

private:
    static void check(apr_status_t status, const char* what) {
        if (status != APR_SUCCESS) throw std::runtime_error(std::string(what) + " failed");
    }

    void run() {
        apr_socket_t* peer = nullptr;
        apr_pool_t* peerPool = nullptr;
        if (apr_pool_create(&peerPool, nullptr) != APR_SUCCESS) return;
        // The listener does not block (it has a time-out), so accepting is polled.
        const auto limit = SteadyClock::now() + std::chrono::seconds(10);
        apr_status_t accepted = APR_EAGAIN;
        while (!stop_.load() && SteadyClock::now() < limit) {
            accepted = apr_socket_accept(&peer, listener_, peerPool);
            if (!APR_STATUS_IS_EAGAIN(accepted)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (accepted == APR_SUCCESS) {
            apr_socket_timeout_set(peer, 100000);
            std::vector<char> buffer(256 * 1024);
            while (!stop_.load()) {
                apr_size_t n = buffer.size();
                const apr_status_t status = apr_socket_recv(peer, buffer.data(), &n);
                if (n > 0) received(n);
                if (status == APR_SUCCESS || APR_STATUS_IS_TIMEUP(status) || APR_STATUS_IS_EAGAIN(status)) continue;
                break;
            }
            apr_socket_close(peer);
        }
        apr_pool_destroy(peerPool);
    }

    void received(apr_size_t n) {
        const uint64_t total = total_.fetch_add(n) + n;
        const bool first = armed_.exchange(false);
        std::lock_guard<std::mutex> guard(mutex_);
        if (first) firstAt_ = nowNanos();
        if (!done_ && target_ != 0 && total >= target_) {
            doneAt_ = nowNanos();
            done_ = true;
            changed_.notify_all();
        }
    }

    apr_pool_t* pool_ = nullptr;
    apr_socket_t* listener_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> total_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t target_ = 0;
    bool done_ = false;
    int64_t firstAt_ = 0;
    int64_t doneAt_ = 0;
    std::thread thread_;
};

// A plain socket connection to the reader, with the send-buffer size the strategy sets.
std::unique_ptr<util::SocketConnection> connectTo(const LoopbackReader& reader) {
    std::unique_ptr<util::SocketConnection> connection(
        new util::SocketConnection(nullptr, "127.0.0.1", reader.port(), 10000000, 5000000, 1024));
    connection->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
    connection->setSocketOption(APR_SO_SNDBUF, NonBlockingSendStrategy::SEND_BUFFER_BYTES);
    return connection;
}

class SocketSink : public Sink {
public:
    explicit SocketSink(util::Connection* connection) : connection_(connection) {}
    void send(const uint8_t* bytes, uint32_t n) override { connection_->sendExact(bytes, n); }

private:
    util::Connection* connection_;
};

// Waits (bounded) until ready() holds; false after the wait limit.
template <typename Ready>
bool waitUntil(Ready ready) {
    const auto limit = SteadyClock::now() + WAIT_LIMIT;
    while (!ready()) {
        if (SteadyClock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// ---- the buffer manager ----------------------------------------------------------------------

// A manager with the default pool whose send thread writes to connection.
struct ManagerRig {
    explicit ManagerRig(util::Connection* connection, int32_t chunkCount = CHUNK_COUNT)
        : channel(connection), strategy(&channel) {
        strategy.attach();
        manager.reset(new FixedSizeBufferManager(nullptr, &strategy, 4, THRESHOLD, CHUNK_SIZE, chunkCount));
        manager->startSendThread();
    }
    ~ManagerRig() {
        channel.setOpen(true);
        manager->shutdown();
    }

    bool waitForRoom() {
        return waitUntil([this] {
            return manager->getFreeChunkCount() >= static_cast<uint32_t>(manager->getChunkCount() / 2);
        });
    }

    SinkChannel channel;
    NonBlockingSendStrategy strategy;
    std::unique_ptr<FixedSizeBufferManager> manager;
};

NullConnection* nullConnection = nullptr;
ManagerRig* producerRig = nullptr;

void BM_Producer_BufferManager(benchmark::State& state) {
    if (state.thread_index() == 0) {
        nullConnection = new NullConnection();
        producerRig = new ManagerRig(nullConnection);
    }
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t waits = 0;
    for (auto _ : state) {
        FixedSizeBufferManager* manager = producerRig->manager.get();
        EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
        while (buffer == nullptr) {
            state.PauseTiming();
            ++waits;
            const bool room = producerRig->waitForRoom();
            state.ResumeTiming();
            if (!room) {
                state.SkipWithError("the send thread does not drain");
                break;
            }
            buffer = manager->acquire(METHOD_ENTRY);
        }
        if (buffer == nullptr) break;
        writeMethodEntry(buffer, sequence++);
        manager->commit(buffer);
    }
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * RECORD_BYTES);
    if (state.thread_index() == 0) {
        state.counters["dropped"] =
            benchmark::Counter(static_cast<double>(producerRig->manager->getDroppedRecordCount()));
        delete producerRig;
        delete nullConnection;
        producerRig = nullptr;
        nullConnection = nullptr;
    }
}

// The same producer with the drain running only while the producer's clock is stopped: the cost
// of an event when no consumer touches the rings and chunks at the same time (as between the send
// thread's passes).
void BM_Producer_BufferManager_ConsumerPaused(benchmark::State& state) {
    NullConnection connection;
    SinkChannel channel(&connection);
    NonBlockingSendStrategy strategy(&channel);
    strategy.attach();
    FixedSizeBufferManager manager(nullptr, &strategy, 4, THRESHOLD, CHUNK_SIZE, CHUNK_COUNT);
    uint64_t sequence = 0;
    int64_t waits = 0;
    for (auto _ : state) {
        EventBuffer* buffer = manager.acquire(METHOD_ENTRY);
        if (buffer == nullptr) {
            state.PauseTiming();
            ++waits;
            manager.flushAll(10000000);
            state.ResumeTiming();
            buffer = manager.acquire(METHOD_ENTRY);
            if (buffer == nullptr) {
                state.SkipWithError("the flush freed nothing");
                break;
            }
        }
        writeMethodEntry(buffer, sequence++);
        manager.commit(buffer);
    }
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * RECORD_BYTES);
}

// ---- the mutex queue -------------------------------------------------------------------------

// Producers push under the mutex and notify; one consumer pops record by record, copies into a
// send buffer of the manager's size and hands it to the sink when full or when asked to flush.
// Bounded at the manager's chunk count.
class MutexQueue {
public:
    MutexQueue(Sink* sink, size_t capacity) : sink_(sink), capacity_(capacity), buffer_(SEND_BUFFER_SIZE) {
        consumer_ = std::thread([this] { consume(); });
    }
    ~MutexQueue() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        consumer_.join();
    }

    // False when the queue is full.
    bool push(const Record& record) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.size() >= capacity_) return false;
            queue_.push_back(record);
        }
        wake_.notify_one();
        return true;
    }
    bool waitForRoom() {
        return waitUntil([this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return queue_.size() < capacity_ / 2;
        });
    }
    // While closed, the consumer leaves the queue alone.
    void setOpen(bool open) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = open;
        }
        wake_.notify_all();
    }
    // Sends what is buffered once the queue is empty.
    bool flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        flushRequested_ = true;
        wake_.notify_all();
        return flushed_.wait_for(lock, WAIT_LIMIT, [this] { return !flushRequested_; });
    }

private:
    void consume() {
        uint32_t used = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return (open_ && !queue_.empty()) || flushRequested_ || stop_; });
            if (open_ && !queue_.empty()) {
                const Record record = queue_.front();
                queue_.pop_front();
                lock.unlock();
                if (SEND_BUFFER_SIZE - used < RECORD_BYTES) {
                    sink_->send(buffer_.data(), used);
                    used = 0;
                }
                std::memcpy(buffer_.data() + used, record.bytes, RECORD_BYTES);
                used += RECORD_BYTES;
                continue;
            }
            if (flushRequested_) {
                lock.unlock();
                if (used > 0) sink_->send(buffer_.data(), used);
                used = 0;
                lock.lock();
                flushRequested_ = false;
                flushed_.notify_all();
                continue;
            }
            if (stop_) return;
        }
    }

    Sink* sink_;
    const size_t capacity_;
    std::vector<uint8_t> buffer_;  // consumer only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<Record> queue_;
    bool flushRequested_ = false;
    bool open_ = true;
    bool stop_ = false;
    std::thread consumer_;
};

NullSink* nullSink = nullptr;
MutexQueue* producerQueue = nullptr;

void BM_Producer_MutexQueue(benchmark::State& state) {
    if (state.thread_index() == 0) {
        nullSink = new NullSink();
        producerQueue = new MutexQueue(nullSink, CHUNK_COUNT);
    }
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t waits = 0;
    Record record;
    for (auto _ : state) {
        encodeMethodEntry(record, sequence++);
        bool pushed = producerQueue->push(record);
        while (!pushed) {
            state.PauseTiming();
            ++waits;
            const bool room = producerQueue->waitForRoom();
            state.ResumeTiming();
            if (!room) {
                state.SkipWithError("the consumer does not drain");
                break;
            }
            pushed = producerQueue->push(record);
        }
        if (!pushed) break;
    }
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * RECORD_BYTES);
    if (state.thread_index() == 0) {
        delete producerQueue;
        delete nullSink;
        producerQueue = nullptr;
        nullSink = nullptr;
    }
}

// ---- memcpy ----------------------------------------------------------------------------------

void BM_Producer_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> target(SEND_BUFFER_SIZE);
    Record record;
    encodeMethodEntry(record, static_cast<uint64_t>(state.thread_index()));
    uint32_t used = 0;
    for (auto _ : state) {
        if (SEND_BUFFER_SIZE - used < RECORD_BYTES) used = 0;
        std::memcpy(target.data() + used, record.bytes, RECORD_BYTES);
        benchmark::DoNotOptimize(target.data() + used);
        benchmark::ClobberMemory();
        used += RECORD_BYTES;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * RECORD_BYTES);
}

BENCHMARK(BM_Producer_BufferManager)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Producer_MutexQueue)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Producer_BufferManager_ConsumerPaused)->UseRealTime();
BENCHMARK(BM_Producer_Memcpy)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// ---- throughput to a loopback reader ---------------------------------------------------------
//
// One iteration queues BATCH records while the consumer is held, then lets it go: the time is
// from the batch's first bytes at the reader to its last, so it is the consumer's rate (drain,
// copy, socket write) and not the producers'.

constexpr int32_t THROUGHPUT_CHUNKS = static_cast<int32_t>(BATCH);

void setThroughputCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BATCH) * RECORD_BYTES);
}

void BM_Throughput_BufferManager(benchmark::State& state) {
    try {
        LoopbackReader reader;
        std::unique_ptr<util::SocketConnection> connection = connectTo(reader);
        ManagerRig rig(connection.get(), THROUGHPUT_CHUNKS);
        FixedSizeBufferManager* manager = rig.manager.get();
        uint64_t sequence = 0;
        for (auto _ : state) {
            rig.channel.setOpen(false);
            if (!rig.channel.waitUntilHeld()) {
                state.SkipWithError("the send thread did not come to the channel");
                break;
            }
            for (uint32_t i = 0; i < BATCH; ++i) {
                EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
                if (buffer == nullptr) break;
                writeMethodEntry(buffer, sequence++);
                manager->commit(buffer);
            }
            if (manager->getQueuedCount() != BATCH) {
                state.SkipWithError("the pool does not hold a batch");
                break;
            }
            reader.arm(reader.total() + uint64_t{BATCH} * RECORD_BYTES);
            rig.channel.setOpen(true);
            // The send thread drains; the flush only writes its last, partly filled buffer.
            if (!waitUntil([manager] { return manager->getQueuedCount() == 0; })) {
                state.SkipWithError("the send thread does not drain");
                break;
            }
            manager->flushAll(30000000);
            const double seconds = reader.waitForBatch();
            if (seconds < 0) {
                state.SkipWithError("the batch did not arrive");
                break;
            }
            state.SetIterationTime(seconds);
        }
        setThroughputCounters(state);
        state.counters["dropped"] = benchmark::Counter(static_cast<double>(manager->getDroppedRecordCount()));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_Throughput_MutexQueue(benchmark::State& state) {
    try {
        LoopbackReader reader;
        std::unique_ptr<util::SocketConnection> connection = connectTo(reader);
        SocketSink sink(connection.get());
        MutexQueue queue(&sink, BATCH);
        uint64_t sequence = 0;
        Record record;
        for (auto _ : state) {
            queue.setOpen(false);
            for (uint32_t i = 0; i < BATCH; ++i) {
                encodeMethodEntry(record, sequence++);
                queue.push(record);
            }
            reader.arm(reader.total() + uint64_t{BATCH} * RECORD_BYTES);
            queue.setOpen(true);
            const double seconds = queue.flush() ? reader.waitForBatch() : -1;
            if (seconds < 0) {
                state.SkipWithError("the batch did not arrive");
                break;
            }
            state.SetIterationTime(seconds);
        }
        setThroughputCounters(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_Throughput_Memcpy(benchmark::State& state) {
    try {
        LoopbackReader reader;
        std::unique_ptr<util::SocketConnection> connection = connectTo(reader);
        std::vector<uint8_t> buffer(SEND_BUFFER_SIZE);
        Record record;
        encodeMethodEntry(record, 0);
        for (auto _ : state) {
            reader.arm(reader.total() + uint64_t{BATCH} * RECORD_BYTES);
            uint32_t used = 0;
            for (uint32_t i = 0; i < BATCH; ++i) {
                if (SEND_BUFFER_SIZE - used < RECORD_BYTES) {
                    connection->sendExact(buffer.data(), used);
                    used = 0;
                }
                std::memcpy(buffer.data() + used, record.bytes, RECORD_BYTES);
                used += RECORD_BYTES;
            }
            connection->sendExact(buffer.data(), used);
            const double seconds = reader.waitForBatch();
            if (seconds < 0) {
                state.SkipWithError("the batch did not arrive");
                break;
            }
            state.SetIterationTime(seconds);
        }
        setThroughputCounters(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_Throughput_BufferManager)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_MutexQueue)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_Memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
