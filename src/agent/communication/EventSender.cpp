/*
 * Runs the event channel to the collector: events are written into buffers of the buffer manager,
 * sent over the connection, and every loss counted here is reported through pings. The first
 * connect starts the send thread, a ping thread and a timer thread, so runnables, clock and period
 * have to be set before it. Drop counts move from pending to taken when a ping collects them, and
 * from taken to delivered when that ping is known to have gone out. The flags ready_ and
 * shuttingDown_ steer the threads. Shutdown stops the timer threads, then the buffer manager, then
 * flushes and logs off, and reports last what never arrived.
 */
#include "agent/communication/EventSender.h"

#include "util/SimpleStringCacheWriter.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventProviderSet.h"
#include "agent/communication/EventSenderParts.h"
#include "agent/communication/SendStrategy.h"
#include "agent/communication/event/EventProvider.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/Runnable.h"
#include "util/SocketConnection.h"
#include "util/String.h"
#include "util/ThreadStack.h"

namespace agent {
namespace communication {

using PendingGuard = util::AutoLock<util::NonReentrantAtomicLock>;

namespace {

// Exact, case-sensitive comparison. A null agent, an agent without properties and an absent key
// all count as not equal, so callers need no checks of their own.
bool propertyEquals(BaseAgent* agent, const char* key, const char* expected) {
    util::Properties* properties = agent != nullptr ? agent->getProperties() : nullptr;
    if (properties == nullptr) return false;
    const char* value = properties->getString(key, nullptr);
    return value != nullptr && std::strcmp(value, expected) == 0;
}

// Smallest socket time-out the final flush applies.
constexpr int64_t MIN_FINAL_SOCKET_TIMEOUT = 100000;
// Between two lines on drops while no collector is connected.
constexpr int64_t DISCONNECTED_REPORT_INTERVAL = 60000000;
// Pings remembered until they go out; an older one is taken as lost.
constexpr size_t MAX_PINGS_IN_FLIGHT = 1024;

}  // namespace

// Wall-clock microseconds, so the value can jump when the system time is set. computeDrift and
// reportDisconnectedDrops are written to cope with such jumps.
int64_t EventSender::TimerClock::now() { return apr_time_now(); }

// The loops here read true as "signalled" and false as "the time passed", which is the case that
// does the periodic work.
bool EventSender::TimerClock::waitFor(util::Condition& condition, int64_t micros) { return condition.waitFor(micros); }

// Takes ownership of the strategy, even when construction fails, since releaseOwned deletes it.
// The agent may be null as far as the initialisers go, but the body then ends in an exception.
EventSender::EventSender(BaseAgent* agent, Configuration* configuration, SendStrategy* strategy)
    : Client(agent, configuration),
      pool_(agent != nullptr ? agent->getPool() : static_cast<apr_pool_t*>(nullptr), "EventSender_mpMemoryPool"),
      strategy_(strategy),
      skippedEvents_(pool_.getPool()) {
    takeInlineSends();
    try {
        const EventSenderParts* parts = agent != nullptr ? agent->getEventSenderParts() : nullptr;
        // A null agent ends here too, because it yields no parts. The direct uses of agent below
        // rely on that.
        if (parts == nullptr) throw std::invalid_argument("EventSender: the agent names no event sender parts");
        // A strategy handed in by the caller wins. It must exist before the buffer manager, which
        // is built around it.
        if (strategy_ == nullptr) strategy_ = parts->createSendStrategy(this);
        bufferManager_ = parts->createBufferManager(agent, strategy_, static_cast<uint32_t>(agent->getTechnologyType()),
                                                    configuration->getBufferSaturationPercent(),
                                                    configuration->getBufferSize(), configuration->getBufferCount());
        pendingLock_ = new util::NonReentrantAtomicLock(pool_.getPool(), "eventQueueLock");
        rejectedLock_ = new util::NonReentrantAtomicLock(pool_.getPool(), "rejectedRunnablesLock");
        pingCondition_ = new util::Condition(pool_.getPool());
        timerCondition_ = new util::Condition(pool_.getPool());
        providers_ = parts->createProviders(agent, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the raw pointers
        // built so far are freed here, while pool_ is still alive.
        releaseOwned();
        throw;
    }
    // Registered last, when the lock and the providers that onBufferReleased needs already exist.
    bufferManager_->setBufferListener(this);
    subAgentMode_ = propertyEquals(agent, "agent.subtechtype", "z") || propertyEquals(agent, "agent.type", "master");
}

EventSender::~EventSender() {
    // The owner is to call shutdown first; whatever still runs is stopped here before the
    // runnables and providers it uses go.
    stopTimerThreads();
    if (pendingLock_ != nullptr) {
        // With the count at zero, onBufferReleased returns at once, so buffers coming free while
        // the manager shuts down no longer reach a provider.
        PendingGuard guard(pendingLock_);
        pendingCount_.store(0, std::memory_order_release);
    }
    // An exception leaving a destructor ends the process, so it is swallowed and the remaining
    // members are still freed.
    try {
        if (bufferManager_ != nullptr) bufferManager_->shutdown();
    } catch (...) {
    }
    releaseOwned();
}

void EventSender::stopTimerThreads() {
    // The flag goes up before any signal: a woken thread tests it at the top of its loop and would
    // otherwise go back to waiting.
    shuttingDown_.store(true, std::memory_order_release);
    if (timerCondition_ != nullptr) {
        stopTimerThread(timerThread_, timerCondition_, "timerThread");
        stopTimerThread(pingThread_, pingCondition_, "pingThread");
        // The send thread may be waiting in ensureConnected on this same condition, and the
        // earlier signal may have been used up by the timer thread.
        timerCondition_->signal();
    }
}

// Serves both the destructor and a constructor that failed half way, so members may still be null,
// which delete accepts. Pointers are reset after deletion, which makes a second call harmless.
void EventSender::releaseOwned() {
    for (uint64_t i = 0; i < timerRunnables_.size(); ++i) delete timerRunnables_[i];
    timerRunnables_.clear();
    for (uint64_t i = 0; i < pingRunnables_.size(); ++i) delete pingRunnables_[i];
    pingRunnables_.clear();
    for (uint64_t i = 0; i < rejectedRunnables_.size(); ++i) delete rejectedRunnables_[i];
    rejectedRunnables_.clear();
    delete providers_;
    providers_ = nullptr;
    // The manager's destructor shuts it down (its send thread uses the strategy) before the
    // strategy goes.
    delete bufferManager_;
    bufferManager_ = nullptr;
    delete strategy_;
    strategy_ = nullptr;
    delete pendingLock_;
    pendingLock_ = nullptr;
    delete rejectedLock_;
    rejectedLock_ = nullptr;
    delete pingCondition_;
    pingCondition_ = nullptr;
    delete timerCondition_;
    timerCondition_ = nullptr;
}

// The test of log() belongs to the answer: callers use log() without a check of their own once
// this has returned true.
bool EventSender::isDebugShutdown() const {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugShutdownNative && log() != nullptr;
}

// As with isDebugShutdown, true also promises that log() is not null.
bool EventSender::isDebugEvents() const {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugEventsNative && log() != nullptr;
}

// ---- the channel --------------------------------------------------------------------------

int32_t EventSender::connect(int32_t reason) {
    int32_t result = STATUS_INVALID;
    try {
        // Cleared before the attempt, so nobody takes the channel for usable during the handshake,
        // and drops in that time count as disconnected drops.
        ready_.store(false, std::memory_order_release);
        // Stored for the handshake; the base applies it to the new connection.
        storeHandshakeTimeout(HANDSHAKE_TIMEOUT);
        result = Client::connect(reason);
        if (result == 0) {
            // The collector knows no string id of the new connection.
            util::SimpleStringCacheWriter<EventBuffer>::invalidateAll();
            strategy_->attach();
            // Set after the string cache is invalidated and the strategy attached. The release
            // store pairs with the acquire in isReady, so a thread that sees true also sees those
            // two steps done.
            ready_.store(true, std::memory_order_release);
            if (util::Log::isLoggable(log(), util::Log::INFO)) {
                log()->log(util::Log::INFO, "Eventsender channel connected successfully");
            }
        }
        // Not tied to the result: if the first connect returns an error, the threads start all the
        // same, and the send thread can bring the channel up later through ensureConnected.
        if (reason == REASON_FIRST_CONNECT) startThreads();
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) log()->log(util::Log::WARNING, "Exception: %s", e.what());
        return STATUS_INVALID;
    } catch (...) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Exception: %s", "unknown exception");
        }
        return STATUS_INVALID;
    }
    return result;
}

// Both halves are needed. ready_ tells that connect ran to its end, but a connection that breaks
// afterwards does not clear it by itself; the base class supplies that part.
bool EventSender::isReady() { return ready_.load(std::memory_order_acquire) && Client::isConnected(); }

util::Connection* EventSender::getConnection() { return Client::getConnection(); }

int32_t EventSender::logOff(bool keepConnection) { return logOffChannel(keepConnection, false); }

void EventSender::logOff(bool keepConnection, bool sendFinalEvents) { logOffChannel(keepConnection, sendFinalEvents); }

// Final events are sent while the channel still counts as ready, then ready_ is cleared, then the
// acknowledgement is awaited, and the base closes last. With keepConnection set, both the flush
// and the wait are left out.
int32_t EventSender::logOffChannel(bool keepConnection, bool finalEvents) {
    // The final flush and the wait for the collector's acknowledgement share one bound.
    const int64_t deadline = apr_time_now() + finalFlushTimeout_.load();
    if (ready_.load(std::memory_order_acquire) && !keepConnection && finalEvents) {
        try {
            sendFinalEvents();
            if (isDebugShutdown()) {
                log()->log(util::Log::DEBUG, "Trying to flush buffers for %" PRId64 "s",
                           finalFlushTimeout_.load() / 1000000);
            }
            // The flush may use the whole time-out. The deadline was fixed before it, so with 5 s
            // allowed and 3 s spent flushing, awaitAcknowledgement has at most about 2 s left.
            flushFinal(finalFlushTimeout_.load());
        } catch (const std::exception& e) {
            // A failed flush must not prevent the log-off below, so it is only logged.
            if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                log()->log(util::Log::WARNING, "Exception flushing buffers: %s", e.what());
            }
        }
    }
    ready_.store(false, std::memory_order_release);
    if (!keepConnection) awaitAcknowledgement(deadline);
    return Client::logOff(keepConnection);
}

// Polls until nothing is unacknowledged or the deadline has passed. The byte count is tested
// first, so a fully acknowledged channel returns without sleeping.
void EventSender::awaitAcknowledgement(int64_t deadline) {
    // What is still unsent when the deadline passes the close resets away; it is counted as
    // dropped (settleDelivery), never left to arrive uncounted.
    if (strategy_ == nullptr) return;
    while (strategy_->unacknowledgedBytes() > 0 && apr_time_now() < deadline) apr_sleep(ACKNOWLEDGEMENT_POLL);
}

void EventSender::flushFinal(int64_t timeoutMicros) {
    // The socket time-out of the event channel is the 300 s of the handshake; a collector that
    // stopped reading must not hold the final flush that long.
    util::SocketConnection* connection = Client::getConnection();
    if (connection != nullptr && connection->isConnected()) {
        // Raises short limits to the minimum: a time-out of 50000 becomes 100000, while 5000000 is
        // used as it is.
        connection->setSoTimeout(timeoutMicros > MIN_FINAL_SOCKET_TIMEOUT ? timeoutMicros : MIN_FINAL_SOCKET_TIMEOUT);
    }
    bufferManager_->flushAll(timeoutMicros);
}

// The ping goes ahead of the end-of-stream event so that it is still part of the stream.
// reportUndelivered later checks whether a ping got through after this point to decide which drops
// the collector knows about.
void EventSender::sendFinalEvents() {
    const event::PingArguments ping(-1);
    sendEvent(*providers_->get(event::SLOT_PING), ping);
    sendEndOfStream();
}

bool EventSender::sendEndOfStream() {
    const event::EventSenderEOFArguments eof;
    return sendEvent(*providers_->get(event::SLOT_EVENT_SENDER_EOF), eof);
}

// Blocks the calling thread until the channel is ready or shutdown begins. Each round waits
// RECONNECT_WAIT first and then tries once, so a collector that is down is not hammered.
void EventSender::ensureConnected() {
    while (!isShuttingDown() && !isReady()) {
        try {
            // True means a signal rather than elapsed time, so no attempt is made and the loop
            // condition is tested again.
            if (timerCondition_->waitFor(RECONNECT_WAIT)) {
                // The shut-down's signal is meant for the timer thread as well: pass it on.
                if (isShuttingDown()) timerCondition_->signal();
                continue;
            }
            Client* instrumentation = getInstrumentationChannel();
            // The local checks come first and the ping, which needs the other channel to answer,
            // comes last. The event channel is rebuilt only when the instrumentation channel is a
            // different client, is connected and answers with 0.
            if (instrumentation != nullptr && instrumentation != this && instrumentation->isConnectedLocked() &&
                isCommunicationEnabled() && !isShuttingDown() && pingInstrumentationChannel() == 0) {
                if (reconnect() != 0 && util::Log::isLoggable(log(), util::Log::WARNING)) {
                    log()->log(util::Log::WARNING, "Event channel reconnect failed: %s", getLastError().getMessage());
                }
            }
        } catch (const std::exception& e) {
            // The exception is kept inside the loop, since leaving it would let the caller go on
            // without a connection. The next round waits and tries again.
            if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                log()->log(util::Log::WARNING, "Exception occurred during reconnect: %s", e.what());
            }
        }
    }
}

int32_t EventSender::pingInstrumentationChannel() {
    BaseAgent* agent = getAgent();
    InstrumentorClient* instrumentation = agent != nullptr ? agent->getInstrumentorClient() : nullptr;
    return instrumentation != nullptr ? instrumentation->ping() : STATUS_NO_INSTRUMENTATION_CHANNEL;
}

// Orderly end of a live channel: send end-of-stream, ask for a flush, then wait until the channel
// stops being ready. If that has not happened by the deadline, the connection is shut down from
// this side.
void EventSender::disconnect(int64_t timeoutMicros) {
    if (!isReady()) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "EventSender no longer connected, EOF event cannnot be sent anymore");
        }
        return;
    }
    sendEndOfStream();
    // A time-out of zero or less asks for a flush with 1 and sets the deadline to now, so the wait
    // loop below is passed over and a channel still ready is shut down straight away.
    bufferManager_->requestFlush(timeoutMicros > 0 ? timeoutMicros : 1);
    const int64_t deadline = apr_time_now() + (timeoutMicros > 0 ? timeoutMicros : 0);
    while (isReady() && apr_time_now() < deadline) apr_sleep(DISCONNECT_STEP);
    if (isReady()) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING,
                       "Failed to disconnect EventSender in time, Agent could not log off properly");
        }
        shutdownConnection();
    }
}

// ---- sending ------------------------------------------------------------------------------

void EventSender::logWriteFailure(int32_t type, const char* what) {
    if (util::Log::isLoggable(log(), util::Log::WARNING)) {
        log()->log(util::Log::WARNING, "Exception occurred while processing EventType %d: %s Event will be skipped.",
                   type, what);
    }
}

// For an event that never got a buffer, so there is nothing to give back. Returning false lets the
// caller pass the result straight on as "not sent".
bool EventSender::dropUnbuffered(int32_t type) {
    if (util::Log::isLoggable(log(), util::Log::FINEST)) {
        log()->log(util::Log::FINEST, "(EventType: %d) No Buffer available - discarding Message", type);
    }
    countDiscardedEvent(type);
    return false;
}

bool EventSender::dropUnwritten(int32_t type, EventBuffer* buffer) {
    if (util::Log::isLoggable(log(), util::Log::FINE)) {
        log()->log(util::Log::FINE, "(EventType %d) Message could not be written to Buffer - discarding.", type);
    }
    countDiscardedEvent(type);
    // The buffer was obtained but holds no usable event. It has to go back to the manager, or it
    // would be lost to later events.
    bufferManager_->release(buffer);
    return false;
}

bool EventSender::sendEvent(event::EventProvider& provider, const event::EventArguments& arguments) {
    return sendThrough(provider, arguments);
}

// Sends by type where some types need extra care. The casts below are unchecked, so the arguments
// object must really be of the class that belongs to type.
bool EventSender::sendTyped(int32_t type, event::EventProvider* provider, const event::EventArguments& arguments) {
    // An event without a provider is not a failed send. Answering true keeps callers from treating
    // it as a loss, and an end of path then leaves no entry in skippedEvents_.
    if (provider == nullptr) return true;
    switch (type) {
        case event::EVENT_END_PATH: {
            if (sendThrough(*provider, arguments)) return true;
            const auto& end = static_cast<const event::EndPathArguments&>(arguments);
            // The lost end event carried the number of events skipped in its path. The number is
            // kept under the path's tag, so that takeSkippedEvents can still hand it out.
            skippedEvents_.add(end.tagId, end.skippedEvents);
            return false;
        }
        case event::EVENT_CLOUD_DETECTED: {
            // A fresh arguments object is sent instead of the caller's: only the cloud value is
            // carried over, and the sub agent is set to -1 whatever the caller named.
            event::CloudDetectedArguments own;
            own.cloud = static_cast<const event::CloudDetectedArguments&>(arguments).cloud;
            own.subAgentId = -1;
            return sendThrough(*provider, own);
        }
        case event::EVENT_REGISTER_SUB_AGENT:
            // Without properties nothing is written, and the event is not counted as a drop, as
            // the request itself was incomplete.
            if (static_cast<const event::RegisterSubAgentArguments&>(arguments).properties == nullptr) {
                if (util::Log::isLoggable(log(), util::Log::WARNING)) {
                    log()->log(util::Log::WARNING, "Failed to register subAgent %08x: no agent properties defined!",
                               static_cast<unsigned>(arguments.subAgentId));
                }
                return false;
            }
            return sendThrough(*provider, arguments);
        default:
            return sendThrough(*provider, arguments);
    }
}

void EventSender::setProvider(event::ProviderSlot slot, event::EventProvider* provider) {
    providers_->set(slot, provider);
}

void EventSender::countDiscardedEvent(int32_t eventType) {
    // A lost path start stands for a whole skipped path and is counted apart from other events,
    // because pings account for the two separately.
    if (event::isPathStart(eventType)) {
        skippedChainletEvents_.fetch_add(1, std::memory_order_relaxed);
    } else {
        discardedEvents_.fetch_add(1, std::memory_order_relaxed);
    }
    // The mask keeps the index inside the 256 entries: type 300 would be counted under 44, and -1
    // under 255.
    discardedByType_[static_cast<uint32_t>(eventType) & 0xFF].fetch_add(1, std::memory_order_relaxed);
    if (!ready_.load(std::memory_order_relaxed)) disconnectedDrops_.fetch_add(1, std::memory_order_relaxed);
}

// Adds two separate sources: events dropped here before commit, and records the buffer manager
// dropped afterwards. Types outside 0 to 255 give 0.
uint64_t EventSender::getDroppedEventCount(int32_t eventType) const {
    if (eventType < 0 || eventType > 255) return 0;
    const uint64_t dropped = bufferManager_ != nullptr ? bufferManager_->getDroppedRecordCount(eventType) : 0;
    return discardedByType_[eventType].load(std::memory_order_relaxed) + dropped;
}

// Remembers the taken totals as they stand when a ping is written. The takes for that ping must
// come first, otherwise its own counts are missing from the entry. Entries are in sending order,
// which onPingsSent depends on.
void EventSender::notePingWritten() {
    std::lock_guard<std::mutex> guard(pingsLock_);
    if (pingsInFlight_.size() >= MAX_PINGS_IN_FLIGHT) pingsInFlight_.pop_front();
    pingsInFlight_.push_back(PingCounts{takenDiscarded_.load(), takenSkipped_.load()});
}

void EventSender::onPingsWriting(uint32_t count) {
    PingCounts last{0, 0};
    {
        std::lock_guard<std::mutex> guard(pingsLock_);
        if (count == 0 || pingsInFlight_.empty()) return;
        // Picks the newest of the pings about to go out, limited to what is remembered. With five
        // entries, a count of 3 reads index 2 and a count of 9 reads index 4. Nothing is removed
        // until onPingsSent.
        last = pingsInFlight_[count < pingsInFlight_.size() ? count - 1 : pingsInFlight_.size() - 1];
    }
    // The pointer is loaded once, so the tested and the called listener are the same. pingsLock_
    // is free by now, which lets the listener call methods that take this non-recursive mutex.
    if (DropCountsListener* listener = dropCountsListener_.load()) listener->onPingsWriting(last.discarded, last.skipped);
}

void EventSender::onLaneWriting(uint64_t lane, uint64_t records) {
    if (DropCountsListener* listener = dropCountsListener_.load()) listener->onLaneWriting(lane, records);
}

// Delivered pings are taken from the front before the lost ones. Suppose three entries hold
// discarded totals 5, 8 and 9: two delivered and one lost set deliveredDiscarded_ to 8, and the
// last drop stays unreported.
void EventSender::onPingsSent(uint32_t delivered, uint32_t lost) {
    {
        std::lock_guard<std::mutex> guard(pingsLock_);
        for (uint32_t i = 0; i < delivered && !pingsInFlight_.empty(); ++i) {
            const PingCounts counts = pingsInFlight_.front();
            pingsInFlight_.pop_front();
            // Taken counts only grow, so the latest ping that went out carries all before it.
            if (counts.discarded > deliveredDiscarded_) deliveredDiscarded_ = counts.discarded;
            if (counts.skipped > deliveredSkipped_) deliveredSkipped_ = counts.skipped;
            ++pingsDelivered_;
        }
        // Lost pings are removed without credit, so their counts remain in the gap between taken
        // and delivered.
        for (uint32_t i = 0; i < lost && !pingsInFlight_.empty(); ++i) pingsInFlight_.pop_front();
    }
}

// Gives the running total of counted drops: with 10 taken and 3 pending the mark is 13. Records
// the buffer manager dropped but has not yet handed over are not part of it.
EventSender::DropCounts EventSender::getCountedDropMark() const {
    // The pending counts before the taken ones: a take between the two reads is counted twice,
    // which only puts the mark later.
    const int32_t discardedPending = discardedEvents_.load();
    const int32_t skippedPending = skippedChainletEvents_.load();
    DropCounts mark;
    // A negative pending count adds nothing; cast directly to unsigned it would become a huge
    // number.
    mark.discarded = takenDiscarded_.load() + static_cast<uint64_t>(discardedPending > 0 ? discardedPending : 0);
    mark.skippedChainlet = takenSkipped_.load() + static_cast<uint64_t>(skippedPending > 0 ? skippedPending : 0);
    return mark;
}

EventSender::DropCounts EventSender::getDeliveredDropCounts() {
    std::lock_guard<std::mutex> guard(pingsLock_);
    return DropCounts{deliveredDiscarded_, deliveredSkipped_};
}

uint64_t EventSender::takeUnreportedDiscardedCount() {
    // Called for its side effect: it moves pending drops, including the manager's, into the taken
    // total. With 10 then taken and 7 delivered, the result is 3.
    takeDiscardedEventCount();
    std::lock_guard<std::mutex> guard(pingsLock_);
    const uint64_t taken = takenDiscarded_.load();
    return taken > deliveredDiscarded_ ? taken - deliveredDiscarded_ : 0;
}

// Call it after takeUnreportedDiscardedCount when both are wanted, because the take in there may
// turn dropped path starts into skipped paths that this one then picks up.
uint64_t EventSender::takeUnreportedSkippedCount() {
    takeSkippedChainletEventCount();
    std::lock_guard<std::mutex> guard(pingsLock_);
    const uint64_t taken = takenSkipped_.load();
    return taken > deliveredSkipped_ ? taken - deliveredSkipped_ : 0;
}

// Records the buffer manager dropped after they were committed (a failed send, a connection
// change) count as discarded too, and with setDroppedStartsSkipped a path start among them as a
// skipped path (taken next by takeSkippedChainletEventCount): the collector learns of every loss
// from the next ping.
int32_t EventSender::takeDiscardedEventCount() {
    // Reading and zeroing in one atomic step means that a drop counted at the same moment lands in
    // this take or the next, never in both or neither.
    int64_t discarded = discardedEvents_.exchange(0);
    if (bufferManager_ != nullptr) {
        uint64_t starts = 0;
        uint64_t dropped = bufferManager_->takeDroppedRecordCount(starts);
        // The manager reports path starts apart from other records. For 5 other records and 2
        // starts, the flag gives 5 discarded and 2 skipped; without it all 7 are discarded.
        if (starts > 0 && droppedStartsSkipped_.load()) {
            skippedChainletEvents_.fetch_add(starts > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                                                       : static_cast<int32_t>(starts));
        } else {
            dropped += starts;
        }
        discarded += dropped > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(dropped);
    }
    // The result has to fit 32 bits. Any excess goes back to pending for the next take: a sum 10
    // above INT32_MAX returns INT32_MAX and leaves 10.
    if (discarded > INT32_MAX) {
        discardedEvents_.fetch_add(static_cast<int32_t>(discarded - INT32_MAX));
        discarded = INT32_MAX;
    }
    // Grows by exactly the returned amount, after the excess was put back, so no drop is in both
    // the pending and the taken count.
    takenDiscarded_.fetch_add(static_cast<uint64_t>(discarded));
    return static_cast<int32_t>(discarded);
}

int32_t EventSender::takeSkippedChainletEventCount() {
    const int32_t skipped = skippedChainletEvents_.exchange(0);
    if (skipped > 0) takenSkipped_.fetch_add(static_cast<uint64_t>(skipped));
    return skipped;
}

// Reverses a take by moving the amounts back to pending, where the next take finds them. Pass what
// the takes returned: the amounts are not compared with the totals, and a larger one would wrap
// the unsigned taken count.
void EventSender::restoreDroppedCounts(int32_t discarded, int32_t skippedChainlet) {
    if (discarded > 0) {
        takenDiscarded_.fetch_sub(static_cast<uint64_t>(discarded));
        discardedEvents_.fetch_add(discarded);
    }
    if (skippedChainlet > 0) {
        takenSkipped_.fetch_sub(static_cast<uint64_t>(skippedChainlet));
        skippedChainletEvents_.fetch_add(skippedChainlet);
    }
}

void EventSender::takeSkippedEvents(util::ArrayList<ChainletSkippedEvents>& target) { skippedEvents_.takeAll(target); }

void EventSender::restoreSkippedEvents(const util::ArrayList<ChainletSkippedEvents>& source, uint64_t from) {
    skippedEvents_.putBack(source, from);
}

// ---- pending events -----------------------------------------------------------------------

bool EventSender::addPendingEvent(event::EventProvider* provider, int32_t subAgentId) {
    if (provider == nullptr) return false;
    PendingGuard guard(pendingLock_);
    const uint64_t count = pendingCount_.load(std::memory_order_relaxed);
    // A full queue refuses the event rather than overwriting one. The false result is the caller's
    // only notice of it.
    if (count >= MAX_PENDING_EVENTS) return false;
    pendingEvents_[count] = PendingEvent{provider, subAgentId};
    // Stored after the slot is filled. The release pairs with the unlocked acquire load in
    // onBufferReleased.
    pendingCount_.store(count + 1, std::memory_order_release);
    return true;
}

// Uses a freed buffer for a waiting event. True means the buffer was dealt with here, by commit or
// release, and the caller must leave it alone; false leaves it with the caller.
bool EventSender::onBufferReleased(EventBuffer* chunk) {
    // An unlocked look first, so a released buffer costs no lock while nothing is pending. The
    // count is read again under the lock, since another thread may take the last event in between.
    if (chunk == nullptr || pendingCount_.load(std::memory_order_acquire) == 0) return false;
    PendingEvent record;
    {
        // Held just long enough to remove one record. Preparing, writing and releasing run without
        // it, as the lock is not reentrant and they are calls into other classes.
        PendingGuard guard(pendingLock_);
        const uint64_t count = pendingCount_.load(std::memory_order_relaxed);
        if (count == 0) return false;
        // The newest event is taken first: a, b, c queued in that order come out as c, b, a. This
        // avoids moving entries but does not keep their order.
        record = pendingEvents_[count - 1];
        pendingCount_.store(count - 1, std::memory_order_release);
    }
    const int32_t type = record.provider->getEventType();
    if (isShuttingDown()) {
        if (isDebugShutdown()) {
            log()->log(util::Log::DEBUG, "Dropping %sEvent (event id: %d) during EventSender shutdown",
                       event::eventTypeName(type), type);
        }
        // The record has already left the queue and is given up, while the unused buffer stays
        // with the caller.
        return false;
    }
    const event::EventArguments arguments(type, record.subAgentId);
    // A provider may decline at this late point. Nothing is written then, and the buffer is given
    // back without counting a drop.
    if (!record.provider->prepare(record.subAgentId, arguments)) {
        bufferManager_->release(chunk);
        return true;
    }
    if (!writeEvent(*chunk, *record.provider, type, arguments)) {
        countDiscardedEvent(type);
        bufferManager_->release(chunk);
        return true;
    }
    // After commit the buffer belongs to the manager and must not be touched here.
    bufferManager_->commit(chunk);
    return true;
}

uint64_t EventSender::getPendingEventCount() const { return pendingCount_.load(std::memory_order_acquire); }

// ---- timer threads ------------------------------------------------------------------------

void EventSender::addTimerRunnable(util::Runnable* runnable) { addRunnable(timerRunnables_, runnable); }

void EventSender::addPingRunnable(util::Runnable* runnable) { addRunnable(pingRunnables_, runnable); }

// Takes ownership of the runnable, which lives until releaseOwned deletes it. Null is ignored.
void EventSender::addRunnable(util::ArrayList<util::Runnable*>& list, util::Runnable* runnable) {
    if (runnable == nullptr) return;
    // startThreads raises its flag under the same lock, so a registration either enters the list
    // before the threads run or goes to the rejected ones. It cannot change a list being read.
    PendingGuard guard(rejectedLock_);
    // Once the threads run, the lists are read without a lock: a late registration is kept
    // (so that the caller's pointer stays valid) but never run.
    util::ArrayList<util::Runnable*>& target = areThreadsStarted() ? rejectedRunnables_ : list;
    try {
        target.add(runnable);
    } catch (const std::bad_alloc&) {
        // The list could not grow, so nothing would ever free the runnable; as its owner, this
        // method deletes it.
        delete runnable;
    }
}

void EventSender::setTimerClock(TimerClock* clock) {
    // Silently ignored once the threads run, since they read clock_ without a lock. A clock set in
    // time is not deleted here, so it must outlive the threads; null selects the real one.
    if (areThreadsStarted()) return;
    clock_ = clock != nullptr ? clock : &realClock_;
}

void EventSender::setTimerPeriod(int64_t micros) {
    // A period of zero or less is refused, and after the start a change would come too late,
    // because the loop copies the period once.
    if (areThreadsStarted() || micros <= 0) return;
    timerPeriod_ = micros;
}

// Tells how far a run is from the period grid, folded into half a period either way. With period
// 1000 and nextRun 5000, a start at 5030 gives 30, at 7030 also 30, at 5900 it gives -100, and at
// 4200 it gives 200. Whole missed periods and clock jumps therefore vanish instead of causing a
// burst of runs.
int64_t EventSender::computeDrift(int64_t start, int64_t nextRun, int64_t period) {
    if (period <= 0) return 0;
    int64_t drift = (start - nextRun) % period;  // sign of the dividend
    if (drift > period / 2) {
        drift -= period;
    } else if (drift < -(period / 2)) {
        drift += period;
    }
    return drift;
}

void EventSender::startThreads() {
    {
        // The lists are frozen before any thread exists that reads them without a lock.
        PendingGuard guard(rejectedLock_);
        threadsStarted_.store(true, std::memory_order_release);
    }
    bufferManager_->startSendThread();
    // The null tests let a repeated call leave running threads in place instead of replacing them.
    if (pingThread_ == nullptr) pingThread_ = createTimerThread(false);
    if (timerThread_ == nullptr) timerThread_ = createTimerThread(true);
}

std::unique_ptr<util::AprThread> EventSender::createTimerThread(bool isTimerThread) {
    // Held by the unique_ptr before start is called, so the object is freed if starting throws.
    std::unique_ptr<util::AprThread> thread(
        new util::AprThread(isTimerThread ? &timerBody_ : &pingBody_, nullptr, pool_.getPool()));
    thread->start(util::getRequiredThreadStackSize());
    return thread;
}

void EventSender::timerThreadBody(apr_thread_t* thread, bool isTimerThread) {
    util::guardEntry(
        {"EventSender::timerThreadMain", "src\\agent\\communication\\EventSender", __LINE__}, [this] { return log(); },
        [&] { runTimerThread(thread, isTimerThread); });
}

void EventSender::runTimerThread(apr_thread_t* thread, bool isTimerThread) {
    BaseAgent* agent = getAgent();
    util::CpuConsumption* cpu = agent != nullptr ? agent->getCpuConsumption() : nullptr;
    if (cpu != nullptr) cpu->registerCurrentThread(util::String(isTimerThread ? "nativeTimer" : "pingTimer"));
    // The timer thread's start and stop hooks: a failure is logged and the thread goes on.
    auto runHook = [this](void (EventSender::*hook)()) {
        try {
            (this->*hook)();
        } catch (const std::exception& e) {
            logTimerFailure(e.what());
        } catch (...) {
            logTimerFailure(nullptr);
        }
    };
    if (isTimerThread) runHook(&EventSender::onTimerThreadStart);
    if (util::Log::isLoggable(log(), util::Log::FINE)) {
        log()->log(util::Log::FINE, isTimerThread ? "Timer thread started." : "Ping thread started.");
    }
    runTimerLoop(thread, isTimerThread);
    // Runs on the timer thread itself, so the join in stopTimerThread also waits for this hook.
    if (isTimerThread) runHook(&EventSender::onTimerThreadStop);
}

// Null stands for an exception that is not a std::exception and so has no text.
void EventSender::logTimerFailure(const char* what) {
    if (!util::Log::isLoggable(log(), util::Log::WARNING)) return;
    if (what != nullptr) {
        log()->log(util::Log::WARNING, "Exception occurred in timer thread: %s", what);
    } else {
        log()->log(util::Log::WARNING, "Unexpected exception occurred in timer thread.");
    }
}

// Body shared by both threads, which differ in condition, runnables and extra work. The first tick
// comes one full period after the start; later waits are shortened or lengthened to stay on the
// period grid.
void EventSender::runTimerLoop(apr_thread_t* thread, bool isTimerThread) {
    Configuration* configuration = getConfiguration();
    DebugFlags* debug = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    if (util::Log::isLoggable(log(), util::Log::FINE) ||
        (debug != nullptr && debug->debugLogInternalCPUMetricsNative && log() != nullptr)) {
        log()->log(util::Log::INFO, "Native timer thread started.");
    }
    BaseAgent* agent = getAgent();
    util::CpuConsumption* cpu = agent != nullptr ? agent->getCpuConsumption() : nullptr;
    util::Condition* condition = isTimerThread ? timerCondition_ : pingCondition_;
    util::ArrayList<util::Runnable*>& runnables = isTimerThread ? timerRunnables_ : pingRunnables_;
    const int64_t period = timerPeriod_;
    int64_t wait = period;
    int64_t nextRun = 0;
    bool nextRunKnown = false;
    for (;;) {
        // Disabled communication ends the thread for good, as the loop has no way back in.
        if (isShuttingDown() || !isCommunicationEnabled()) break;
        try {
            // A signal runs no tick. During shutdown the test above ends the loop; otherwise the
            // same wait begins anew.
            if (clock_->waitFor(*condition, wait)) {
                if (isDebugShutdown()) {
                    log()->log(util::Log::DEBUG, "Shutting down thread: %d",
                               isTimerThread ? TIMER_THREAD_ID : PING_THREAD_ID);
                }
                continue;
            }
            if (cpu != nullptr) cpu->updateCurrentThread();
            // Taken before the work, so the time the tick needs shows up as drift in the next
            // round.
            const int64_t start = clock_->now();
            if (isTimerThread) onTimerTick();
            // Only the ping thread reports here, so the report's plain fields have a single user
            // until shutdown, which joins this thread first.
            if (!isTimerThread) reportDisconnectedDrops(false);
            // The work above goes on while disconnected; the registered runnables skip that tick.
            if (isReady()) runRunnables(thread, runnables);
            const int64_t drift = nextRunKnown ? computeDrift(start, nextRun, period) : 0;
            if (isDebugEvents()) {
                log()->log(util::Log::DEBUG,
                           "EventSender::runTimerThread: start=%" PRId64 " nextRun=%" PRId64 " drift=%" PRId64, start,
                           nextRun, drift);
            }
            // Keeps lateness from adding up. With period 1000, a planned run at 2000 and 30 of
            // work per tick, a start at 2030 waits 970 and plans 3000; it begins at 3030, again 30
            // late and not 60.
            wait = period - drift;
            nextRun = start + wait;
            nextRunKnown = true;
        } catch (const std::exception& e) {
            // A failed tick does not end the thread. If it failed before the new wait was set, the
            // old values stay, and computeDrift folds away the periods missed.
            logTimerFailure(e.what());
        } catch (...) {
            logTimerFailure(nullptr);
        }
    }
}

void EventSender::runRunnables(apr_thread_t* thread, util::ArrayList<util::Runnable*>& runnables) {
    // One failing runnable does not keep the others from their tick.
    for (uint64_t i = 0; i < runnables.size(); ++i) {
        // Tested before each runnable, so a shutdown has to wait for the one in progress and not
        // for the whole list.
        if (isShuttingDown()) return;
        try {
            runnables[i]->run(thread, static_cast<void*>(this));
        } catch (const std::exception& e) {
            logTimerFailure(e.what());
        } catch (...) {
            logTimerFailure(nullptr);
        }
    }
}

// The caller must have set shuttingDown_ already, or the woken thread would simply wait again. The
// pointer is empty afterwards, which makes a later call from the destructor do nothing.
void EventSender::stopTimerThread(std::unique_ptr<util::AprThread>& thread, util::Condition* condition,
                                  const char* name) {
    if (thread == nullptr) return;
    const bool debug = isDebugShutdown();
    if (debug) log()->log(util::Log::DEBUG, "Waiting for EventSender %s to exit", name);
    condition->signal();
    try {
        // A failed join is swallowed so that the rest of the shutdown still happens.
        if (thread->isRunning()) thread->join();
    } catch (const util::AprException&) {
    }
    if (debug) log()->log(util::Log::DEBUG, "Waiting for EventSender %s to exit: done", name);
    thread.reset();
}

void EventSender::shutdown() {
    // The exchange lets exactly one caller through; any other returns at once, possibly before the
    // first has finished.
    if (shuttingDown_.exchange(true)) return;
    if (util::Log::isLoggable(log(), util::Log::FINE)) log()->log(util::Log::FINE, "Shutting down EventSender");
    stopTimerThread(timerThread_, timerCondition_, "timerThread");
    stopTimerThread(pingThread_, pingCondition_, "pingThread");
    const bool debug = isDebugShutdown();
    if (debug) log()->log(util::Log::DEBUG, "Waiting for BufferManager to shutdown");
    try {
        // Its send thread leaves ensureConnected when it sees the flag (the condition's signal
        // may have been taken by the timer thread).
        timerCondition_->signal();
        // The send thread has to be stopped before logOffChannel, whose final flush uses the same
        // connection and buffers from this thread.
        bufferManager_->shutdown();
    } catch (const std::exception& e) {
        // Logged only, so the log-off and the loss reports below still take place.
        if (util::Log::isLoggable(log(), util::Log::SEVERE)) {
            log()->log(util::Log::SEVERE, "Exception shutting down buffer manager: %s", e.what());
        }
    }
    if (debug) log()->log(util::Log::DEBUG, "Waiting for BufferManager to shutdown: done");
    uint64_t pingsDeliveredBefore;
    {
        std::lock_guard<std::mutex> guard(pingsLock_);
        // The baseline for the final ping, read before that ping is sent: a higher value after
        // settleDelivery shows that a ping got through during the log-off.
        pingsDeliveredBefore = pingsDelivered_;
    }
    logOffChannel(false, true);
    // What the collector never got from the closed connection is dropped now, and the pings
    // before it delivered.
    bufferManager_->settleDelivery();
    reportDisconnectedDrops(true);
    reportUndelivered(pingsDeliveredBefore);
    reportDropsByType();
}

void EventSender::reportDropsByType() {
    // Tested first to save walking through 256 types for a line that would not be written.
    if (!util::Log::isLoggable(log(), util::Log::INFO)) return;
    // The pings count drops of every kind together; this tells them apart.
    std::string text;
    for (int32_t type = 0; type < 256; ++type) {
        const uint64_t dropped = getDroppedEventCount(type);
        if (dropped == 0) continue;
        if (!text.empty()) text += ", ";
        // Builds entries such as "3:12, 7:1", meaning twelve drops of type 3 and one of type 7.
        text += std::to_string(type) + ":" + std::to_string(dropped);
    }
    if (!text.empty()) log()->log(util::Log::INFO, "EventSender: dropped events by type (type:count): %s", text.c_str());
}

// Logs the drops added since the previous line: a total of 50 with 30 already logged reports 20.
// Called by the ping thread and, once that is joined, by shutdown, so its two plain fields need no
// lock.
void EventSender::reportDisconnectedDrops(bool atShutdown) {
    const uint64_t total = disconnectedDrops_.load(std::memory_order_relaxed);
    if (total == disconnectedDropsLogged_) return;
    // The ping thread's clock (the shut-down logs whatever is left, whenever it comes).
    const int64_t now = atShutdown ? lastDisconnectedReport_ : clock_->now();
    // The first report is not held back, as the stored time is still 0. Later ones keep the
    // interval, except that a clock set back behind the last report lets the line out at once
    // instead of silencing it for long.
    if (!atShutdown && lastDisconnectedReport_ != 0 && now - lastDisconnectedReport_ < DISCONNECTED_REPORT_INTERVAL &&
        now >= lastDisconnectedReport_) {
        return;
    }
    if (util::Log::isLoggable(log(), util::Log::WARNING)) {
        log()->log(util::Log::WARNING, "EventSender: %" PRIu64 " events dropped while no collector was connected",
                   total - disconnectedDropsLogged_);
    }
    // Advanced even when the log level suppresses the line, so the same drops are not reported
    // later.
    disconnectedDropsLogged_ = total;
    lastDisconnectedReport_ = now;
}

// Splits what no delivered ping has reported into events still queued at the end, other drops, and
// skipped paths. Relies on settleDelivery having run.
void EventSender::reportUndelivered(uint64_t pingsDeliveredBefore) {
    // Whatever the final flush left behind goes now, counted with the rest.
    const uint64_t leftBehind = bufferManager_->dropQueued();
    const uint64_t atShutdown = bufferManager_->getShutdownDroppedCount();
    bool finalPingWent;
    {
        std::lock_guard<std::mutex> guard(pingsLock_);
        finalPingWent = pingsDelivered_ > pingsDeliveredBefore;
    }
    // Comes before the skipped count because this take can add dropped path starts to the skipped
    // paths.
    const uint64_t discarded = takeUnreportedDiscardedCount();
    const uint64_t skipped = takeUnreportedSkippedCount();
    // The records dropped when the send thread stopped were counted in the final ping; those
    // left after the final flush never were.
    uint64_t queued = leftBehind + (finalPingWent ? 0 : atShutdown);
    // Queued records may include path starts that were counted as skipped paths, so the sum can
    // exceed the discarded count. The cap keeps the unsigned subtraction from wrapping: 3 left
    // behind plus 4 at shutdown, against 5 discarded, gives 5 queued and 0 dropped; against 10 it
    // gives 7 and 3.
    if (queued > discarded) queued = discarded;
    const uint64_t dropped = discarded - queued;
    if (!util::Log::isLoggable(log(), util::Log::WARNING)) return;
    // Any unreported loss takes the first message. The second is for records dropped at shutdown
    // that leave no unreported count behind.
    if (queued + dropped + skipped > 0) {
        log()->log(util::Log::WARNING,
                   "EventSender: shut-down could not deliver everything: %" PRIu64 " events still queued, %" PRIu64
                   " events dropped since the last ping that reached the collector, %" PRIu64 " paths skipped",
                   queued, dropped, skipped);
    } else if (atShutdown > 0) {
        log()->log(util::Log::WARNING,
                   "EventSender: %" PRIu64 " queued events could not be sent before shut-down; the final ping "
                   "reported them to the collector",
                   atShutdown);
    }
}

}  // namespace communication
}  // namespace agent
