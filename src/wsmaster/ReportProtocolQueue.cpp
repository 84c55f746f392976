/*
 * Implements the queue as a singly linked list behind a sentinel node: push links at the tail, pop
 * moves the sentinel one node on. A buffer goes round in a circle: acquire takes it from the pool,
 * load fills it, push hands it over, pop gives it to the consumer and release returns it. Whoever
 * got the pointer last owns the buffer; a push that cannot queue it returns it to the pool itself.
 * Calls to the reporter and the return of heap memory run outside the mutex, so they do not hold
 * up the other thread.
 */
#include "wsmaster/ReportProtocolQueue.h"

#include <apr_time.h>

#include <cstring>

#include "platform/HeapMemory.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "wsmaster/SubAgentRegistry.h"

namespace agent::wsmaster {

namespace {

using Report = technology::ws::ReportProtocol;

// A negative setting becomes 0, since a plain cast would turn -1 into 4294967295, which is no
// limit at all. A high watermark of 0 drops every report.
uint32_t watermark(int32_t value) { return value < 0 ? 0u : static_cast<uint32_t>(value); }

Report* newReport(util::Log* log) { return new Report(log, uint32_t{0}); }

// Queued reports may be trimmed only under the mutex, while no consumer holds them. With a limit
// of 700, storage of 1024 is trimmed (324 spare) and storage of 768 is kept (68 spare).
void compact(Report* report) {
    auto& buffer = report->getBuffer();
    if (buffer.storageSize() - buffer.limit() > ReportProtocolQueue::COMPACT_SLACK) buffer.trimToLimit();
}

}  // namespace

ReportProtocolQueue::ReportProtocolQueue(util::Log* log, int32_t lowWatermark, int32_t highWatermark,
                                         SkippedEventReporter* reporter, Clock clock)
    : log_(log),
      pool_(static_cast<apr_pool_t*>(nullptr), "ReportProtocolQueue"),
      buffers_(IDLE_CAPACITY, IDLE_MAXIMUM, [log] { return newReport(log); }),
      nodes_(POOL_CAPACITY, POOL_MAXIMUM),
      head_(new Node()),
      tail_(head_),
      lowWatermark_(watermark(lowWatermark)),
      highWatermark_(watermark(highWatermark)),
      reporter_(reporter),
      clock_(clock ? std::move(clock) : [] { return static_cast<int64_t>(apr_time_now()); }) {
    try {
        mutex_ = new util::Mutex(pool_, "ReportProtocolQueue");
        condition_ = new util::Condition(pool_);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the raw pointers are freed
        // here. condition_ is created last and needs no delete; mutex_ is still null if its own
        // creation failed.
        delete mutex_;
        delete head_;
        throw;
    }
}

ReportProtocolQueue::~ReportProtocolQueue() {
    Node* node = head_;
    // Starts at the sentinel, whose report is null, so deleting it does nothing.
    while (node != nullptr) {
        Node* next = node->next;
        delete node->report;
        delete node;
        node = next;
    }
    // Both were created from pool_, which as a member is destroyed only after this body.
    delete condition_;
    delete mutex_;
}

Report* ReportProtocolQueue::acquire() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return buffers_.acquire();
}

void ReportProtocolQueue::acquire(Report** reports, uint32_t count) {
    util::AutoLock<util::Mutex> guard(mutex_);
    uint32_t taken = 0;
    try {
        for (; taken < count; ++taken) reports[taken] = buffers_.acquire();
    } catch (...) {
        while (taken > 0) buffers_.release(reports[--taken]);
        throw;
    }
}

void ReportProtocolQueue::release(Report* report) {
    if (report == nullptr) return;
    // Done before locking, as the buffer still belongs to the caller alone.
    report->resetAfterParse();
    bool giveBack = false;
    {
        util::AutoLock<util::Mutex> guard(mutex_);
        const uint32_t held = buffers_.size();
        buffers_.release(report);
        // A pool that is smaller after taking a buffer back has freed some of its stock. The flag
        // remembers this until a release finds the queue empty.
        if (buffers_.size() < held) unreturnedMemory_ = true;
        giveBack = unreturnedMemory_ && count_.load(std::memory_order_relaxed) == 0;
        // Cleared under the mutex, so one release makes the costly call for all buffers freed so
        // far.
        if (giveBack) unreturnedMemory_ = false;
    }
    // The pool freed the buffers a burst left beyond what it keeps: without this the C library
    // would keep their memory, and the master's resident memory would stay at the burst's peak.
    // Done once the backlog is gone, not for every buffer freed while it drains.
    if (giveBack) platform::returnFreeHeapMemory();
}

uint32_t ReportProtocolQueue::idleCount() const {
    util::AutoLock<util::Mutex> guard(mutex_);
    return buffers_.size();
}

void ReportProtocolQueue::load(Report* report, const uint8_t* bytes, uint32_t length) {
    if (length > Report::CAPACITY) length = Report::CAPACITY;
    auto& buffer = report->getBuffer();
    buffer.setPosition(0);
    if (buffer.storageSize() < length) {
        // Rounds up to whole steps, so slightly longer datagrams later fit without growing again:
        // 300 gives 555 / 256 = 2 steps, that is 512. Near the maximum the rounded value can pass
        // CAPACITY, hence the cap below.
        const uint32_t stepped = (length + COMPACT_SLACK - 1) / COMPACT_SLACK * COMPACT_SLACK;
        buffer.setLimit(stepped < Report::CAPACITY ? stepped : Report::CAPACITY);
    }
    buffer.setLimit(length);
    // The check keeps a null bytes pointer with length 0 away from memcpy, which does not allow
    // null even for zero bytes.
    if (length > 0) std::memcpy(report->getStorage(), bytes, length);
}

// The caller must hold the mutex. Popped reports are out of reach, since the sentinel's node is
// skipped.
void ReportProtocolQueue::compactAll() {
    for (Node* node = head_->next; node != nullptr; node = node->next) compact(node->report);
}

void ReportProtocolQueue::push(Report* report) { push(&report, 1); }

void ReportProtocolQueue::push(Report* const* reports, uint32_t count) {
    uint32_t dropped = 0;
    {
        util::AutoLock<util::Mutex> guard(mutex_);
        bool queued = false;
        for (uint32_t i = 0; i < count; ++i) {
            Report* report = reports[i];
            if (report == nullptr) continue;
            // A relaxed load is enough, since count_ changes only under the mutex; it is atomic
            // for the sake of size(), which takes no lock.
            const uint32_t size = count_.load(std::memory_order_relaxed);
            Node* node = nullptr;
            if (size < highWatermark_) {
                // Without a node the datagram is dropped and counted like one past the high
                // watermark, but without its warning.
                try {
                    node = nodes_.acquire();
                } catch (const std::bad_alloc&) {
                    node = nullptr;
                }
            }
            if (node != nullptr) {
                if (size >= lowWatermark_) {
                    compact(report);
                    // Runs only on the step that reaches the mark, before the new report is
                    // linked. With a low watermark of 2 the third report compacts the two queued
                    // ones; later reports compact just themselves.
                    if (size == lowWatermark_) compactAll();
                    logAtMostEveryInterval(lastLowMessage_, util::Log::INFO,
                                           "We are having trouble keeping up with the reports fed "
                                           "(ReportProtocolQueue low watermark reached), compacting them to save "
                                           "memory at cost of performance (suppressing log for 600 s)");
                }
                node->next = nullptr;
                node->report = report;
                tail_->next = node;
                tail_ = node;
                count_.store(size + 1, std::memory_order_relaxed);
                queued = true;
                continue;
            }
            report->resetAfterParse();
            const uint32_t held = buffers_.size();
            buffers_.release(report);
            if (buffers_.size() < held) unreturnedMemory_ = true;
            ++dropped;
            if (size < highWatermark_) continue;
            logAtMostEveryInterval(lastHighMessage_, util::Log::WARNING,
                                   "We get fed more reports than able to process (ReportProtocolQueue high watermark "
                                   "reached), this will probably lead to losing some paths (suppressing log for 600 s)");
        }
        // One signal serves the whole batch, because pop does not wait while anything is queued.
        if (queued) condition_->signal();
    }
    for (uint32_t i = 0; i < dropped; ++i) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (reporter_ != nullptr) reporter_->report();
    }
}

void ReportProtocolQueue::logAtMostEveryInterval(int64_t& last, int32_t level, const char* text) {
    const int64_t now = clock_();
    // An interval of exactly 600 s is still suppressed. As last starts at 0, the first message
    // passes at once on a wall clock.
    if (now - last <= MESSAGE_INTERVAL_MICROS) return;
    last = now;
    if (log_ != nullptr) log_->log(level, "%s", text);
}

Report* ReportProtocolQueue::pop() {
    {
        util::AutoLock<util::Mutex> guard(mutex_);
        const uint32_t count = count_.load(std::memory_order_relaxed);
        if (count > 0) {
            Node* first = head_->next;
            Report* report = first->report;
            // This node becomes the new sentinel while its report goes to the caller; left set,
            // the pointer would be deleted again by the destructor.
            first->report = nullptr;
            Node* old = head_;
            head_ = first;
            old->next = nullptr;
            nodes_.release(old);
            count_.store(count - 1, std::memory_order_relaxed);
            return report;
        }
    }
    // Waits without the mutex so that push can get in. Null is returned even after a signal, so
    // the caller has to call pop again to get the report.
    condition_->waitFor(1000000);
    return nullptr;
}

void ReportProtocolQueue::wakeUp() { condition_->signal(); }

}  // namespace agent::wsmaster
