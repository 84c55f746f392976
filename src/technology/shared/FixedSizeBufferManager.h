// The buffer manager with one preallocated block of chunks, a free ring, send lanes and the
// "eventSender" thread that copies committed records into a 512 KiB send buffer and writes it to
// the event channel.
//
// Send lanes: every thread that commits to a manager gets a lane of its own, a list of committed
// chains linked through their first chunks, which only that thread appends to (plain stores, no
// locked instruction) and which the consumer follows, so a thread's records keep the order the
// thread made them in. Between threads there is no order. A lane counts as full at LANE_CAPACITY
// records (at most half the pool); when one passes half of that, or a magazine refill finds less
// than half of the pool free, a sleeping send thread is woken at once instead of after its wait,
// and with fewer records queued than that it waits for its period, so that it drains in batches.
// A pass takes each lane as far as it had reached when the pass came to it, never the records
// being written meanwhile.
// When a thread ends, or turns to another manager, its lane is closed; the consumer drains it and
// then frees it. A thread without a lane (more than REGISTRY_CAPACITY managers alive, or no
// memory for one) uses the shared send ring under its lock.
//
// What moves between cores per event: the record's chunk lines (written by the producer, read
// and reset by the consumer, written again when the chunk comes back; requested for writing
// PREFETCH_AHEAD events early), the link in the previous record's first chunk and an eighth of a
// line of the lane's record hints. Every LANE_CAPACITY / 8 records: the line with the consumer's
// count of a lane, which its producer reads, and the copy of the producer's count, which the
// waiting consumer reads. Once per batch: the line with the producer's count, and the lane's
// recycled chunks (RETURN_BATCH pointers). Once per MAGAZINE_SIZE events when none were
// recycled: the free ring's lock and slots. The drop counters and the saturation flag are
// written only when an event is refused.
//
// Rings: producers pop the free ring under its spinning lock. The consumer (the send thread, or a
// thread running flushAll or discard) takes the lanes, pops the shared send ring and pushes the
// free ring without locks; consumers are serialised among themselves by the drain lock, which
// producers never take. Producers therefore never block on the network or on the consumer:
// without a free chunk they get null and drop their event.
//
// Magazines: with a pool of MAGAZINE_MIN_POOL chunks or more, every producing thread keeps free
// chunks of its own, in an array on its lane: those the consumer recycled from its lane (up to
// RETURN_BATCH, handed back on the lane), else up to MAGAZINE_SIZE taken from the free ring under
// one taking of its lock (or carved at once), so that most events touch no line of the ring. A
// thread gives its magazine back (as released chains, which the consumer recycles) when it ends
// or turns to another manager; a manager that is gone by then is left alone. Magazine chunks
// count as in use for the saturation rule and the usage statistic.
//
// Memory: the block comes as zero pages from calloc and a chunk is carved from it only when the
// free ring is empty. The ring therefore circulates just as many chunks as the load has ever
// needed at once, and the rest of the block never becomes resident; a burst or a lost
// connection can still use the whole pool.
//
// Delivery: the channel carries committed records back to back. A record may be split between
// two writes; when the connection changes between them (the strategy attached again), the tail
// is dropped, so that a new connection always starts at a record boundary. A path's start and
// the record after it on its lane (its method entry) go out in one write, so that a process
// killed between two writes does not leave the start at the collector without it: a pass of the
// send thread that finds a start as its lane's last record leaves it there for the passes in
// half the thread's wait period (WAIT_TIMEOUT) from the first, so that the pass after the
// thread's next wait takes it, alone if need be (as a flush does at once, or a pass over a
// closed lane); a pair that the send buffer has no room left
// for goes into the next, and a send cut into several writes ends none inside a pair (the
// strategy asks keepWhole). A write that fails
// part-way delivers the records that went out whole; the rest are dropped. Every committed
// record is either written whole or counted in getDroppedRecordCount (by its type as well), and
// the listener learns which ping records went out (onPingsSent). Where the strategy tells what
// the peer acknowledged (plain TCP), written is not yet delivered: a connection's latest records
// are booked, its pings count as delivered once the peer has acknowledged them, and when the
// connection ends what the peer never gets from it is dropped, by type, once.
//
// Files: FixedSizeBufferManager.cpp the block, the magazines and the producers' acquire, commit
// and release; ...Drain.cpp the consumer's passes over the lanes and the shared ring and the
// chunks' recycling; ...Delivery.cpp the send buffer's writes and what a cut or short write
// delivers; ...SendThread.cpp "eventSender", flush and shut-down; ...Statistics.cpp the counts.
// SendLane.h, ThreadSlot.h, ManagerRegistry.h and DropCounter.h hold the lanes, the threads'
// slots, the managers alive and the drop counts.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/communication/BufferManager.h"
#include "agent/communication/SendStrategy.h"
#include "technology/shared/DropCounter.h"
#include "util/AprPool.h"
#include "util/AprThread.h"

namespace util {
class AtomicQueue;
class Condition;
class Counter;
class Log;
class Mutex;
}  // namespace util

namespace agent {
class BaseAgent;
class DebugFlag;
class DebugFlags;
namespace communication {
class ByteBuffer;
struct EventChunk;
}  // namespace communication
}  // namespace agent

namespace technology {
namespace shared {

using agent::BaseAgent;
using agent::DebugFlags;
using agent::communication::ByteBuffer;
using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using agent::communication::SendStrategy;

class FixedSizeBufferManager : public agent::communication::BufferManager {
public:
    static constexpr uint32_t SEND_BUFFER_SIZE = 524288;
    static constexpr int32_t EVENT_START_ROOT_PATH = agent::communication::event::EVENT_START_ROOT_PATH;
    // The starts of paths, which saturation holds back so that the paths already started keep
    // the room for the rest of their events: a path goes out whole or its start is refused.
    static constexpr bool isPathStart(int32_t eventType) { return agent::communication::event::isPathStart(eventType); }
    static constexpr int32_t MAGAZINE_MIN_POOL = 65536;
    static constexpr uint32_t MAGAZINE_SIZE = 32;
    // Takes ahead at which a magazine's chunk is requested for writing.
    static constexpr uint32_t PREFETCH_AHEAD = 8;
    // With magazines, the consumer gives up to this many recycled chunks back to the lane they
    // came from, for its producer's next refill; a thread keeps at most twice this many.
    static constexpr uint32_t RETURN_BATCH = 32;
    // Records at which a send lane counts as full (or half the pool, when that is less).
    static constexpr uint32_t LANE_CAPACITY = 1024;
    // Managers alive at once that give their producers lanes and magazines.
    static constexpr size_t REGISTRY_CAPACITY = 256;

    static constexpr int64_t IDLE_SEND_TIMEOUT = 100000;
    static constexpr int64_t IDLE_SEND_TIMEOUT_INCREASED = 400000;
    static constexpr int64_t WAIT_TIMEOUT = 30000;
    static constexpr int64_t WAIT_TIMEOUT_INCREASED = 120000;
    static constexpr int64_t USAGE_SAMPLE_INTERVAL = 50000;
    static constexpr int64_t SHUTDOWN_FLUSH_TIMEOUT = 10000000;

    // agent (its log, debug flags, CPU accounting and reconnect hook) and strategy are not owned
    // and outlive this object; agent may be null, and so may strategy (nothing is ever sent then). Chunk size, count and threshold are clamped to
    // their bounds (logged at warning). Allocation of the block is tried four times, halving the
    // count each time; after the fourth failure std::bad_alloc is thrown. Throws AprException
    // when a lock cannot be made.
    FixedSizeBufferManager(BaseAgent* agent, SendStrategy* strategy, uint32_t technologyType,
                           uint32_t thresholdPercent, uint32_t chunkSize, int32_t chunkCount);
    // Shuts down unless that has happened, then frees everything.
    ~FixedSizeBufferManager() override;

    // Starts "eventSender". Throws AprException ("apr_threadattr_create failed",
    // "ensureAprThreadAttrStackSize failed", "apr_thread_create failed"); a second call does
    // nothing.
    void startSendThread() override;
    // Null when the free ring is empty, or for a path start (isPathStart) while more chunks than
    // the saturation limit are in use. Any thread, lock-free apart from the free ring's short lock.
    EventBuffer* acquire(int32_t eventType) override;
    // A record longer than 0xFFFFFF bytes (or without its 4 header bytes) is released and counted
    // as dropped. Any thread.
    void commit(EventBuffer* buffer) override;
    // Any thread.
    void release(EventBuffer* buffer) override;
    // Drains and sends until the send ring is empty, the channel is not ready or timeoutMicros has
    // passed, also when another consumer holds the drain lock for that long. Blocks the caller.
    void flushAll(int64_t timeoutMicros) override;
    // Stops the send thread after it has flushed for at most the shut-down flush time-out
    // (SHUTDOWN_FLUSH_TIMEOUT); when the thread is still busy a second later (a stalled
    // connection), the strategy is aborted so that the blocked write ends. Never waits longer.
    void shutdown() override;
    void takeStatistics(util::Counter& target) override;
    void setDiscardPending(bool discard) override;

    void requestFlush(int64_t timeoutMicros) override;

    bool getCommitMark(uint64_t& lane, uint64_t& records) override;

    // Gives the calling thread's magazine back and closes its lane; at thread end.
    static void leaveThreadSlot();

    // For tests and statistics.
    int32_t getChunkCount() const override { return chunkCount_; }
    uint32_t getSaturationLimit() const { return saturationLimit_; }
    uint32_t getFreeChunkCount() const;
    // Records committed or released and not yet taken by the consumer, over all lanes.
    uint32_t getQueuedCount() const;
    // The records in a lane at which a sleeping send thread is woken.
    uint32_t getLaneWakeCount() const { return laneWakeAt_; }
    // Lanes not yet freed (closed ones are freed once drained).
    size_t getLaneCount() const;
    // The process's fork hooks only: the lane list's lock is held across fork, so that a child
    // opening its lane never waits for a send thread of the parent that had it at the fork.
    void lockLanesForFork() { lanesLock_.lock(); }
    void unlockLanesAfterFork() { lanesLock_.unlock(); }
    // Committed records that were not delivered: too long, lost in a failed or short write, cut
    // by a change of connection, or discarded.
    uint64_t getDroppedRecordCount() const { return drops_.total(); }
    uint64_t takeDroppedRecordCount(uint64_t& pathStarts) override;
    uint64_t getDroppedRecordCount(int32_t eventType) const override;
    uint64_t getShutdownDroppedCount() const override { return shutdownDropped_.load(std::memory_order_relaxed); }
    uint64_t dropQueued() override;
    void settleDelivery() override;
    bool isShutDown() const override { return shutdown_.load(std::memory_order_acquire); }
    // The shut-down flush time-out; set before shutdown.
    void setShutdownFlushTimeout(int64_t micros) { shutdownFlushTimeout_.store(micros); }

private:
    struct SendLane;
    struct ThreadSlot;
    friend struct ThreadSlot;
    static thread_local ThreadSlot slot_;

    // The send thread's body: the loop in the guard, then the stopped signal.
    void sendThreadMain();
    void runSendThread();
    void updateTimeouts();
    void waitForWork();
    // Consumer only (drain lock held).
    // Answers false when it stopped at shut-down or the deadline.
    bool drainQueue(bool sendRemainder, bool ignoreShutdown, int64_t deadline);
    // A pass of the send thread found path start record (from 1) as the lane's last: true while it
    // is to stay in the lane for the record after it.
    bool holdLoneStart(SendLane& lane, uint64_t record);
    // The calling thread's lane, opened on first use; null when it cannot have one.
    SendLane* ownLane();
    void pushLane(SendLane* lane, EventChunk* first);
    // Onto the shared send ring; false when it is full.
    bool pushShared(EventChunk* first);
    // Wakes the send thread if it sleeps.
    void wakeSender();
    // Consumer only: the lanes to drain, the drained closed ones freed.
    void collectLanes();
    // Consumer only: the lane's next chain, or null; recycles the one before it.
    EventChunk* nextChain(SendLane* lane);
    // Consumer only: when the calling thread is the lane's producer and the lane holds nothing
    // more, recycles the head's chunk too.
    void detachOwnHead(SendLane* lane);
    // exact: from the producers' counts, else from their published copies, which are cheaper to
    // read while they write and can be a few records behind.
    uint64_t queuedCount(bool exact = true) const;
    // Consumer only: hands the chunks recycled for returning_'s producer to its lane (or to the
    // free ring when the lane is closed or still holds some).
    void settleReturns();
    // Consumer only: the chunks the lane's producer has not taken back go to the free ring.
    void freeReturned(SendLane* lane);
    // Consumer only: onto the free ring.
    void freeChunks(EventChunk* const* chunks, uint32_t count);
    struct ReturnsSettler {
        explicit ReturnsSettler(FixedSizeBufferManager* m) : manager(m) {}
        ~ReturnsSettler() { manager->settleReturns(); }
        FixedSizeBufferManager* manager;
    };
    void requestAhead(const SendLane& lane, uint64_t drained);
    // True when the record is in the send buffer whole, or its tail after a head that went out.
    bool copyChain(EventChunk* first);
    void recycle(EventChunk* chunk);
    void recycleChain(EventChunk* chunk);
    // A chunk never handed out before, or null when the whole block is in circulation.
    EventChunk* carveFresh();
    // For a path start: more chunks in use than the saturation limit (reported once until it
    // clears).
    bool saturated();
    // commit's every other case: a record of several chunks or outside the record format, a
    // debug line, a thread without its lane.
    void commitOther(EventBuffer* buffer);
    void commitDebugLine(const EventBuffer* buffer, uint32_t total);
    void dropMalformed(EventBuffer* buffer, uint32_t total);
    // Up to max such chunks into out, taken at once; answers how many.
    uint32_t carveFresh(EventChunk** out, uint32_t max);
    // acquire's every other case: a start of a root path, a refill, a manager without magazines.
    EventChunk* acquireOther(int32_t eventType);
    // The calling thread's lane when it is this manager's and its magazine holds a chunk.
    SendLane* stockedLane() const;
    // A chunk of the free ring, else a fresh one; null when none is left.
    EventChunk* takeFree();
    // Fills the calling thread's magazine from the free ring (or the block) and answers one chunk
    // of it, or null when none is free.
    EventChunk* refillMagazine();
    // False when the strategy wrote fewer bytes than it was given; throws std::runtime_error when
    // it failed. The buffer is empty afterwards either way.
    bool sendBuffer();
    void sendIfIdle();
    // Answers the records it dropped. tellDropped false (the shut-down's): the lanes are not told
    // of the dropped records, which no write took, so that books kept by lane (a web-server
    // master's) leave them to whoever takes those books over.
    uint64_t discardQueued(bool tellDropped = true);
    void dropBuffered();
    // After a write that ended after written of the send buffer's first end bytes: the records
    // that went out whole are delivered (the listener hears of the pings), the rest dropped.
    // tellDropped false: the lanes are told only of the records that went out whole.
    void settleBuffered(uint32_t end, uint32_t written, bool tellDropped = true);
    // Tells the listener of the send buffer's records up to end, which are about to be written
    // (or were counted): how far each lane's go, and with pings the pings among them.
    void tellLaneEnds(uint32_t end, bool pings = true);
    // After the send buffer and the lanes' records were dropped (and counted): each lane is told
    // as far as it went.
    void tellLanes();
    // The send buffer's writes, told to the listener before each (strategy_->send's listener).
    class Writes : public agent::communication::WriteListener {
    public:
        explicit Writes(FixedSizeBufferManager& manager) : manager_(manager) {}
        void onWriting(uint32_t end) override { manager_.tellLaneEnds(end); }
        uint32_t keepWhole(uint32_t position, uint32_t end) override { return manager_.keepWhole(position, end); }

    private:
        FixedSizeBufferManager& manager_;
    };
    // Where a write from position that would end at end between a pair's start and the record
    // after it ends instead (WriteListener::keepWhole).
    uint32_t keepWhole(uint32_t position, uint32_t end) const;
    void reportPings(uint32_t delivered, uint32_t lost);
    // Delivery books (consumer only). Before a connection's first write: whether the strategy
    // tells acknowledgements on it.
    void openBooks();
    void bookRecord(uint64_t end, uint8_t type);
    // Pings that will never be delivered, told after those still awaiting acknowledgement.
    void notePingsLost(uint32_t count);
    // Tells the pings the peer has acknowledged (all still open ones when closing).
    void resolvePings(uint64_t acknowledged, bool closing);
    void pollAcknowledged();
    // The connection ended with its last lostBytes never reaching the peer (-1: unknown, all
    // taken as delivered): drops the booked records among them and closes the books.
    void settleUnacknowledged(int64_t lostBytes);
    void sampleUsage();

    bool strategyReady() const;
    util::Log* log() const;
    DebugFlags* flags() const;

    BaseAgent* agent_;  // not owned
    // The agent's debug flags as at construction (they live as long as its configuration), so
    // that commit does not look them up through the configuration; null without them.
    DebugFlags* debugFlags_ = nullptr;
    // Its events flag, a flag that stays off without an agent, or null when the flags are looked
    // up on every commit.
    const agent::DebugFlag* eventsDebug_ = nullptr;
    static const agent::DebugFlag NO_DEBUG;
    util::AprPool pool_;
    char* block_ = nullptr;
    uint32_t stride_ = 0;
    util::AtomicQueue* freeRing_ = nullptr;
    util::AtomicQueue* sendRing_ = nullptr;
    // Chunks of the block from this index on were never handed out (any thread).
    std::atomic<uint32_t> freshIndex_{0};
    // With magazines, unique among the managers of the process and never 0; the threads'
    // magazines name it.
    uint64_t id_ = 0;
    bool magazines_ = false;
    ByteBuffer* sendBuffer_ = nullptr;
    util::Condition* wakeUp_ = nullptr;
    util::Condition* stopped_ = nullptr;
    util::FunctionRunnable sendBody_{[this](apr_thread_t*) { sendThreadMain(); }};
    std::unique_ptr<util::AprThread> thread_;
    util::Counter* usage_ = nullptr;
    util::Mutex* drainLock_ = nullptr;
    // The lanes in the order they were opened; lanesLock_ guards the vector, the consumer (drain
    // lock held) alone frees lanes. drained_ is the consumer's copy for one pass.
    // On a line of its own: the consumer takes it on every pass.
    alignas(64) mutable std::mutex lanesLock_;
    std::vector<SendLane*> lanes_;
    uint64_t laneSerials_ = 0;  // under lanesLock_
    // Read by producers on every commit; never written after construction.
    alignas(64) uint32_t laneWakeAt_ = 1;
    uint32_t laneCheckEvery_ = 1;
    // Set by the send thread while it waits for work with nothing queued.
    alignas(64) std::atomic<bool> sleeping_{false};
    int32_t chunkCount_ = 0;
    uint32_t saturationLimit_ = 0;
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> discardPending_{false};
    std::atomic<int64_t> flushRequest_{0};
    std::atomic<bool> saturationReported_{false};
    std::atomic<int64_t> idleSendTimeout_{IDLE_SEND_TIMEOUT};
    std::atomic<int64_t> waitTimeout_{WAIT_TIMEOUT};
    std::atomic<int64_t> shutdownFlushTimeout_{SHUTDOWN_FLUSH_TIMEOUT};
    DropCounter drops_;
    std::atomic<uint64_t> shutdownDropped_{0};
    // Consumer only, on lines of their own so that the drain's writes do not take the fields that
    // producers read away from them (drained_ to returnCount_ as well). recordsBuffered_: whole records in the send buffer;
    // continuationBytes_: bytes at its start that finish a record whose head went out in an
    // earlier write; attachCountAtLastSend_: the strategy's attach count at the last write.
    alignas(64) int64_t lastSend_ = 0;
    std::vector<SendLane*> drained_;
    // Where in the send buffer a record ends, its lane's records up to it (copied; lane 0: it
    // took none) and whether it is a ping, from the buffer's start.
    struct LaneEnd {
        uint32_t end;
        uint64_t lane;
        uint64_t records;
        bool ping;
    };
    std::vector<LaneEnd> laneEnds_;
    // Where in the send buffer each path start that goes out with the record after it ends, and
    // where that record ends, in the buffer's order.
    struct Pair {
        uint32_t startEnd;
        uint32_t end;
    };
    std::vector<Pair> pairs_;
    size_t laneEndsTold_ = 0;
    uint32_t pingsTold_ = 0;  // the pings among the ends told
    Writes writes_{*this};
    // The first chunk of the lane chain being copied, which recycling only empties.
    EventChunk* keep_ = nullptr;
    // The lane whose chains are being recycled and how many of its chunks were kept for it.
    SendLane* returning_ = nullptr;
    uint32_t returnCount_ = 0;
    int64_t lastUsageSample_ = 0;
    bool increasedTimeouts_ = false;  // send thread only
    uint32_t recordsBuffered_ = 0;
    uint32_t continuationBytes_ = 0;
    // The type of the record that continuationBytes_ finish.
    uint8_t continuationType_ = 0;
    // Ping records among recordsBuffered_.
    uint32_t pingsBuffered_ = 0;
    uint64_t attachCountAtLastSend_ = 0;
    // The books of the current connection, kept while ackBooks_: bytes written on it, the ends
    // (stream offsets modulo 2^32) and types of its latest BOOKED_RECORDS records, which cover
    // every byte its send queue can hold (records are at least 4 bytes, the queue at most the
    // 256 KiB the strategy's send buffer size gives), and its pings not yet told, oldest first (their
    // ends, or PING_LOST).
    static constexpr uint32_t BOOKED_RECORDS = 65536;
    static constexpr uint64_t PING_LOST = UINT64_MAX;
    bool booksOpen_ = false;
    bool ackBooks_ = false;
    uint64_t streamWritten_ = 0;
    uint64_t booked_ = 0;
    std::vector<uint32_t> bookedEnds_;
    std::vector<uint8_t> bookedTypes_;
    std::deque<uint64_t> pingEnds_;
};

}  // namespace shared
}  // namespace technology
