// Cost of the event path: producers acquiring, writing and committing a MethodEntry record (as
// the event sender and its provider write it) while the buffer manager's send thread drains, the
// sustained ceiling of that drain, and the send thread's throughput to a loopback reader. Beside
// them, in the same run, the same records through
//   - a mutex-protected ring with a condition, whose consumer takes every queued record in one
//     batch and copies it into its send buffer outside the lock (the event path's design with a
//     mutex instead of the spinning ring locks),
//   - a mutex-protected std::deque with one consumer that pops record by record (the simple way),
//   - a plain memcpy of the record into a preallocated buffer (the limit).
//
// Producer figures: "nsPerEvent" is one producer's own cost per event (its CPU time over its
// events, see bench::ThreadClock), whatever the number of producers; the benchmark's time column is the wall time over
// all producers' events. Every BURST events a producer looks at the pool and, before it could run
// short, waits off the clock until half of it is free ("waits"), so the pool is never exhausted
// while the clocks run ("exhausted" counts acquires that found no chunk anyway).
//
// Drain ceiling: producers write as fast as they can for a second, with no pauses; the send
// thread is woken when a producer's lane passes half full or half of the pool is taken, so the
// events accepted per second are capped by the drain's rate, not by its 30 ms wait.
//
// Every figure is printed with the drops of its run ("dropped": events refused for want of a
// chunk or slot, plus records the manager lost); a figure measured while events were dropped is
// not comparable with one measured without.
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
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "util/SocketConnection.h"

#include "BenchRuntime.h"
#include "EventRig.h"

namespace {

using agent::communication::EventBuffer;
using bench::BURST;
using bench::CHUNK_COUNT;
using bench::ManagerRig;
using bench::NullConnection;
using bench::SteadyClock;
using bench::ThreadClock;
using bench::WAIT_LIMIT;
using bench::nowNanos;
using bench::waitUntil;
using technology::shared::FixedSizeBufferManager;
using technology::shared::NonBlockingSendStrategy;

constexpr uint32_t SEND_BUFFER_SIZE = FixedSizeBufferManager::SEND_BUFFER_SIZE;
constexpr int32_t METHOD_ENTRY = 1;
constexpr uint32_t RECORD_BYTES = bench::ENTRY_BYTES;
// Records per throughput iteration (45 MB).
constexpr uint32_t BATCH = 1000000;
// How long a drain-ceiling run lasts.
constexpr auto CEILING_WINDOW = std::chrono::seconds(1);

// The same record the provider writes, encoded into plain memory with its length stamped.
struct Record {
    uint8_t bytes[RECORD_BYTES];
};

inline uint8_t* storeBig(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return at + width;
}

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

// A producer's loop with the pacing described at the top: look() is called before every event;
// every BURST events, when free() says the queue could run short, it waits off the clock for
// room(); every MARK_EVERY events it marks the thread's clock. False when the wait failed.
template <typename Free, typename Room>
class Pacer {
public:
    Pacer(benchmark::State& state, Free free, Room room) : state_(state), free_(free), room_(room) {}
    bool look() {
        if (events_ == 0) clock_.start();
        if (events_++ % BURST != 0) return true;
        if ((events_ - 1) % bench::MARK_EVERY == 0) {
            marked_ = events_ - 1;
            clock_.mark();
        }
        if (!bench::poolIsLow(free_(), state_.threads(), 1)) return true;
        state_.PauseTiming();
        clock_.pause();
        ++waits_;
        const bool ok = room_();
        clock_.resume();
        state_.ResumeTiming();
        return ok;
    }
    // dropped: the events of this thread's run that were lost beyond the exhausted ones (summed
    // over the threads, like exhausted).
    void report(int64_t exhausted, uint64_t dropped = 0) {
        state_.counters["nsPerEvent"] =
            benchmark::Counter(clock_.nanosPer(marked_), benchmark::Counter::kAvgThreads);
        state_.counters["waits"] = benchmark::Counter(static_cast<double>(waits_));
        state_.counters["exhausted"] = benchmark::Counter(static_cast<double>(exhausted));
        state_.counters["dropped"] = benchmark::Counter(static_cast<double>(exhausted) + static_cast<double>(dropped));
        state_.SetItemsProcessed(state_.iterations());
        state_.SetBytesProcessed(state_.iterations() * RECORD_BYTES);
    }

private:
    benchmark::State& state_;
    Free free_;
    Room room_;
    ThreadClock clock_;
    int64_t events_ = 0;
    int64_t marked_ = 0;
    int64_t waits_ = 0;
};

template <typename Free, typename Room>
Pacer<Free, Room> makePacer(benchmark::State& state, Free free, Room room) {
    return Pacer<Free, Room>(state, free, room);
}

// ---- the buffer manager ----------------------------------------------------------------------

NullConnection* nullConnection = nullptr;
ManagerRig* producerRig = nullptr;

void BM_Producer_BufferManager(benchmark::State& state) {
    if (state.thread_index() == 0) {
        nullConnection = new NullConnection();
        producerRig = new ManagerRig(nullConnection);
    }
    // Thread 0's rig is there once the threads pass the loop's start.
    ManagerRig* rig = nullptr;
    FixedSizeBufferManager* manager = nullptr;
    bench::MethodEvents events;
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t exhausted = 0;
    auto pacer = makePacer(
        state, [&rig] { return rig->freeChunks(); }, [&rig] { return rig->waitForRoom(); });
    for (auto _ : state) {
        if (rig == nullptr) {
            rig = producerRig;
            manager = rig->manager.get();
        }
        if (!pacer.look()) {
            state.SkipWithError("the send thread does not drain");
            break;
        }
        EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
        if (buffer == nullptr) {
            ++exhausted;
            continue;
        }
        events.writeEntry(buffer, sequence++);
        manager->commit(buffer);
    }
    pacer.report(exhausted, state.thread_index() == 0 ? manager->getDroppedRecordCount() : 0);
    if (state.thread_index() == 0) {
        delete producerRig;
        delete nullConnection;
        producerRig = nullptr;
        nullConnection = nullptr;
    }
}

// The same producer with the drain running only while the producer's clock is stopped: the cost
// of an event when no consumer touches the rings and chunks at the same time.
void BM_Producer_BufferManager_ConsumerPaused(benchmark::State& state) {
    NullConnection connection;
    bench::SinkChannel channel(&connection);
    NonBlockingSendStrategy strategy(&channel);
    strategy.attach();
    FixedSizeBufferManager manager(nullptr, &strategy, 4, bench::THRESHOLD, bench::CHUNK_SIZE, CHUNK_COUNT);
    bench::MethodEvents events;
    uint64_t sequence = 0;
    int64_t exhausted = 0;
    auto pacer = makePacer(
        state, [&manager] { return manager.getFreeChunkCount(); },
        [&manager] {
            manager.flushAll(10000000);
            return manager.getQueuedCount() == 0;
        });
    for (auto _ : state) {
        if (!pacer.look()) {
            state.SkipWithError("the flush freed nothing");
            break;
        }
        EventBuffer* buffer = manager.acquire(METHOD_ENTRY);
        if (buffer == nullptr) {
            ++exhausted;
            continue;
        }
        events.writeEntry(buffer, sequence++);
        manager.commit(buffer);
    }
    pacer.report(exhausted, manager.getDroppedRecordCount());
}

// Producers write as fast as they can for CEILING_WINDOW; "acceptedPerSecond" is the events all
// producers committed per second, "exhaustedShare" the part of the attempts that found no chunk.
void BM_DrainCeiling_BufferManager(benchmark::State& state) {
    if (state.thread_index() == 0) {
        nullConnection = new NullConnection();
        producerRig = new ManagerRig(nullConnection);
    }
    bench::MethodEvents events;
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t accepted = 0;
    int64_t exhausted = 0;
    double seconds = 0;
    for (auto _ : state) {
        FixedSizeBufferManager* manager = producerRig->manager.get();
        const auto start = SteadyClock::now();
        const auto end = start + CEILING_WINDOW;
        for (uint32_t i = 0;; ++i) {
            if (i % BURST == 0 && SteadyClock::now() >= end) break;
            EventBuffer* buffer = manager->acquire(METHOD_ENTRY);
            if (buffer == nullptr) {
                ++exhausted;
                continue;
            }
            events.writeEntry(buffer, sequence++);
            manager->commit(buffer);
            ++accepted;
        }
        seconds += bench::secondsSince(start);
    }
    state.counters["acceptedPerSecond"] = benchmark::Counter(seconds > 0 ? static_cast<double>(accepted) / seconds : 0);
    state.counters["exhaustedShare"] = benchmark::Counter(
        accepted + exhausted > 0 ? static_cast<double>(exhausted) / static_cast<double>(accepted + exhausted) : 0,
        benchmark::Counter::kAvgThreads);
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(exhausted) +
        (state.thread_index() == 0 ? static_cast<double>(producerRig->manager->getDroppedRecordCount()) : 0));
    if (state.thread_index() == 0) {
        delete producerRig;
        delete nullConnection;
        producerRig = nullptr;
        nullConnection = nullptr;
    }
}

// ---- the mutex-protected ring with a condition -------------------------------------------------

// Producers copy their record into the next slot under the mutex and wake the consumer when it
// waits; the consumer takes every queued record at once, copies the batch into its send buffer
// outside the mutex (the producers do not pass the slots it has not released), hands full buffers
// to the sink, then releases the batch's slots. Bounded at the manager's chunk count.
class MutexRing {
public:
    MutexRing(Sink* sink, uint32_t capacity)
        : sink_(sink), slots_(capacity), buffer_(SEND_BUFFER_SIZE) {
        consumer_ = std::thread([this] { consume(); });
    }
    ~MutexRing() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        consumer_.join();
    }

    // False when the ring is full.
    bool push(const Record& record) {
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (count_ == slots_.size()) return false;
            slots_[head_] = record;
            head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
            ++count_;
            wake = waiting_;
        }
        if (wake) wake_.notify_one();
        return true;
    }
    uint32_t freeSlots() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<uint32_t>(slots_.size() - count_);
    }
    bool waitForRoom() {
        return waitUntil([this] { return freeSlots() >= slots_.size() / 2; });
    }

private:
    void consume() {
        uint32_t used = 0;
        for (;;) {
            size_t first;
            size_t n;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                waiting_ = true;
                wake_.wait(lock, [this] { return count_ > 0 || stop_; });
                waiting_ = false;
                if (count_ == 0) return;
                first = tail_;
                n = count_;
            }
            for (size_t i = 0, at = first; i < n; ++i, at = at + 1 == slots_.size() ? 0 : at + 1) {
                if (SEND_BUFFER_SIZE - used < RECORD_BYTES) {
                    sink_->send(buffer_.data(), used);
                    used = 0;
                }
                std::memcpy(buffer_.data() + used, slots_[at].bytes, RECORD_BYTES);
                used += RECORD_BYTES;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            tail_ = (first + n) % slots_.size();
            count_ -= n;
        }
    }

    Sink* sink_;
    std::vector<Record> slots_;
    std::vector<uint8_t> buffer_;  // consumer only
    std::mutex mutex_;
    std::condition_variable wake_;
    size_t head_ = 0;
    size_t tail_ = 0;
    size_t count_ = 0;
    bool waiting_ = false;
    bool stop_ = false;
    std::thread consumer_;
};

// ---- the mutex-protected deque ---------------------------------------------------------------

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
    uint32_t freeSlots() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<uint32_t>(capacity_ - queue_.size());
    }
    bool waitForRoom() {
        return waitUntil([this] { return freeSlots() >= capacity_ / 2; });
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

// A baseline producer: the record encoded into plain memory and pushed, paced as the manager's
// producers are. Thread 0 makes the queue (Queue(sink, capacity)) and removes it.
template <typename Queue>
void produceInto(benchmark::State& state) {
    static NullSink* sink = nullptr;
    static Queue* shared = nullptr;
    if (state.thread_index() == 0) {
        sink = new NullSink();
        shared = new Queue(sink, CHUNK_COUNT);
    }
    Queue* queue = nullptr;  // thread 0's, once the threads pass the loop's start
    uint64_t sequence = static_cast<uint64_t>(state.thread_index()) << 40;
    int64_t exhausted = 0;
    Record record;
    auto pacer = makePacer(
        state, [&queue] { return queue->freeSlots(); }, [&queue] { return queue->waitForRoom(); });
    for (auto _ : state) {
        if (queue == nullptr) queue = shared;
        if (!pacer.look()) {
            state.SkipWithError("the consumer does not drain");
            break;
        }
        encodeMethodEntry(record, sequence++);
        if (!queue->push(record)) ++exhausted;
    }
    pacer.report(exhausted);
    if (state.thread_index() == 0) {
        delete shared;
        delete sink;
        shared = nullptr;
        sink = nullptr;
    }
}

void BM_Producer_MutexRing(benchmark::State& state) { produceInto<MutexRing>(state); }

void BM_Producer_MutexQueue(benchmark::State& state) { produceInto<MutexQueue>(state); }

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

BENCHMARK(BM_Producer_BufferManager)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_Producer_MutexRing)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_Producer_MutexQueue)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_Producer_BufferManager_ConsumerPaused)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_Producer_Memcpy)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_DrainCeiling_BufferManager)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(bench::repeated);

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
        bench::MethodEvents events;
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
                events.writeEntry(buffer, sequence++);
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
