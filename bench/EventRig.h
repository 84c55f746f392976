// What the benchmarks of the event path share: a buffer manager with the default pool whose send
// thread drains to a connection that swallows every byte, the MethodEntry and MethodExit records
// written as the event sender writes them (record header, then the provider's payload), bounded
// waits, per-thread clocks and the repetitions every figure is reported with.
#pragma once

#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "util/Connection.h"

namespace bench {

using SteadyClock = std::chrono::steady_clock;

// The configuration's defaults.
constexpr uint32_t CHUNK_SIZE = 96;
constexpr int32_t CHUNK_COUNT = 100000;
constexpr uint32_t THRESHOLD = 80;
constexpr auto WAIT_LIMIT = std::chrono::seconds(30);
// Every figure is the median of this many runs, reported with the runs' minimum and maximum.
constexpr int REPETITIONS = 5;

inline void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(REPETITIONS)->ReportAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

inline int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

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

// One thread's own cost per operation: the thread's CPU time from start to the latest mark less
// the pauses before it, over the operations done by then. CPU time rather than wall time, so that
// the figure does not grow when other processes take the core away on a shared machine; a
// producer spinning on a ring's lock still counts. Reported with kAvgThreads, it is what one
// thread pays per operation (Google Benchmark's multi-threaded time column is the wall time over
// all threads' iterations). Marks and pauses come between operations, every MARK_EVERY of them
// (a reading of the thread's CPU time is a system call here), so that a thread waiting at the
// end for the others is not counted.
constexpr int64_t MARK_EVERY = 4096;

inline int64_t threadCpuNanos() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class ThreadClock {
public:
    void start() { started_ = threadCpuNanos(); }
    void mark() {
        markedAt_ = threadCpuNanos();
        pausedAtMark_ = paused_;
    }
    void pause() { pausedAt_ = threadCpuNanos(); }
    void resume() { paused_ += threadCpuNanos() - pausedAt_; }
    double nanosPer(int64_t operations) const {
        const int64_t spent = markedAt_ - started_ - pausedAtMark_;
        return operations > 0 ? static_cast<double>(spent) / static_cast<double>(operations) : 0;
    }

private:
    int64_t started_ = 0;
    int64_t markedAt_ = 0;
    int64_t pausedAt_ = 0;
    int64_t paused_ = 0;
    int64_t pausedAtMark_ = 0;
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
class SinkChannel : public agent::communication::EventChannel {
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

// A manager with the default pool whose send thread writes to connection.
struct ManagerRig {
    explicit ManagerRig(util::Connection* connection, int32_t chunkCount = CHUNK_COUNT)
        : channel(connection), strategy(&channel) {
        strategy.attach();
        manager.reset(new technology::shared::FixedSizeBufferManager(nullptr, &strategy, 4, THRESHOLD, CHUNK_SIZE,
                                                                     chunkCount));
        manager->startSendThread();
    }
    ~ManagerRig() {
        channel.setOpen(true);
        manager->shutdown();
    }

    uint32_t freeChunks() const { return manager->getFreeChunkCount(); }
    // Waits until at least half of the pool is free.
    bool waitForRoom() {
        return waitUntil([this] { return freeChunks() >= static_cast<uint32_t>(manager->getChunkCount() / 2); });
    }

    SinkChannel channel;
    technology::shared::NonBlockingSendStrategy strategy;
    std::unique_ptr<technology::shared::FixedSizeBufferManager> manager;
};

// A producer's pacing: every BURST events it looks at the pool, and when fewer chunks are free
// than all producers could take before its next look, it stops its clock and waits until half of
// the pool is free. The pool is therefore never exhausted while the clocks run.
constexpr int64_t BURST = 256;

inline bool poolIsLow(uint32_t free, int threads, uint32_t chunksPerEvent) {
    return free < static_cast<uint32_t>(2 * BURST * threads) * chunksPerEvent;
}

// The record header and payload as the event sender and the providers write them (a provider
// without agent traces nothing).
struct MethodEvents {
    technology::shared::event::MethodEntryEventProvider entry{nullptr};
    technology::shared::event::MethodExitEventProvider exit{nullptr};

    void writeEntry(agent::communication::EventBuffer* buffer, uint64_t sequence) {
        technology::shared::event::MethodEntryEventProvider::Arguments a;
        a.methodId = static_cast<int64_t>(0x10000 + (sequence & 0xFFF));
        a.serialNo = static_cast<int32_t>(sequence);
        a.tickCount = static_cast<int64_t>(sequence * 3);
        a.cpuTime = static_cast<int64_t>(sequence * 7);
        a.tagId = 17;
        a.tagHopCount = 2;
        buffer->putInt(a.eventType);
        entry.write(*buffer, a);
    }
    void writeExit(agent::communication::EventBuffer* buffer, uint64_t sequence) {
        technology::shared::event::MethodExitEventProvider::Arguments a;
        a.serialNo = static_cast<int32_t>(sequence);
        a.tickCount = static_cast<int64_t>(sequence * 3 + 1);
        a.cpuTime = static_cast<int64_t>(sequence * 7);
        a.tagHopCount = 3;
        buffer->putInt(a.eventType);
        exit.write(*buffer, a);
    }
};

// Header, method id, serial number, tick count, CPU time, an empty argument list, tag id,
// tag hop count and an empty attachment set.
constexpr uint32_t ENTRY_BYTES = 4 + 8 + 4 + 8 + 8 + 1 + 4 + 4 + 4;
// Header, serial number, tick count, CPU time, no result, hop count, an empty attachment set.
constexpr uint32_t EXIT_BYTES = 4 + 4 + 16 + 1 + 4 + 4;

}  // namespace bench
