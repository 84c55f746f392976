/*
 * Buffers events from producers in a bounded double-ended queue and hands them to a processor on a
 * reader thread. push stores an event under mutex_ and signals condition_; run wakes, and drain
 * takes the whole backlog and passes each event to notify. processNow goes to notify directly, on
 * the caller's thread. The queue owns an event from the moment it is given, until the processor's
 * handleEvent receives it or the queue deletes it. Stopping takes terminate and then join, which
 * the destructor performs itself.
 */
#include "technology/zagent/protocol/osr/outbound/ZEventQueue.h"

#include <apr_time.h>

#include <cinttypes>
#include <exception>
#include <system_error>
#include <thread>

#include "technology/zagent/base/ZEventType.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace zagent::protocol::osr::outbound {

namespace {

const char* yesNo(bool value) { return value ? "true" : "false"; }

// ZEventListEvent::isUrgent raises when the list is empty; catching that here lets push queue such
// a list as an ordinary event.
bool urgent(const base::ZEventType& event) {
    try {
        return event.isUrgent();
    } catch (const std::exception&) {
        return false;  // an empty event list has no urgency of its own
    }
}

}  // namespace

// mutex_ and condition_ are built from pool_, so pool_ must stay declared ahead of them in the
// class. Without a clock of the caller's, times are APR microseconds. The first cleanup falls due
// one interval after construction.
ZEventQueue::ZEventQueue(util::Log* log, const std::string& name, ZEventQueueProcessor* processor, uint32_t capacity,
                         std::function<int64_t()> clock)
    : log_(log),
      pool_(static_cast<apr_pool_t*>(nullptr), "zEventQueue_memoryPool"),
      mutex_(pool_.getPool(), (name + "_ZEventQueueSync").c_str()),
      condition_(pool_.getPool()),
      capacity_(capacity),
      name_(name),
      clock_(std::move(clock)),
      processor_(processor) {
    if (!clock_) clock_ = [] { return static_cast<int64_t>(apr_time_now()); };
    lastCleanUp_ = clock_();
}

// The reader must be joined before pending_ is read here, as this is done without the mutex.
// Events still pending join those drain counted as unsent.
ZEventQueue::~ZEventQueue() {
    terminate();
    join();
    unsentAtStop_ += pending_.size();
    for (base::ZEventType* event : pending_) delete event;
    if (dropped_ != 0) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "%s thread stopped; %" PRIu64 " events were dropped because the queue was full.",
                         name_.c_str(), static_cast<uint64_t>(dropped_));
    }
    if (unsentAtStop_ != 0) {
        util::Log::logAt(log_, util::Log::WARNING, "%s thread stopped with %" PRIu64 " events not handed on.",
                         name_.c_str(), static_cast<uint64_t>(unsentAtStop_));
    }
}

bool ZEventQueue::hasRoom() { return getPendingCount() < capacity_; }

// Takes mutex_ itself; code already holding it reads pending_.size() directly, as push does.
uint32_t ZEventQueue::getPendingCount() {
    util::AutoLock<util::Mutex> guard(mutex_);
    return static_cast<uint32_t>(pending_.size());
}

void ZEventQueue::cleanUp() {
    if (processor_ != nullptr) {
        processor_->cleanUp();
        return;
    }
    util::Log::logAt(log_, util::Log::WARNING, "Can't cleanUp - queue size=%d", static_cast<int>(getPendingCount()));
}

// Consumes the event on every path: the processor gets it if the queue is running and it accepts
// the event, otherwise it is deleted. Callers must not touch the event afterwards.
void ZEventQueue::notify(base::ZEventType* event) {
    if (event == nullptr) return;
    if (processor_ != nullptr && running_ && processor_->acceptsEvent(*event)) {
        processor_->handleEvent(event);
        return;
    }
    delete event;
}

int32_t ZEventQueue::start() {
    if (reader_.isRunning()) return 0;
    // Running is set before the thread exists, so that a terminate right after start is seen.
    running_ = true;
    try {
        reader_.start(0);
    } catch (const util::AprException& error) {
        running_ = false;
        util::Log::logAt(log_, util::Log::SEVERE, "%s thread could not be created. rv[%i] = %s", name_.c_str(),
                         static_cast<int>(error.getStatus()), error.what());
        // A failure must not look like success, so an error carrying status 0 is answered as 1.
        return error.getStatus() != 0 ? static_cast<int32_t>(error.getStatus()) : 1;
    }
    return 0;
}

void ZEventQueue::push(base::ZEventType* event) {
    if (event == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "No event data is present.");
        return;
    }
    // Only a hint, taken without holding the lock onwards; the test under mutex_ below decides
    // whether the event is stored or dropped.
    if (!hasRoom()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Can't add events, the queue is full, size=%d, retrying once after yielding",
                         static_cast<int>(getPendingCount()));
        std::this_thread::yield();
    }
    // Asked while the event is still the caller's: once it is in pending_, the reader may take and
    // delete it.
    const bool isUrgent = urgent(*event);
    {
        util::AutoLock<util::Mutex> guard(mutex_);
        if (pending_.size() >= capacity_) {
            const int64_t now = clock_();
            // Every drop is counted, but the message appears at most once per FULL_REPORT_INTERVAL
            // and carries the running total.
            const bool report = now - lastFullReport_ > FULL_REPORT_INTERVAL;
            if (report) lastFullReport_ = now;
            const int size = static_cast<int>(pending_.size());
            const uint64_t dropped = ++dropped_;
            guard.unlock();
            if (report) {
                util::Log::logAt(log_, util::Log::SEVERE,
                                 "Can't add events after retry, the queue is still full, size=%d (%" PRIu64
                                 " events dropped so far)",
                                 size, dropped);
            }
            delete event;
            return;
        }
        // Urgent events overtake what is pending, the latest first: with A, B waiting, urgent U
        // and then V give V, U, A, B. A batch already taken by drain is not overtaken.
        if (isUrgent) {
            pending_.push_front(event);
        } else {
            pending_.push_back(event);
        }
    }
    condition_.signal();
}

void ZEventQueue::processNow(base::ZEventType* event) {
    if (paused_) {
        delete event;
        return;
    }
    if (event == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "No event data is present.");
        return;
    }
    notify(event);
}

void ZEventQueue::terminate() {
    if (!running_) return;
    util::Log::logAt(log_, util::Log::FINE, "%s thread::terminate free the reader thread.", name_.c_str());
    // Cleared before the signal, so that the woken reader sees it and leaves without draining.
    // Waiting for the thread's end is left to join.
    running_ = false;
    condition_.signal();
    util::Log::logAt(log_, util::Log::INFO, "%s thread terminated.", name_.c_str());
}

int32_t ZEventQueue::join() {
    if (!reader_.isRunning()) return 0;
    util::Log::logAt(log_, util::Log::FINE, "About to join %s thread.", name_.c_str());
    try {
        reader_.join();
    } catch (const util::AprException&) {
    }
    util::Log::logAt(log_, util::Log::FINE, "%s thread joined successfully.", name_.c_str());
    return status_;
}

void ZEventQueue::run() {
    util::Log::logAt(log_, util::Log::INFO, "%s thread started", name_.c_str());
    int64_t idleWait = 0;
    try {
        while (running_) {
            util::Log::logAt(log_, util::Log::FINE, "%s thread waiting for events, isRunning()=%s", name_.c_str(),
                             yesNo(running_));
            // A wait of 0 or less means no idle work: sleep until signalled. A positive value can
            // only have come from the processor, so the timeout branch uses it without a null
            // test.
            if (idleWait <= 0) {
                condition_.wait();
            } else if (!condition_.waitFor(idleWait)) {
                if (running_) processor_->idle();
                idleWait = processor_->getIdleWait();
                continue;
            }
            util::Log::logAt(log_, util::Log::FINE, "%s thread events are here, isRunning()=%s", name_.c_str(),
                             yesNo(running_));
            if (!running_) break;
            drain();
            // Asked only once events were handed on: the processor is whole by then.
            idleWait = processor_ != nullptr ? processor_->getIdleWait() : 0;
            const int64_t now = clock_();
            // Reached only after a drain, as idle timeouts continue above. The time is recorded
            // even when cleanUp raised OutOfRangeException, so the next attempt waits a full
            // interval; other exceptions end the loop with status_ 1.
            if (now - lastCleanUp_ > cleanUpInterval_) {
                try {
                    cleanUp();
                } catch (const util::OutOfRangeException& error) {
                    util::Log::logAt(log_, util::Log::WARNING, "Failed to complete cleanup step: %s", error.what());
                }
                lastCleanUp_ = now;
            }
        }
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::SEVERE, "%s thread failed: %s", name_.c_str(), error.what());
        status_ = 1;
    }
}

void ZEventQueue::drain() {
    util::Log::logAt(log_, util::Log::FINE, "%s thread getting events. isRunning()=%s", name_.c_str(), yesNo(running_));
    std::deque<base::ZEventType*> batch;
    {
        util::AutoLock<util::Mutex> guard(mutex_);
        // Swapping empties pending_ in one step, so producers are not blocked while events are
        // handled. The batch no longer counts towards capacity_.
        batch.swap(pending_);
    }
    for (base::ZEventType* event : batch) {
        if (running_ && !paused_) {
            util::Log::logAt(log_, util::Log::FINE, "%s getting the next event, isRunning()=%s", name_.c_str(),
                             yesNo(running_));
            notify(event);
        } else {
            // Events discarded because of a pause are not counted; those left over from a stop
            // are, for the destructor's warning.
            if (!running_) ++unsentAtStop_;
            delete event;
        }
    }
    util::Log::logAt(log_, util::Log::FINE, "%s thread getting events finished.", name_.c_str());
}

}  // namespace zagent::protocol::osr::outbound
