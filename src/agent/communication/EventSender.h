// The agent's event channel (kind 102): every event the agent produces goes out here.
//
// A producer calls a send operation: the event is written into a chain of the buffer manager's
// preallocated chunks and queued; the manager's "eventSender" thread writes it to the collector.
// A producer never waits on the network: without a free chunk the event is dropped and counted,
// and the counts travel in the next ping event. Two timer threads, "nativeTimer" and
// "pingTimer", run the registered periodic providers every period (10 s) with drift
// correction. The channel is reconnected by the send thread while the instrumentation channel
// is up, and the shut-down ends the stream with an EventSenderEOF event.
//
// Threads: send operations, the counters and addPendingEvent may be called from any thread.
// connect, disconnect and shutdown come from the agent's threads; ensureConnected and
// onBufferReleased run on the buffer manager's consumer thread; the runnables run on their timer
// thread. lock/unlock are empty: the connection is written only by the manager's consumer.
// Registration (addTimerRunnable, addPingRunnable, setTimerClock, setTimerPeriod) is accepted
// only before the threads start.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "agent/Client.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/EventProviderSet.h"
#include "agent/communication/SkippedEventsBuffer.h"
#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/ArrayList.h"

namespace util {
class Condition;
class Connection;
class NonReentrantAtomicLock;
class Runnable;
}  // namespace util

namespace agent {
namespace communication {

class BufferManager;
class SendStrategy;

namespace event {
class EventProvider;
struct EventArguments;
}  // namespace event
}  // namespace communication
}  // namespace agent

namespace agent {
namespace communication {

// Told just before pings that carry drop counts are written to the channel: what is told stays
// told if the process dies during the write, and a ping that does not go out is not recalled.
// Told as well, the same way, how far the channel's writes come in each lane (BufferListener's).
class DropCountsListener {
public:
    virtual ~DropCountsListener() = default;
    // On the buffer manager's consumer thread: the drop counts that the last of the pings about to
    // be written carries (cumulative, as getDeliveredDropCounts gives them).
    virtual void onPingsWriting(uint64_t discarded, uint64_t skippedChainlet) = 0;
    // On the consumer thread, as BufferListener's.
    virtual void onLaneWriting(uint64_t lane, uint64_t records) {
        (void)lane;
        (void)records;
    }
};

class EventSender : public Client, public EventChannel, public BufferListener {
public:
    static constexpr int64_t TIMER_PERIOD = 10000000;
    static constexpr int64_t HANDSHAKE_TIMEOUT = 300000000;
    static constexpr int64_t RECONNECT_WAIT = 1000000;
    static constexpr int64_t FINAL_FLUSH_TIMEOUT = 2000000;
    static constexpr int64_t DISCONNECT_STEP = 100000;
    // How often a log-off looks whether the collector has acknowledged everything written.
    static constexpr int64_t ACKNOWLEDGEMENT_POLL = 10000;
    // More pending records than this are never needed (one per periodic provider); further
    // registrations are refused.
    static constexpr uint64_t MAX_PENDING_EVENTS = 64;
    static constexpr int32_t TIMER_THREAD_ID = 1;
    static constexpr int32_t PING_THREAD_ID = 0;

    // The time source and the waits of the timer threads; tests replace it. Both operations run
    // on the timer threads.
    class TimerClock {
    public:
        virtual ~TimerClock() = default;
        // Microseconds on any fixed scale (the real clock: apr_time_now).
        virtual int64_t now();
        // Waits on condition for at most micros; true when it was signalled.
        virtual bool waitFor(util::Condition& condition, int64_t micros);
    };

    // agent and configuration are not owned and outlive the sender. The agent's event sender
    // parts (BaseAgent::getEventSenderParts) make the owned strategy over this sender when
    // strategy is null, the buffer manager from the configuration's saturation threshold, buffer
    // size and buffer count, and the providers. Throws AprException or std::bad_alloc, and
    // std::invalid_argument when the agent (or its parts) is missing; a given strategy is deleted
    // then.
    EventSender(BaseAgent* agent, Configuration* configuration, SendStrategy* strategy = nullptr);
    // Stops whatever still runs (timer threads, the buffer manager's send thread) without the
    // final events, then deletes the runnables, the providers, the buffer manager, the strategy
    // and the rest. The owner calls shutdown first for an orderly end of the stream.
    ~EventSender() override;

    // Client operations.
    int32_t getChannelKind() override { return CHANNEL_EVENTSENDER; }
    // Clears ready, sets the 300 s handshake time-out (it stays the socket time-out for the
    // writes) and connects; on success attaches the strategy and sets ready. The first connect
    // (reason 2) starts the threads whether or not it succeeded. 0, the connect's status, or 22
    // for an exception (thread creation failure included), logged.
    int32_t connect(int32_t reason) override;
    // Empty: the connection is written only by the buffer manager's consumer.
    void lock() override {}
    void unlock() override {}
    // logOff(keepConnection, false); answers the base's status.
    int32_t logOff(bool keepConnection) override;

    // EventChannel operations.
    // The ready flag is set and the channel is connected. Any thread.
    bool isReady() override;
    // Send thread: returns once the channel is ready again or the sender shuts down.
    void ensureConnected() override;
    // Only while ready: without keepConnection and with sendFinalEvents, sends a ping and the
    // EventSenderEOF event and flushes. Then clears ready and, unless keepConnection, waits for
    // the collector to acknowledge what was written and closes the connection, resetting it when
    // bytes are still unsent; flush and wait together take at most the final flush time-out (2 s).
    void logOff(bool keepConnection, bool sendFinalEvents) override;
    // The channel's connection; null before construction finished.
    util::Connection* getConnection() override;

    // BufferListener: consumer thread. Writes the latest pending event into chunk and commits
    // it; false (chunk back to the pool) when none is pending or the sender shuts down.
    bool onBufferReleased(EventBuffer* chunk) override;
    // BufferListener: the ping records that went out, or never will, in the order written.
    void onPingsSent(uint32_t delivered, uint32_t lost) override;
    void onPingsWriting(uint32_t count) override;
    void onLaneWriting(uint64_t lane, uint64_t records) override;

    // Hooks of the "nativeTimer" thread; empty here.
    virtual void onTimerThreadStart() {}
    virtual void onTimerThreadStop() {}
    virtual void onTimerTick() {}

    // The send operation of every type the sender sends (the SENDER and TECHNOLOGY rows of
    // event/EventTypes.h): arguments is the type's record, event::Name##Arguments, whose sub-agent
    // id is the first argument of the event (-1 for the agent's own events); the row of its
    // static type names the provider. True when the event was written or there was nothing to
    // send, false when it was dropped (and counted). Any thread; never blocks on the network.
    // The types without a rule of their own (EventRow::RULE) take sendEvent's path inline, without
    // sendTyped, on a sender of the class that took the inline sends (takeInlineSends).
    template <typename Arguments>
    __attribute__((always_inline)) bool send(const Arguments& arguments) {
        using Row = event::EventRow<Arguments>;
        event::EventProvider* provider = providers_->get(Row::SLOT);
        if (!Row::RULE && &typeid(*this) == inlineSends_) {
            return provider == nullptr || sendThrough(*provider, arguments);
        }
        return sendTyped(Row::TYPE, provider, arguments);
    }

    // The provider that send writes Arguments with on its inline road, or null when send takes
    // sendTyped for that type on this object (a rule of its own, a class that did not take the
    // inline sends) or the sender has no provider for it.
    template <typename Arguments>
    event::EventProvider* inlineProvider() const {
        using Row = event::EventRow<Arguments>;
        return !Row::RULE && &typeid(*this) == inlineSends_ ? providers_->get(Row::SLOT) : nullptr;
    }

    // send's inline road for a payload of fixed size that the caller writes itself: provider is
    // inlineProvider's for the arguments, its prepare is the default one, its write would trace
    // nothing, and fields(out) puts exactly the payloadSize bytes its write would put, through
    // out's fixed-size items (EventBuffer::putFixed). The record header (type, in sub-agent mode
    // the sub-agent id) and the payload go into the acquired chunk with one room check; a record
    // larger than a chunk takes the provider's write. Drops are counted as send counts them.
    template <typename Fields>
    __attribute__((always_inline)) bool sendFixed(event::EventProvider& provider,
                                                  const event::EventArguments& arguments, uint32_t payloadSize,
                                                  Fields&& fields) {
        const bool withSubAgent = subAgentMode_;
        const uint32_t size = (withSubAgent ? 8 : 4) + payloadSize;
        if (size > bufferManager_->getChunkSize()) return sendThrough(provider, arguments);
        provider.noteSubAgentId(arguments.subAgentId);
        const int32_t type = arguments.eventType;
        EventBuffer* buffer = bufferManager_->acquire(type);
        if (buffer == nullptr) return dropUnbuffered(type);
        // A chunk comes empty from acquire, so the record fits it whole and nothing can throw.
        buffer->putFresh(size, [&](auto& out) {
            out.putInt(type);
            if (withSubAgent) out.putInt(arguments.subAgentId);
            fields(out);
        });
        bufferManager_->commit(buffer);
        return true;
    }

    // The common send path: prepare (false: nothing to send, answers true), acquire a chain
    // for the provider's type (none: counted, false), write the type, in sub-agent mode the
    // sub-agent id, and the payload (failure: counted, released, false), commit (true).
    bool sendEvent(event::EventProvider& provider, const event::EventArguments& arguments);

    // Registration with the timer threads, accepted only before the threads start; a later
    // runnable never runs but is kept (the caller may still hold it) and deleted with the sender.
    // The sender owns runnable from the call on; null is ignored. Each tick runs the runnables in
    // registration order, while the channel is ready, as run(thread, arg) with arg the
    // EventSender* (cast back from void* to EventSender*, not to a base class).
    void addTimerRunnable(util::Runnable* runnable);
    void addPingRunnable(util::Runnable* runnable);

    // A periodic provider whose event found no buffer: its event is written into the next chunk
    // the send thread recycles. provider is not owned and must live as long as the sender. False
    // when refused (MAX_PENDING_EVENTS, or memory).
    bool addPendingEvent(event::EventProvider* provider, int32_t subAgentId = -1);
    uint64_t getPendingEventCount() const;

    // Counts one dropped event: the skipped-chainlet counter for the path starts (StartRootPath,
    // StartPath, StartLinkedRootPath), the discarded counter for every other type. Any thread.
    void countDiscardedEvent(int32_t eventType);
    // Whether a path start that the buffer manager drops after its commit is reported as a
    // skipped path (a web-server master's books count requests by their paths) instead of a
    // discarded event, as every record it drops is by default (the books of events, in which a
    // skipped path stands for all the events of a path never sent). Any thread.
    void setDroppedStartsSkipped(bool skipped) { droppedStartsSkipped_.store(skipped); }
    // Read and reset atomically.
    int32_t takeDiscardedEventCount();
    int32_t takeSkippedChainletEventCount();
    // Adds counts taken earlier back (a ping that could not be written gives them back).
    void restoreDroppedCounts(int32_t discarded, int32_t skippedChainlet);
    // Events of one type dropped since construction, before or after they were committed. Any
    // thread.
    uint64_t getDroppedEventCount(int32_t eventType) const;
    // Cumulative drop counts: every one counted so far (each count below these has been
    // counted), and the part that pings which went out carried. Once the delivered counts reach
    // a counted mark, every drop counted before the mark was read has reached the collector.
    struct DropCounts {
        uint64_t discarded = 0;
        uint64_t skippedChainlet = 0;
    };
    DropCounts getCountedDropMark() const;
    DropCounts getDeliveredDropCounts();
    // Not owned; null to stop. Any thread; the listener must stay valid until it is replaced.
    void setDropCountsListener(DropCountsListener* listener) { dropCountsListener_.store(listener); }
    // A ping has taken the drop counts it carries (PingEventProvider::write, once its payload is
    // written): once the ping goes out, those counts have reached the collector.
    void notePingWritten();
    // The chainlet ends that could not be sent.
    void takeSkippedEvents(util::ArrayList<ChainletSkippedEvents>& target);
    void restoreSkippedEvents(const util::ArrayList<ChainletSkippedEvents>& source, uint64_t from);
    SkippedEventsBuffer& getSkippedEventsBuffer() { return skippedEvents_; }

    // Starts the send thread, then "pingTimer" and "nativeTimer". Throws AprException with the
    // runtime's status; threads already started keep running.
    void startThreads();
    // Once: stops the timer threads, then the buffer manager (its send thread flushes for up to
    // 10 s), then sends a ping and the EventSenderEOF event, flushes for up to 2 s more and
    // closes the connection. Bounded also when the collector stalls. Not on a timer thread.
    // What could not be delivered is logged in one warning: the events still queued, the events
    // dropped and the paths skipped since the last ping that reached the collector. Written is
    // not yet delivered: what the collector never got from the connection (a close resets what
    // is unsent, a collector that went away did not acknowledge it) counts as dropped.
    void shutdown();
    // Ends the connection to the current collector: sends EventSenderEOF, lets the send thread
    // flush for up to timeoutMicros and log off; when the sender is still ready afterwards, logs a
    // warning and shuts the connection down. Only logs when not ready. Not on the send thread.
    void disconnect(int64_t timeoutMicros);

    bool isShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
    bool isSubAgentMode() const { return subAgentMode_; }
    bool areThreadsStarted() const { return threadsStarted_.load(std::memory_order_acquire); }
    void setCaptureEventStatistics(bool capture) { captureEventStatistics_.store(capture ? 1 : 0); }
    bool isCaptureEventStatistics() const { return captureEventStatistics_.load() != 0; }

    BufferManager* getBufferManager() const { return bufferManager_; }
    SendStrategy* getSendStrategy() const { return strategy_; }

    // Seams, before startThreads: the timer threads' clock (not owned; null restores the real
    // one) and their period in microseconds (positive).
    void setTimerClock(TimerClock* clock);
    void setTimerPeriod(int64_t micros);
    int64_t getTimerPeriod() const { return timerPeriod_; }
    // The time the final flush of the shut-down may take (FINAL_FLUSH_TIMEOUT).
    void setFinalFlushTimeout(int64_t micros) { finalFlushTimeout_.store(micros); }

    // The drift of a tick that started at start while it was due at nextRun, folded into
    // [-period/2, period/2]: the remainder with the sign of the difference, one period
    // subtracted above half a period and added below minus half a period.
    static int64_t computeDrift(int64_t start, int64_t nextRun, int64_t period);

protected:
    // The path of send for the types with a rule (EventRow::RULE), and for every type on an
    // object of a class that did not take the inline sends: type and the sender's provider for
    // it (null: none on this sender, true and nothing sent; the plain sender has none for the
    // sampler's events). Apart from sendEvent's path: a dropped EndPath puts (tag id, skipped
    // events) into the skipped-events buffer for the next ping; CloudDetected always goes with
    // sub-agent id -1, whatever the record says; RegisterSubAgent without a property set logs a
    // warning, sends nothing and answers false. A subclass overrides it to change one type's
    // handling and passes the rest on.
    virtual bool sendTyped(int32_t type, event::EventProvider* provider, const event::EventArguments& arguments);
    // The sends of the types without a rule of their own skip sendTyped on an object of exactly
    // the calling constructor's class (EventSender's own constructor takes them for itself). Only
    // for a class whose sendTyped changes nothing but the types with a rule (EventRow::RULE): a
    // subclass that overrides it, a test's double, gets every send through sendTyped again.
    void takeInlineSends() { inlineSends_ = &typeid(*this); }
    // Places a provider in a TECHNOLOGY row's slot (see EventProviderSet); constructor only.
    // provider is not owned and outlives the sends.
    void setProvider(event::ProviderSlot slot, event::EventProvider* provider);
    // Has the agent's instrumentation channel ping the collector before the event channel is
    // reconnected: 0 when it answered (InstrumentorClient::ping), else its status. Send thread.
    virtual int32_t pingInstrumentationChannel();
    // Marks the sender shutting down and stops the timer threads, without the final events. A
    // technology sender whose timer hooks use its own members calls it first in its destructor;
    // safe to call more than once.
    void stopTimerThreads();

private:
    struct PendingEvent {
        event::EventProvider* provider;
        int32_t subAgentId;
    };
    // A timer or ping thread's body: runTimerThread in the guard.
    void timerThreadBody(apr_thread_t* thread, bool isTimerThread);
    void runTimerThread(apr_thread_t* thread, bool isTimerThread);
    // A timer or ping thread's failure, logged at warning level; what is null for a non-standard one.
    void logTimerFailure(const char* what);
    void runTimerLoop(apr_thread_t* thread, bool isTimerThread);
    void addRunnable(util::ArrayList<util::Runnable*>& list, util::Runnable* runnable);
    int32_t logOffChannel(bool keepConnection, bool finalEvents);
    void releaseOwned();
    void runRunnables(apr_thread_t* thread, util::ArrayList<util::Runnable*>& runnables);
    std::unique_ptr<util::AprThread> createTimerThread(bool isTimerThread);
    void stopTimerThread(std::unique_ptr<util::AprThread>& thread, util::Condition* condition, const char* name);
    // sendEvent's path, inline in send, sendEvent and sendTyped.
    bool sendThrough(event::EventProvider& provider, const event::EventArguments& arguments);
    // writeEvent: type (the provider's), sub-agent id in sub-agent mode, payload. False on a
    // failed write.
    bool writeEvent(EventBuffer& buffer, event::EventProvider& provider, int32_t type,
                    const event::EventArguments& arguments);
    // The rare ends of sendThrough and writeEvent, out of line: the warning on an exception of a
    // write; a type without a chain (logged, counted, false); a failed write (logged, counted,
    // chain released, false).
    void logWriteFailure(int32_t type, const char* what);
    bool dropUnbuffered(int32_t type);
    bool dropUnwritten(int32_t type, EventBuffer* buffer);
    // Sends a ping and the EventSenderEOF event (sub-agent id -1).
    void sendFinalEvents();
    bool sendEndOfStream();
    // Before the connection is closed: waits until the collector has acknowledged what was
    // written, at most until deadline.
    void awaitAcknowledgement(int64_t deadline);
    // The final flush, with the socket time-out lowered to the flush's bound so that a stalled
    // collector cannot hold it longer.
    void flushFinal(int64_t timeoutMicros);
    // The drops made while the channel was not ready, logged at most once a minute (and, with
    // atShutdown, whatever is left).
    void reportDisconnectedDrops(bool atShutdown);
    // After the final events: the one warning on what did not reach the collector.
    void reportUndelivered(uint64_t pingsDeliveredBefore);
    // At the end, once no ping follows: what the collector has not been told of, the drops and
    // the skipped path starts since the last ping that went out (takes the counts).
    uint64_t takeUnreportedDiscardedCount();
    uint64_t takeUnreportedSkippedCount();
    // At the end: one line with the drops of each event type since the start, when there were any.
    void reportDropsByType();
    bool isDebugShutdown() const;
    bool isDebugEvents() const;
    util::Log* log() const { return getLog(); }

    util::AprPool pool_;
    std::atomic<int32_t> discardedEvents_{0};
    std::atomic<int32_t> skippedChainletEvents_{0};
    std::atomic<bool> droppedStartsSkipped_{false};
    BufferManager* bufferManager_ = nullptr;
    SendStrategy* strategy_ = nullptr;
    util::FunctionRunnable pingBody_{[this](apr_thread_t* thread) { timerThreadBody(thread, false); }};
    util::FunctionRunnable timerBody_{[this](apr_thread_t* thread) { timerThreadBody(thread, true); }};
    std::unique_ptr<util::AprThread> pingThread_;
    std::unique_ptr<util::AprThread> timerThread_;
    util::Condition* pingCondition_ = nullptr;
    util::Condition* timerCondition_ = nullptr;
    util::ArrayList<util::Runnable*> pingRunnables_;
    util::ArrayList<util::Runnable*> timerRunnables_;
    std::atomic<bool> threadsStarted_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> shuttingDown_{false};
    std::atomic<int32_t> captureEventStatistics_{0};
    SkippedEventsBuffer skippedEvents_;
    util::NonReentrantAtomicLock* pendingLock_ = nullptr;
    PendingEvent pendingEvents_[MAX_PENDING_EVENTS] = {};  // under pendingLock_
    std::atomic<uint64_t> pendingCount_{0};
    // Guards the runnable lists until the threads start, and the late registrations.
    util::NonReentrantAtomicLock* rejectedLock_ = nullptr;
    util::ArrayList<util::Runnable*> rejectedRunnables_;
    EventProviderSet* providers_ = nullptr;
    const std::type_info* inlineSends_ = nullptr;  // see takeInlineSends
    bool subAgentMode_ = false;
    TimerClock realClock_;
    TimerClock* clock_ = &realClock_;
    int64_t timerPeriod_ = TIMER_PERIOD;
    std::atomic<int64_t> finalFlushTimeout_{FINAL_FLUSH_TIMEOUT};
    std::atomic<uint64_t> discardedByType_[256] = {};
    // Drop counts taken into pings so far, and the part of them in pings that went out.
    std::atomic<uint64_t> takenDiscarded_{0};
    std::atomic<uint64_t> takenSkipped_{0};
    struct PingCounts {
        uint64_t discarded;
        uint64_t skipped;
    };
    std::mutex pingsLock_;
    std::deque<PingCounts> pingsInFlight_;  // under pingsLock_, in the order written
    uint64_t deliveredDiscarded_ = 0;       // under pingsLock_
    uint64_t deliveredSkipped_ = 0;         // under pingsLock_
    uint64_t pingsDelivered_ = 0;           // under pingsLock_
    std::atomic<DropCountsListener*> dropCountsListener_{nullptr};
    std::atomic<uint64_t> disconnectedDrops_{0};
    uint64_t disconnectedDropsLogged_ = 0;  // ping thread, then the shutting-down thread
    int64_t lastDisconnectedReport_ = 0;
};

// Inline: the body of every send.
__attribute__((always_inline)) inline bool EventSender::writeEvent(EventBuffer& buffer, event::EventProvider& provider,
                                                                   int32_t type,
                                                                   const event::EventArguments& arguments) {
    try {
        if (subAgentMode_) {
            buffer.putFixed(8, [&](auto& out) {
                out.putInt(type);
                out.putInt(arguments.subAgentId);
            });
        } else {
            buffer.putInt(type);
        }
        return provider.write(buffer, arguments);
    } catch (const Buffer::BufferOverflowException&) {
        return false;
    } catch (const Buffer::UTFDataFormatException& e) {
        logWriteFailure(type, e.what());
        return false;
    } catch (const std::exception& e) {
        logWriteFailure(type, e.what());
        return false;
    } catch (...) {
        return false;
    }
}

// Inline: the common path, which the method events take without a call of their own.
__attribute__((always_inline)) inline bool EventSender::sendThrough(event::EventProvider& provider,
                                                                    const event::EventArguments& arguments) {
    if (!provider.prepare(arguments.subAgentId, arguments)) return true;
    const int32_t type = provider.getEventType();
    EventBuffer* buffer = bufferManager_->acquire(type);
    if (buffer == nullptr) return dropUnbuffered(type);
    if (!writeEvent(*buffer, provider, type, arguments)) return dropUnwritten(type, buffer);
    bufferManager_->commit(buffer);
    return true;
}

}  // namespace communication
}  // namespace agent
