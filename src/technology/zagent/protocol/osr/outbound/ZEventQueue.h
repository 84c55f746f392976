// A bounded queue between the threads that produce outbound events and the processor that sends
// them. Producers push without waiting: a full queue is retried once after a yield, then the
// event is deleted and counted as dropped (a warning each time, a severe line with the count so
// far at the first drop and at most every 300 s after, and the total when the queue is
// destroyed). Urgent events go in front. One reader thread waits on a counting condition, takes
// the whole pending list in one step and hands each event to the processor, which then owns it;
// events not handed on (paused, stopped, not accepted) are deleted. Those the stop left behind
// are counted, and the destructor logs their number in a warning.
//
// Threads: push from any thread; the pending list, its count and the report time are guarded by
// the queue's mutex; the reader calls the processor without holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Condition.h"
#include "util/Mutex.h"

namespace zagent::base {
class ZEventType;
}
namespace util {
class Log;
}

namespace zagent::protocol::osr::outbound {

// What the queue hands its events to.
class ZEventQueueProcessor {
public:
    virtual ~ZEventQueueProcessor() = default;
    virtual bool acceptsEvent(const base::ZEventType& event) = 0;
    // Takes ownership of the event.
    virtual void handleEvent(base::ZEventType* event) = 0;
    virtual void cleanUp() = 0;
    // How long the reader waits for events before it calls idle, in microseconds; 0 for ever.
    // Both are called on the reader thread.
    virtual int64_t getIdleWait() { return 0; }
    virtual void idle() {}
};

class ZEventQueue {
public:
    static constexpr int64_t CLEAN_UP_INTERVAL = 60LL * 1000 * 1000;
    static constexpr int64_t FULL_REPORT_INTERVAL = 300LL * 1000 * 1000;

    // clock answers microseconds; the portable runtime's clock when empty. The thread is not
    // started.
    ZEventQueue(util::Log* log, const std::string& name, ZEventQueueProcessor* processor, uint32_t capacity,
                std::function<int64_t()> clock = {});
    // Stops and joins the reader and deletes the events still pending.
    virtual ~ZEventQueue();

    ZEventQueue(const ZEventQueue&) = delete;
    ZEventQueue& operator=(const ZEventQueue&) = delete;

    virtual bool hasRoom();
    virtual void cleanUp();
    // Hands the event to the processor when it accepts it and the queue runs; else deletes it.
    virtual void notify(base::ZEventType* event);
    virtual ZEventQueueProcessor* getProcessor() const { return processor_; }

    // 0, or the status of a failed thread creation (logged).
    int32_t start();
    // Takes ownership of the event.
    void push(base::ZEventType* event);
    // Hands the event on at once, bypassing the list (deleted when paused or not running).
    void processNow(base::ZEventType* event);
    void terminate();
    // The reader's status (0 when there is none).
    int32_t join();

    void setPaused(bool paused) { paused_ = paused; }
    bool isPaused() const { return paused_; }
    bool isRunning() const { return running_; }
    uint32_t getCapacity() const { return capacity_; }
    uint32_t getPendingCount();
    uint64_t getDroppedCount() const { return dropped_; }
    // Events deleted because the queue had stopped before they were handed on.
    uint64_t getUnsentAtStopCount() const { return unsentAtStop_; }
    const std::string& getName() const { return name_; }

private:
    void run();
    void drain();

    util::Log* log_;
    util::AprPool pool_;
    util::Mutex mutex_;
    util::Condition condition_;
    std::deque<base::ZEventType*> pending_;
    uint32_t capacity_;
    std::string name_;
    std::function<int64_t()> clock_;
    int64_t cleanUpInterval_ = CLEAN_UP_INTERVAL;
    int64_t lastCleanUp_;
    int64_t lastFullReport_ = 0;
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> unsentAtStop_{0};
    std::atomic<int32_t> status_{0};
    util::FunctionRunnable readerBody_{[this](apr_thread_t*) { run(); }};
    util::AprThread reader_{&readerBody_, nullptr, pool_.getPool()};
    ZEventQueueProcessor* processor_;
};

}  // namespace zagent::protocol::osr::outbound
