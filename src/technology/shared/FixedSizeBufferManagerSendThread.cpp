#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <cinttypes>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/BaseAgent.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/SendStrategy.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/String.h"
#include "util/ThreadStack.h"

namespace technology {
namespace shared {

using namespace agent::communication;

namespace {

// Time a shut-down waits for the send thread beyond its flush time-out.
constexpr int64_t SHUTDOWN_GRACE = 1000000;

}  // namespace

void FixedSizeBufferManager::startSendThread() {
    if (thread_ != nullptr || shutdown_.load() || strategy_ == nullptr) return;
    if (wakeUp_ == nullptr) wakeUp_ = new util::Condition(pool_.getPool());
    if (stopped_ == nullptr) stopped_ = new util::Condition(pool_.getPool());
    std::unique_ptr<util::AprThread> thread(new util::AprThread(&sendBody_, nullptr, pool_.getPool()));
    try {
        thread->start(util::getRequiredThreadStackSize());
    } catch (const util::AprException& e) {
        util::AprException::checkFormat("apr_thread_create failed: %s", e.getStatus());
    }
    thread_ = std::move(thread);
}

void FixedSizeBufferManager::sendThreadMain() {
    util::guardEntry(
        {"FixedSizeBufferManager::threadMain", "src\\technology\\shared\\FixedSizeBufferManager", __LINE__},
        [this] { return log(); }, [&] { runSendThread(); });
    stopped_->signal();
}

void FixedSizeBufferManager::updateTimeouts() {
    DebugFlags* debug = flags();
    const bool increased = debug != nullptr && debug->debugIncreasedEventSenderTimeoutsNative;
    if (increased == increasedTimeouts_) return;
    increasedTimeouts_ = increased;
    idleSendTimeout_.store(increased ? IDLE_SEND_TIMEOUT_INCREASED : IDLE_SEND_TIMEOUT);
    waitTimeout_.store(increased ? WAIT_TIMEOUT_INCREASED : WAIT_TIMEOUT);
    if (util::Log::isLoggable(log(), util::Log::INFO)) {
        log()->log(util::Log::INFO, "%s",
                   increased ? "Increased timeouts of EventSender" : "Changing timeouts of EventSender to defaults");
    }
}

void FixedSizeBufferManager::runSendThread() {
    util::CpuConsumption* cpu = agent_ != nullptr ? agent_->getCpuConsumption() : nullptr;
    if (cpu != nullptr) cpu->registerCurrentThread(util::String("eventSender"));
    DebugFlags* debug = flags();
    if (util::Log::isLoggable(log(), util::Log::FINE) ||
        (debug != nullptr && debug->debugLogInternalCPUMetricsNative && log() != nullptr)) {
        log()->log(util::Log::INFO, "EventSender thread started.");
    }
    while (!shutdown_.load(std::memory_order_acquire)) {
        try {
            updateTimeouts();
            if (!strategyReady()) {
                EventChannel* channel = strategy_->getEventSender();
                if (channel != nullptr) {  // the thread runs only with a strategy
                    channel->ensureConnected();
                } else {
                    wakeUp_->waitFor(waitTimeout_.load());
                }
                if (discardPending_.exchange(false)) {
                    util::AutoLock<util::Mutex> guard(drainLock_);
                    discardQueued();
                }
                if (agent_ != nullptr) agent_->onEventChannelReconnected();
            }
            waitForWork();
            // Looked at before it is taken: an exchange on every pass would write a line that the
            // producers read on every event.
            const int64_t flush = flushRequest_.load() > 0 ? flushRequest_.exchange(0) : 0;
            if (flush > 0) {
                flushAll(flush);
                EventChannel* channel = strategy_->getEventSender();
                if (channel != nullptr) channel->logOff(false, false);
                continue;
            }
            util::AutoLock<util::Mutex> guard(drainLock_);
            drainQueue(false, false, 0);
            sendIfIdle();
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(log(), util::Log::FINE)) {
                log()->log(util::Log::FINE, "Exception occurred while trying to send buffer: %s", e.what());
            }
        }
    }
    // Final flush on this thread, bounded by the shut-down flush time-out.
    if (debug != nullptr && debug->debugShutdownNative && log() != nullptr) {
        log()->log(util::Log::DEBUG, "Trying to flush buffers for %" PRId64 "s",
                   shutdownFlushTimeout_.load() / 1000000);
    }
    flushAll(shutdownFlushTimeout_.load());
    // What could not be sent in time is dropped and counted, never left behind unaccounted.
    util::AutoLock<util::Mutex> guard(drainLock_);
    if (queuedCount() != 0 || sendBuffer_->position() != 0) {
        shutdownDropped_.fetch_add(discardQueued(false), std::memory_order_relaxed);
    }
}

void FixedSizeBufferManager::waitForWork() {
    // Fewer records than a lane's wake-up count wait for the period (or for a producer's
    // wake-up), so that the drain takes them in batches instead of following a producer record by
    // record, which would move every chunk's lines between the two while the producer writes.
    // The producers' published counts are read until the period has passed without a wake-up,
    // the exact ones after it, so that a few records left behind the copies go out all the same.
    for (bool waited = false;;) {
        const uint64_t queued = queuedCount(waited);
        if (queued >= laneWakeAt_ || (queued != 0 && waited)) return;
        if (shutdown_.load(std::memory_order_acquire)) return;
        // Announced before the last look, so that a producer whose push that look missed sees
        // the flag and wakes this thread: both sides exchange the flag, so whichever comes
        // second sees what the other did before.
        sleeping_.exchange(true, std::memory_order_acq_rel);
        if (queuedCount(false) >= laneWakeAt_) {
            sleeping_.store(false, std::memory_order_relaxed);
            return;
        }
        const bool signalled = wakeUp_->waitFor(waitTimeout_.load());
        sleeping_.store(false, std::memory_order_relaxed);
        if (signalled) return;
        waited = true;
        if (!strategyReady()) return;
        util::CpuConsumption* cpu = agent_ != nullptr ? agent_->getCpuConsumption() : nullptr;
        if (cpu != nullptr) cpu->updateCurrentThread();
        if (flushRequest_.load() > 0) return;
        util::AutoLock<util::Mutex> guard(drainLock_);
        sendIfIdle();
    }
}

void FixedSizeBufferManager::sendIfIdle() {
    pollAcknowledged();
    if (sendBuffer_->position() == 0) return;
    const int64_t elapsed = apr_time_now() - lastSend_;
    if (elapsed < 0 || elapsed > idleSendTimeout_.load()) sendBuffer();
}

void FixedSizeBufferManager::flushAll(int64_t timeoutMicros) {
    if (timeoutMicros < 0) timeoutMicros = 0;
    const int64_t deadline = apr_time_now() + timeoutMicros;
    bool locked = drainLock_->tryLock(timeoutMicros) == APR_SUCCESS;
    bool ready = true;
    std::string failure;
    if (locked) {
        try {
            while (apr_time_now() < deadline && (ready = strategyReady())) {
                drainQueue(true, true, deadline);
                if (queuedCount() == 0) break;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        drainLock_->unlock();
    }
    DebugFlags* debug = flags();
    if (queuedCount() != 0) {
        // Says why: the channel was gone, a write failed, or the time really ran out.
        if (util::Log::isLoggable(log(), util::Log::INFO)) {
            const unsigned queued = getQueuedCount();
            if (!failure.empty()) {
                log()->log(util::Log::INFO,
                           "BufferManager: could not flush all buffers: sending failed (%s), %u records queued",
                           failure.c_str(), queued);
            } else if (!ready) {
                log()->log(
                    util::Log::INFO,
                    "BufferManager: could not flush all buffers: the event channel is not connected, %u records queued",
                    queued);
            } else {
                log()->log(util::Log::INFO, "BufferManager: could not flush all buffers in %i secs.",
                           static_cast<int>(timeoutMicros / 1000000));
            }
        }
    } else if (debug != nullptr && debug->debugShutdownNative && log() != nullptr) {
        log()->log(util::Log::DEBUG, "BufferManager: successfully sent all buffers.");
    }
}

void FixedSizeBufferManager::requestFlush(int64_t timeoutMicros) { flushRequest_.store(timeoutMicros); }

void FixedSizeBufferManager::shutdown() {
    if (shutdown_.exchange(true)) return;
    if (thread_ == nullptr) return;
    wakeUp_->signal();
    const int64_t bound = shutdownFlushTimeout_.load() + SHUTDOWN_GRACE;
    if (!stopped_->waitFor(bound)) {
        // The event sender's shut-down warning gives what this leaves undelivered.
        if (util::Log::isLoggable(log(), util::Log::INFO)) {
            log()->log(util::Log::INFO,
                       "BufferManager: send thread did not stop in time, closing the event connection");
        }
        if (strategy_ != nullptr) strategy_->abort();
    }
    try {
        if (thread_->isRunning()) thread_->join();
    } catch (const util::AprException&) {
    }
    thread_.reset();
}

void FixedSizeBufferManager::setDiscardPending(bool discard) { discardPending_.store(discard); }

}  // namespace shared
}  // namespace technology
