// The bounded queue between the master's receive loop and its report thread: pooled report
// buffers, each holding one received datagram, in arrival order.
//
// A buffer's storage is only as large as the datagrams it held need: new buffers start empty, a
// buffer grows for a longer datagram and keeps its storage when it comes back, so a reused
// buffer is not grown again for a datagram of the same size. From the low watermark on every
// newly queued buffer is compacted to its datagram's length (and, on reaching it, every queued
// one as well) when it holds more than COMPACT_SLACK bytes beyond it, so a long queue costs about
// the sum of its datagrams. At the high watermark new datagrams are dropped and each is counted
// through the skipped-event reporter. Both warnings come at most once per 600 s. The pool keeps
// at most IDLE_MAXIMUM free buffers (each at most 65500 bytes); a burst's surplus is freed as it
// comes back, and once the queue has run empty the freed memory goes back to the system, so the
// memory held after a burst is bounded whatever the burst's size.
//
// Threads: the receive loop acquires and pushes, the report thread pops and releases; the mutex
// "ReportProtocolQueue" guards the FIFO and both pools. size() is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/AprPool.h"
#include "util/Pool.h"

namespace util {
class Condition;
class Log;
class Mutex;
}  // namespace util

namespace technology::ws {
class ReportProtocol;
}

namespace agent::wsmaster {

class SkippedEventReporter;

class ReportProtocolQueue {
public:
    using Report = technology::ws::ReportProtocol;
    // Microseconds on the wall clock; tests give their own.
    using Clock = std::function<int64_t()>;

    static constexpr uint32_t POOL_CAPACITY = 15000;
    static constexpr uint32_t POOL_MAXIMUM = 30000;
    // Free report buffers (65500 bytes each) kept for reuse; at the maximum the pool halves.
    static constexpr uint32_t IDLE_CAPACITY = 64;
    static constexpr uint32_t IDLE_MAXIMUM = 128;
    // Storage beyond its datagram that a buffer past the low watermark may keep.
    static constexpr uint32_t COMPACT_SLACK = 256;
    static constexpr int64_t MESSAGE_INTERVAL_MICROS = 600 * 1000000LL;

    // log and reporter are not owned (either may be null). Throws AprException or
    // std::bad_alloc.
    ReportProtocolQueue(util::Log* log, int32_t lowWatermark, int32_t highWatermark, SkippedEventReporter* reporter,
                        Clock clock = nullptr);
    // Deletes every queued buffer.
    virtual ~ReportProtocolQueue();
    ReportProtocolQueue(const ReportProtocolQueue&) = delete;
    ReportProtocolQueue& operator=(const ReportProtocolQueue&) = delete;

    // A buffer from the pool (or a new one without storage), its position and limit 0. Throws
    // std::bad_alloc.
    Report* acquire();
    // count buffers as acquire gives them, under one lock. Throws std::bad_alloc (none taken).
    void acquire(Report** reports, uint32_t count);
    // Position and limit 0, back to the pool (null is ignored).
    void release(Report* report);

    // Puts length bytes (at most 65500) into report for parsing: position 0, limit length. Its
    // storage is grown, in whole COMPACT_SLACK steps, only when it is shorter.
    static void load(Report* report, const uint8_t* bytes, uint32_t length);

    // Takes report over: queued, or dropped and counted at the high watermark.
    void push(Report* report);
    // push for each of count reports in order, under one lock and with one wake-up.
    void push(Report* const* reports, uint32_t count);
    // The oldest buffer, now the caller's; null when the queue stayed empty for one wait (a
    // signal or one second).
    Report* pop();
    // Lets a waiting pop return.
    void wakeUp();

    uint32_t size() const { return count_.load(std::memory_order_relaxed); }
    // Free buffers the pool holds.
    uint32_t idleCount() const;
    // Datagrams dropped at the high watermark since construction.
    uint64_t getDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Node {
        Node* next = nullptr;
        Report* report = nullptr;
    };

    void compactAll();
    // The line, unless the last one of its kind went out less than MESSAGE_INTERVAL_MICROS ago
    // (last: when; under the mutex).
    void logAtMostEveryInterval(int64_t& last, int32_t level, const char* text);
    // Freed buffers not yet given back to the system (under the mutex).
    bool unreturnedMemory_ = false;

    util::Log* log_;  // not owned
    util::AprPool pool_;
    util::Mutex* mutex_ = nullptr;
    util::Condition* condition_ = nullptr;
    util::Pool<Report> buffers_;
    util::Pool<Node> nodes_;
    Node* head_;  // sentinel
    Node* tail_;
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> dropped_{0};
    const uint32_t lowWatermark_;
    const uint32_t highWatermark_;
    int64_t lastLowMessage_ = 0;
    int64_t lastHighMessage_ = 0;
    SkippedEventReporter* reporter_;  // not owned
    Clock clock_;
};

}  // namespace agent::wsmaster
