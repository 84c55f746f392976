/*
 * Producer side of the buffer manager: it allocates the block of chunks, hands chunks to producing
 * threads and takes them back filled. acquire tries the thread's magazine first, then chunks
 * returned on its lane, the free ring and last the uncarved block. commit and release both append
 * the chain to the calling thread's lane, or to the shared ring when it has none, since freeing
 * chunks is the consumer's work. The thread-local slot ties a thread to one manager's lane and is
 * left when the thread ends. Counts that other threads change are read without a lock, so
 * saturation and wake-up decisions are approximate.
 */
#include "technology/shared/FixedSizeBufferManager.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "technology/shared/ManagerRegistry.h"
#include "technology/shared/RecordChain.h"
#include "technology/shared/SendLane.h"
#include "technology/shared/ThreadSlot.h"
#include "util/AtomicQueue.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {

using namespace agent::communication;

using agent::Configuration;

namespace {

constexpr int ALLOCATION_TRIES = 4;

// The payload is rounded up to a multiple of 8 and the header added: a size of 1021 gives
// HEADER_SIZE + 1024, and 1024 gives the same. Chunks lie back to back at this distance, so it
// also fixes how each chunk is aligned.
uint32_t alignedStride(uint32_t chunkSize) {
    return EventChunk::HEADER_SIZE + ((chunkSize + 7u) & ~7u);
}

uint32_t clampChunkSize(uint32_t size) {
    if (size < FixedSizeBufferManager::MIN_CHUNK_SIZE) return FixedSizeBufferManager::MIN_CHUNK_SIZE;
    if (size > FixedSizeBufferManager::MAX_CHUNK_SIZE) return FixedSizeBufferManager::MAX_CHUNK_SIZE;
    return size;
}

// The limit follows from the stride, so the chunk size has to be settled first. The minimum is
// tested before the limit and wins should the two ever conflict.
int32_t clampChunkCount(int32_t count, uint32_t stride) {
    int64_t limit = static_cast<int64_t>(FixedSizeBufferManager::MAX_BLOCK_BYTES / stride);
    if (limit > FixedSizeBufferManager::MAX_CHUNK_COUNT) limit = FixedSizeBufferManager::MAX_CHUNK_COUNT;
    if (count < FixedSizeBufferManager::MIN_CHUNK_COUNT) return FixedSizeBufferManager::MIN_CHUNK_COUNT;
    if (count > limit) return static_cast<int32_t>(limit);
    return count;
}

}  // namespace

// The initial-exec model reads the slot at a fixed offset from the thread pointer, without a call,
// which acquire and commit rely on. In exchange, a library loaded at run time must find room in
// the static TLS block.
thread_local FixedSizeBufferManager::ThreadSlot FixedSizeBufferManager::slot_
    __attribute__((tls_model("initial-exec")));

// Stands in for the agent's flag when there is no agent, so that commit can still take its short
// path.
const agent::DebugFlag FixedSizeBufferManager::NO_DEBUG{false};

namespace {

// Runs leaveThreadSlot at thread end on behalf of the slot, which must not have a destructor
// itself. arm is empty on purpose: calling it is a use of the thread-local object, and that use
// constructs it and registers the destructor.
struct SlotReaper {
    ~SlotReaper() { FixedSizeBufferManager::leaveThreadSlot(); }
    void arm() {}
};

thread_local SlotReaper slotReaper;

}  // namespace

// Has to run on a thread before that thread's end can close its lane. The assertion keeps the slot
// trivially destructible; a destructor in it would add an initialisation check to accesses of
// slot_.
void FixedSizeBufferManager::ThreadSlot::arm() {
    static_assert(std::is_trivially_destructible<ThreadSlot>::value, "no registration per access");
    armed = true;
    slotReaper.arm();  // its first use registers its destructor for this thread
}

void FixedSizeBufferManager::leaveThreadSlot() { slot_.leave(); }

FixedSizeBufferManager::FixedSizeBufferManager(BaseAgent* agent, SendStrategy* strategy, uint32_t technologyType,
                                               uint32_t thresholdPercent, uint32_t chunkSize, int32_t chunkCount)
    : BufferManager(strategy, technologyType, clampChunkSize(chunkSize)),
      agent_(agent),
      pool_(static_cast<apr_pool_t*>(nullptr), "FixedSizeBufferManager") {
    debugFlags_ = flags();
    // Null is left only for an agent without flags; it sends every commit through commitOther,
    // which looks the flags up again.
    eventsDebug_ = debugFlags_ != nullptr ? &debugFlags_->debugEventsNative : agent_ == nullptr ? &NO_DEBUG : nullptr;
    stride_ = alignedStride(chunkSize_);
    int32_t count = clampChunkCount(chunkCount, stride_);
    const uint32_t threshold = thresholdPercent > 100 ? 100 : thresholdPercent;
    if (chunkSize_ != chunkSize || count != chunkCount || threshold != thresholdPercent) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING,
                       "EventSender: buffer settings out of range (size %u, count %d, threshold %u%%), "
                       "using size %u, count %d, threshold %u%%",
                       chunkSize, chunkCount, thresholdPercent, chunkSize_, count, threshold);
        }
    }
    for (int attempt = 1; attempt <= ALLOCATION_TRIES; ++attempt) {
        block_ = static_cast<char*>(std::calloc(static_cast<size_t>(count), stride_));
        if (block_ != nullptr) break;
        if (util::Log::isLoggable(log(), util::Log::SEVERE)) {
            log()->log(util::Log::SEVERE,
                       "EventSender: Could not allocate %d buffers with %d bytes, we'll try to allocate %d "
                       "buffers instead ...",
                       count, static_cast<int32_t>(chunkSize_), count / 2);
        }
        // Starting from 1000 chunks the tries ask for 1000, 500, 250 and 125. The count never
        // falls below the minimum, so a try at the minimum is repeated with the same size.
        if (attempt < ALLOCATION_TRIES) count = count / 2 < MIN_CHUNK_COUNT ? MIN_CHUNK_COUNT : count / 2;
    }
    if (block_ == nullptr) throw std::bad_alloc();
    chunkCount_ = count;
    // Multiplied in 64 bits, as count times percent can exceed 32. 1000 chunks at 80% give a limit
    // of 800; at 100% the limit is the whole pool and path starts are not held back.
    saturationLimit_ = static_cast<uint32_t>(static_cast<uint64_t>(count) * threshold / 100);
    // A pool of 65536 gives capacity 1024, a wake-up at 512 records and a check every 128; a pool
    // of 100 gives 50, 25 and 6. The lower bounds of 1 cover tiny pools.
    const uint32_t laneCapacity = std::min<uint32_t>(LANE_CAPACITY, static_cast<uint32_t>(count) / 2);
    laneWakeAt_ = laneCapacity / 2 > 0 ? laneCapacity / 2 : 1;
    laneCheckEvery_ = laneWakeAt_ / 4 > 0 ? laneWakeAt_ / 4 : 1;
    // The destructor does not run when a constructor throws, so the handler frees what was made so
    // far; pointers not yet set are null and deleting them does nothing. Registration comes last,
    // so a failed construction leaves no entry in the registry.
    try {
        // Both rings have one slot per chunk of the count actually allocated, not of the count
        // asked for.
        freeRing_ = new util::AtomicQueue(pool_.getPool(), static_cast<uint32_t>(count), util::AtomicQueue::LOCKED_POP);
        sendRing_ =
            new util::AtomicQueue(pool_.getPool(), static_cast<uint32_t>(count), util::AtomicQueue::LOCKED_PUSH);
        sendBuffer_ = new ByteBuffer(SEND_BUFFER_SIZE);
        laneEnds_.reserve(4096);
        usage_ = new util::Counter(pool_.getPool());
        drainLock_ = new util::Mutex(pool_.getPool(), "BufferManagerDrainLock");
        std::lock_guard<std::mutex> guard(ManagerRegistry::instance.mutex);
        id_ = ManagerRegistry::instance.add(this);
        // With id 0 ownLane answers null, so commits use the shared ring; magazines sit on lanes
        // and are therefore off as well.
        magazines_ = id_ != 0 && count >= MAGAZINE_MIN_POOL;
    } catch (...) {
        delete drainLock_;
        delete usage_;
        delete sendBuffer_;
        delete sendRing_;
        delete freeRing_;
        std::free(block_);
        throw;
    }
}

FixedSizeBufferManager::~FixedSizeBufferManager() {
    if (id_ != 0) {
        // From here on no thread gives chunks back to this manager or closes a lane of it.
        std::lock_guard<std::mutex> guard(ManagerRegistry::instance.mutex);
        ManagerRegistry::instance.remove(id_);
    }
    // An exception leaving a destructor would end the process, so one from shutdown is swallowed
    // and the memory is freed all the same.
    if (!shutdown_.load()) {
        try {
            shutdown();
        } catch (...) {
        }
    }
    // Lanes the consumer has not freed yet. They and the objects made from pool_ go here, before
    // pool_ itself, which as a member is destroyed after this body.
    for (SendLane* lane : lanes_) delete lane;
    delete freeRing_;
    delete sendRing_;
    delete sendBuffer_;
    delete wakeUp_;
    delete stopped_;
    delete usage_;
    delete drainLock_;
    std::free(block_);
}

bool FixedSizeBufferManager::strategyReady() const { return strategy_ != nullptr && strategy_->isReady(); }

util::Log* FixedSizeBufferManager::log() const { return agent_ != nullptr ? agent_->getLog() : nullptr; }

DebugFlags* FixedSizeBufferManager::flags() const {
    if (agent_ == nullptr) return nullptr;
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

// Free are the chunks in the ring plus those never carved: of 1000 chunks with 300 carved and 120
// in the ring, 820 are free and 180 in use. The two numbers are read separately, so the sum is
// only an estimate while other threads work.
uint32_t FixedSizeBufferManager::getFreeChunkCount() const {
    return freeRing_->size() + static_cast<uint32_t>(chunkCount_) - freshIndex_.load(std::memory_order_relaxed);
}

// Exactly the limit still passes; only more chunks in use refuse the start.
bool FixedSizeBufferManager::saturated() {
    const uint32_t inUse = static_cast<uint32_t>(chunkCount_) - getFreeChunkCount();
    if (inUse > saturationLimit_) {
        // The exchange lets one thread report each time the limit is crossed, however many find it
        // at once.
        if (!saturationReported_.exchange(true, std::memory_order_relaxed) &&
            util::Log::isLoggable(log(), util::Log::FINE)) {
            log()->log(util::Log::FINE, "Buffer saturation reached %d%%.",
                       static_cast<int32_t>(static_cast<uint64_t>(saturationLimit_) * 100 /
                                            static_cast<uint32_t>(chunkCount_)));
        }
        return true;
    }
    // Looked at before it is written, so that path starts below the limit do not keep taking the
    // flag's cache line from each other.
    if (saturationReported_.load(std::memory_order_relaxed)) {
        saturationReported_.store(false, std::memory_order_relaxed);
    }
    return false;
}

// The owner is compared by id, not by address, so a slot left over from another manager never
// matches here.
inline FixedSizeBufferManager::SendLane* FixedSizeBufferManager::stockedLane() const {
    const ThreadSlot& own = slot_;
    return own.owner == id_ && own.lane != nullptr && own.lane->stocked != 0 ? own.lane : nullptr;
}

EventBuffer* FixedSizeBufferManager::acquire(int32_t eventType) {
    // The common case, a chunk of the thread's magazine, without a call.
    if (!isPathStart(eventType) && magazines_) {
        if (SendLane* lane = stockedLane()) return static_cast<EventBuffer*>(lane->take(stride_));
    }
    return static_cast<EventBuffer*>(acquireOther(eventType));
}

EventChunk* FixedSizeBufferManager::takeFree() {
    EventChunk* chunk = static_cast<EventChunk*>(freeRing_->pop());
    return chunk != nullptr ? chunk : carveFresh();
}

__attribute__((noinline)) EventChunk* FixedSizeBufferManager::acquireOther(int32_t eventType) {
    if (isPathStart(eventType) && saturated()) return nullptr;
    if (!magazines_) return takeFree();
    // A path start arrives here even with a full magazine, because acquire sends it round by the
    // saturation check.
    if (SendLane* lane = stockedLane()) return lane->take(stride_);
    return refillMagazine();
}

EventChunk* FixedSizeBufferManager::refillMagazine() {
    SendLane* lane = ownLane();
    // No lane could be opened, so there is no magazine to fill and a single chunk is taken.
    if (lane == nullptr) return takeFree();
    // First what the consumer gave back to this thread's lane, which no other thread touches.
    if (lane->takeReturned(stride_)) return lane->take(stride_);
    // Written straight over the stock array, which is empty here: this method is reached only when
    // stockedLane found nothing to take.
    uint32_t n = freeRing_->popSome(reinterpret_cast<void**>(lane->stock), MAGAZINE_SIZE);
    // Fresh chunks only when none is free, so that the rest of the block stays untouched.
    if (n == 0) n = carveFresh(lane->stock, MAGAZINE_SIZE);
    lane->stockFilled(n, stride_);
    // Half of the pool taken: the send thread should not wait out its period. The flag is looked
    // at before it is taken, so that producers do not take its line from each other while the
    // send thread is busy (a wake-up lost to that look waits at most the period).
    if (sleeping_.load(std::memory_order_relaxed) && getFreeChunkCount() < static_cast<uint32_t>(chunkCount_) / 2) {
        wakeSender();
    }
    // The wake-up above also runs when n is 0, so a producer that finds the pool exhausted still
    // rouses a sleeping send thread before its event is refused.
    return n != 0 ? lane->take(stride_) : nullptr;
}

EventChunk* FixedSizeBufferManager::carveFresh() {
    EventChunk* chunk = nullptr;
    return carveFresh(&chunk, 1) != 0 ? chunk : nullptr;
}

// Claims a run of indexes with one compare-and-swap; a failed swap reloads index, and n is worked
// out anew. With 1000 chunks, index 990 and max 32, n is 10 and later calls answer 0. Relaxed
// order is enough, since a claimed run belongs to this thread alone.
uint32_t FixedSizeBufferManager::carveFresh(EventChunk** out, uint32_t max) {
    const uint32_t count = static_cast<uint32_t>(chunkCount_);
    uint32_t index = freshIndex_.load(std::memory_order_relaxed);
    uint32_t n;
    do {
        if (index >= count) return 0;
        n = count - index < max ? count - index : max;
    } while (!freshIndex_.compare_exchange_weak(index, index + n, std::memory_order_relaxed));
    // Widened before multiplying, because the offset into a large block can exceed 32 bits.
    char* at = block_ + static_cast<size_t>(index) * stride_;
    for (uint32_t i = 0; i < n; ++i, at += stride_) {
        EventChunk* chunk = reinterpret_cast<EventChunk*>(at);
        // The block is only zeroed memory up to now, so the manager and the header state are set
        // before a chunk is handed out.
        chunk->manager = this;
        chunk->reset();
        out[i] = chunk;
    }
    return n;
}

void FixedSizeBufferManager::commitDebugLine(const EventBuffer* buffer, uint32_t total) {
    DebugFlags* debug = debugFlags_ != nullptr ? debugFlags_ : flags();
    if (debug != nullptr && debug->debugEventsNative && log() != nullptr) {
        // Byte 3 of the record is printed as its type, or 0 when the buffer is too short to have
        // one.
        log()->log(util::Log::DEBUG, "releasing event type %u of size %u",
                   buffer->length() >= 4 ? static_cast<unsigned>(buffer->data()[3]) : 0u, total);
    }
}

void FixedSizeBufferManager::dropMalformed(EventBuffer* buffer, uint32_t total) {
    drops_.count(recordType(buffer));
    if (recordType(buffer) == PING_TYPE) reportPings(0, 1);
    if (util::Log::isLoggable(log(), util::Log::FINE)) {
        log()->log(util::Log::FINE, "Dropping event record of %u bytes: outside the record format", total);
    }
    // Last, because release empties the chunks and passes them to the consumer; the type has to be
    // read before that.
    release(buffer);
}

void FixedSizeBufferManager::commit(EventBuffer* buffer) {
    // The common case without a call: a record of one chunk, no debug line, the thread's lane.
    if (buffer != nullptr && buffer->nextOffset == 0 && eventsDebug_ != nullptr && !eventsDebug_->get()) {
        const ThreadSlot& own = slot_;
        // A slot names a manager without lanes (id 0) only with no lane.
        if (own.owner == id_ && own.lane != nullptr && buffer->stampLength(buffer->usedLength)) {
            // From here the buffer belongs to the consumer, which may recycle it at once, so
            // nothing may read it afterwards.
            pushLane(own.lane, buffer);
            return;
        }
    }
    // A record whose length stampLength refused comes here too; commitOther tries again with the
    // total length and drops it if that fails.
    commitOther(buffer);
}

__attribute__((noinline)) void FixedSizeBufferManager::commitOther(EventBuffer* buffer) {
    if (buffer == nullptr) return;
    // Summed over the whole chain, and before the push, after which the chain may no longer be
    // read.
    const uint32_t total = buffer->totalLength();
    // Without the agent's flags (no agent, or none at construction) they are looked up each time.
    if (debugFlags_ == nullptr || debugFlags_->debugEventsNative) commitDebugLine(buffer, total);
    if (!buffer->stampLength(total)) {
        dropMalformed(buffer, total);
        return;
    }
    if (SendLane* lane = ownLane()) {
        pushLane(lane, buffer);
    } else if (!pushShared(buffer)) {
        drops_.count(recordType(buffer));
        if (recordType(buffer) == PING_TYPE) reportPings(0, 1);
    }
}

// The chain travels the same way as a committed record, because only the consumer may push the
// free ring. Setting usedLength to 0 in each chunk leaves it with no bytes to send.
void FixedSizeBufferManager::release(EventBuffer* buffer) {
    if (buffer == nullptr) return;
    for (EventChunk* chunk = buffer; chunk != nullptr; chunk = chunk->next()) chunk->usedLength = 0;
    if (SendLane* lane = ownLane()) {
        pushLane(lane, buffer);
    } else {
        pushShared(buffer);
    }
}

// Names the calling thread's latest push by lane serial and position in that lane. Released chains
// count as well as committed ones. Without a lane it answers false and leaves both results unset.
bool FixedSizeBufferManager::getCommitMark(uint64_t& lane, uint64_t& records) {
    SendLane* own = ownLane();
    if (own == nullptr) return false;
    lane = own->serial;
    // Relaxed is enough, as only this thread writes the count.
    records = own->pushed.load(std::memory_order_relaxed);
    return true;
}

bool FixedSizeBufferManager::pushShared(EventChunk* first) { return sendRing_->push(first); }

FixedSizeBufferManager::SendLane* FixedSizeBufferManager::ownLane() {
    if (id_ == 0) return nullptr;
    ThreadSlot& own = slot_;
    if (own.owner == id_ && own.lane != nullptr) return own.lane;
    // Turning to this manager ends the thread's tie to the one before, so a thread alternating
    // between two managers opens a new lane at each turn.
    own.enter(id_);
    SendLane* lane = new (std::nothrow) SendLane();
    if (lane == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> guard(lanesLock_);
        // Counted up before use, so serials start at 1 and 0 can mean that a record came from no
        // lane.
        lane->serial = ++laneSerials_;
        lanes_.push_back(lane);
    } catch (...) {
        delete lane;
        return nullptr;
    }
    // Set only once the lane is in lanes_. After a failure the slot has no lane, the caller falls
    // back to the shared ring, and the next call tries again.
    own.lane = lane;
    return lane;
}

// Always inline: commit's common case makes no call.
__attribute__((always_inline)) inline void FixedSizeBufferManager::pushLane(SendLane* lane, EventChunk* first) {
    // Counted first, so that a look at the counts never misses a record in the list.
    const uint64_t pushed = lane->pushed.load(std::memory_order_relaxed) + 1;
    lane->pushed.store(pushed, std::memory_order_release);
    lane->hints[pushed % LANE_HINTS].store(first, std::memory_order_relaxed);
    // The new end of the list must be null before the next store makes it reachable, or the
    // consumer would follow a stale link.
    __atomic_store_n(&first->link.current, nullptr, __ATOMIC_RELAXED);
    // The release order makes the record's bytes visible to a consumer that reads this link with
    // acquire. The previous record may be sent already, yet its first chunk is written here, which
    // is why nextChain recycles a chain only on moving to the one after it.
    __atomic_store_n(&lane->tail->link.current, first, __ATOMIC_RELEASE);
    lane->tail = first;
    // The consumer's count is read only now and then (its line moves with every batch).
    if (++lane->sinceCheck >= laneCheckEvery_) {
        lane->sinceCheck = 0;
        // With a check every 128 records and a wake-up at 512: at 640 pushed and 100 done, 540 are
        // waiting and the sender is woken; at 200 done, 440 are not enough.
        lane->published.store(pushed, std::memory_order_relaxed);
        if (pushed - lane->done.load(std::memory_order_acquire) >= laneWakeAt_ &&
            sleeping_.load(std::memory_order_relaxed)) {
            wakeSender();
        }
    }
}

// Several producers may see the flag set together; the exchange lets just one of them signal.
void FixedSizeBufferManager::wakeSender() {
    if (sleeping_.exchange(false, std::memory_order_acq_rel) && wakeUp_ != nullptr) wakeUp_->signal();
}

}  // namespace shared
}  // namespace technology
