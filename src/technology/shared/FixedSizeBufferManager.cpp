#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/SendStrategy.h"
#include "platform/Thread.h"
#include "util/AprException.h"
#include "util/AtomicQueue.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Prefetch.h"
#include "util/String.h"
#include "util/ThreadStack.h"

namespace technology {
namespace shared {

using namespace agent::communication;
using agent::Configuration;

namespace {

constexpr int ALLOCATION_TRIES = 4;
// Records drained between two looks at the clock for the usage sample.
constexpr uint32_t USAGE_CHECK_EVERY = 64;
// Time a shut-down waits for the send thread beyond its flush time-out.
constexpr int64_t SHUTDOWN_GRACE = 1000000;

uint32_t alignedStride(uint32_t chunkSize) {
    return EventChunk::HEADER_SIZE + ((chunkSize + 7u) & ~7u);
}

uint32_t clampChunkSize(uint32_t size) {
    if (size < FixedSizeBufferManager::MIN_CHUNK_SIZE) return FixedSizeBufferManager::MIN_CHUNK_SIZE;
    if (size > FixedSizeBufferManager::MAX_CHUNK_SIZE) return FixedSizeBufferManager::MAX_CHUNK_SIZE;
    return size;
}

int32_t clampChunkCount(int32_t count, uint32_t stride) {
    int64_t limit = static_cast<int64_t>(FixedSizeBufferManager::MAX_BLOCK_BYTES / stride);
    if (limit > FixedSizeBufferManager::MAX_CHUNK_COUNT) limit = FixedSizeBufferManager::MAX_CHUNK_COUNT;
    if (count < FixedSizeBufferManager::MIN_CHUNK_COUNT) return FixedSizeBufferManager::MIN_CHUNK_COUNT;
    if (count > limit) return static_cast<int32_t>(limit);
    return count;
}

// The managers alive, by id: a thread that ends, or turns to another manager, gives its magazine
// back and closes its lane only on a manager that is still here. Constant-initialised and
// trivially destructible, so that it is valid for as long as the library's code can run (threads
// may end after static destruction, and a library that is unloaded leaves nothing behind). Its
// lock is held across fork, so a child never inherits it taken.
struct ManagerRegistry {
    static constexpr size_t CAPACITY = FixedSizeBufferManager::REGISTRY_CAPACITY;
    struct Entry {
        uint64_t id;  // 0: free
        FixedSizeBufferManager* manager;
    };
    std::mutex mutex;
    uint64_t nextId = 1;
    bool forkHooks = false;
    Entry live[CAPACITY] = {};

    // Under the lock. The new id, or 0 when every entry is taken (that manager has no lanes and
    // no magazines).
    uint64_t add(FixedSizeBufferManager* manager) {
        if (!forkHooks) {
            forkHooks = platform::registerForkHooks(&ManagerRegistry::prepareFork, &ManagerRegistry::afterFork,
                                                    &ManagerRegistry::afterFork);
        }
        for (Entry& entry : live) {
            if (entry.id == 0) {
                entry.id = nextId++;
                entry.manager = manager;
                return entry.id;
            }
        }
        return 0;
    }
    // Around fork: the registry's lock, then each live manager's lane lock (no thread takes them
    // the other way round), released in the parent and in the child.
    static void prepareFork() {
        instance.mutex.lock();
        for (Entry& entry : instance.live) {
            if (entry.id != 0) entry.manager->lockLanesForFork();
        }
    }
    static void afterFork() {
        for (Entry& entry : instance.live) {
            if (entry.id != 0) entry.manager->unlockLanesAfterFork();
        }
        instance.mutex.unlock();
    }
    // Under the lock.
    FixedSizeBufferManager* find(uint64_t id) const {
        for (const Entry& entry : live) {
            if (entry.id == id) return entry.manager;
        }
        return nullptr;
    }
    // Under the lock.
    void remove(uint64_t id) {
        for (Entry& entry : live) {
            if (entry.id == id) entry = Entry{};
        }
    }

    static ManagerRegistry instance;
};

ManagerRegistry ManagerRegistry::instance;
static_assert(std::is_trivially_destructible<ManagerRegistry>::value, "the registry outlives every static object");

constexpr uint8_t PING_TYPE = 29;

// The event type of a chain's record (its first chunk holds the record header).
uint8_t recordType(const EventChunk* first) { return first->length() >= 4 ? first->data()[3] : 0; }

// A lane's ring of record addresses; the consumer requests HINT_BATCH records ahead every
// HINT_BATCH records.
constexpr uint32_t LANE_HINTS = 64;
constexpr uint32_t HINT_BATCH = 16;

// Whether a chain carries any byte (a released chain carries none).
bool hasBytes(const EventChunk* chunk) {
    for (; chunk != nullptr; chunk = chunk->next()) {
        if (chunk->length() != 0) return true;
    }
    return false;
}

}  // namespace

// One thread's committed chains for one manager: a list linked through the first chunks' link
// fields, oldest first, which the producer appends to with plain stores and the consumer follows.
// The chain the consumer took last stays the list's head (its first chunk, emptied, is recycled
// when the consumer moves past it), so that the two never write the same link; stub is the head
// before the first chain. The producer's line holds the tail and the count of pushes, which the
// consumer reads once a batch; the count it reads while it waits for work is a copy on a line of
// its own, brought up to date every few pushes. The consumer's line holds the head, the count of
// chains it has finished and the closing flag, which the producer writes once.
struct FixedSizeBufferManager::SendLane {
    SendLane() {
        stub.nextOffset = 0;
        stub.usedLength = 0;
        stub.manager = nullptr;
        stub.link.current = nullptr;
        tail = &stub;
        head = &stub;
    }
    alignas(64) EventChunk* tail;  // producer only
    std::atomic<uint64_t> pushed{0};
    uint32_t sinceCheck = 0;  // producer only: pushes since it last compared the counts
    // With magazines, producer only: the thread's free chunks, taken from the end. An array, so
    // that the chunks a few takes ahead are requested for writing while their lines are still
    // with the consumer that recycled them.
    uint32_t stocked = 0;
    EventChunk* stock[MAGAZINE_SIZE];
    static_assert(MAGAZINE_SIZE >= RETURN_BATCH, "a magazine takes all the chunks returned at once");
    // pushed as the producer last published it (at most laneCheckEvery_ - 1 behind).
    alignas(64) std::atomic<uint64_t> published{0};
    alignas(64) EventChunk* head;  // consumer only
    std::atomic<uint64_t> done{0};
    std::atomic<bool> closed{false};
    EventChunk stub;  // header only
    // With magazines: chunks the consumer recycled from this lane's chains, for the producer's
    // next refill. The consumer fills returnedChunks only while returnedCount is 0 and then
    // publishes the count; the producer copies them all and sets it back to 0.
    alignas(64) std::atomic<uint32_t> returnedCount{0};
    EventChunk* returnedChunks[RETURN_BATCH];

    // Producer only: the next chunk of the magazine (it holds one). The one PREFETCH_AHEAD takes
    // later is requested for writing. The stock is kept in reverse, so that the chunks are taken
    // in the order they were recycled (or carved): mostly ascending addresses.
    EventChunk* take(uint32_t stride) {
        EventChunk* chunk = stock[--stocked];
        if (stocked >= PREFETCH_AHEAD) prefetchChunk(stock[stocked - PREFETCH_AHEAD], stride);
        return chunk;
    }
    // Producer only: fills the magazine from the returned chunks; false when there were none.
    bool takeReturned(uint32_t stride) {
        const uint32_t n = returnedCount.load(std::memory_order_acquire);
        if (n == 0) return false;
        for (uint32_t i = 0; i < n; ++i) stock[n - 1 - i] = returnedChunks[i];
        returnedCount.store(0, std::memory_order_release);
        stocked = n;
        prefetchFirst(stride);
        return true;
    }
    // After the stock was filled in the order its chunks are to be used.
    void stockFilled(uint32_t n, uint32_t stride) {
        std::reverse(stock, stock + n);
        stocked = n;
        prefetchFirst(stride);
    }
    void prefetchFirst(uint32_t stride) {
        for (uint32_t i = stocked > PREFETCH_AHEAD ? stocked - PREFETCH_AHEAD : 0; i < stocked; ++i) {
            prefetchChunk(stock[i], stride);
        }
    }
    static void prefetchChunk(const EventChunk* chunk, uint32_t stride) {
        util::prefetchForWrite(chunk);
        util::prefetchForWrite(reinterpret_cast<const char*>(chunk) + stride - 1);
    }
    // Where the latest records start, record n at n % LANE_HINTS, so that the consumer can request
    // a batch of records' lines at once instead of learning each record's address from the one
    // before it. Only a hint: a slot may still name an older record, whose lines are then
    // requested for nothing.
    alignas(64) std::atomic<EventChunk*> hints[LANE_HINTS] = {};
};

// The calling thread's state for the one manager it last used (its owner): the thread's lane,
// which holds its magazine of free chunks. Trivially destructible and
// initial-exec, so that every use is one thread-pointer-relative access; a thread that has
// entered a slot arms a thread_local reaper that leaves it when the thread ends.
struct FixedSizeBufferManager::ThreadSlot {
    uint64_t owner = 0;
    SendLane* lane = nullptr;
    bool armed = false;

    // Gives the magazine back to the owner as released chains and closes the lane, if the owner
    // is still alive; emptied either way.
    void leave() {
        if (lane != nullptr) {
            ManagerRegistry& managers = ManagerRegistry::instance;
            std::lock_guard<std::mutex> guard(managers.mutex);
            if (FixedSizeBufferManager* manager = managers.find(owner)) {
                while (lane->stocked > 0) manager->pushShared(lane->stock[--lane->stocked]);
                lane->closed.store(true, std::memory_order_release);
            }
        }
        lane = nullptr;
        owner = 0;
    }
    // Makes the slot manager's, leaving the one it had.
    void enter(uint64_t id) {
        if (owner == id) return;
        leave();
        owner = id;
        if (!armed) arm();
    }
    void arm();
};

thread_local FixedSizeBufferManager::ThreadSlot FixedSizeBufferManager::slot_
    __attribute__((tls_model("initial-exec")));

const agent::DebugFlag FixedSizeBufferManager::NO_DEBUG{false};

namespace {

struct SlotReaper {
    ~SlotReaper() { FixedSizeBufferManager::leaveThreadSlot(); }
    void arm() {}
};

thread_local SlotReaper slotReaper;

}  // namespace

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
        if (attempt < ALLOCATION_TRIES) count = count / 2 < MIN_CHUNK_COUNT ? MIN_CHUNK_COUNT : count / 2;
    }
    if (block_ == nullptr) throw std::bad_alloc();
    chunkCount_ = count;
    saturationLimit_ = static_cast<uint32_t>(static_cast<uint64_t>(count) * threshold / 100);
    const uint32_t laneCapacity = std::min<uint32_t>(LANE_CAPACITY, static_cast<uint32_t>(count) / 2);
    laneWakeAt_ = laneCapacity / 2 > 0 ? laneCapacity / 2 : 1;
    laneCheckEvery_ = laneWakeAt_ / 4 > 0 ? laneWakeAt_ / 4 : 1;
    try {
        freeRing_ = new util::AtomicQueue(pool_.getPool(), static_cast<uint32_t>(count), util::AtomicQueue::LOCKED_POP);
        sendRing_ =
            new util::AtomicQueue(pool_.getPool(), static_cast<uint32_t>(count), util::AtomicQueue::LOCKED_PUSH);
        sendBuffer_ = new ByteBuffer(SEND_BUFFER_SIZE);
        usage_ = new util::Counter(pool_.getPool());
        drainLock_ = new util::Mutex(pool_.getPool(), "BufferManagerDrainLock");
        std::lock_guard<std::mutex> guard(ManagerRegistry::instance.mutex);
        id_ = ManagerRegistry::instance.add(this);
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
    if (!shutdown_.load()) {
        try {
            shutdown();
        } catch (...) {
        }
    }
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

uint32_t FixedSizeBufferManager::getFreeChunkCount() const {
    return freeRing_->size() + static_cast<uint32_t>(chunkCount_) - freshIndex_.load(std::memory_order_relaxed);
}

uint64_t FixedSizeBufferManager::queuedCount(bool exact) const {
    uint64_t queued = sendRing_->size();
    std::lock_guard<std::mutex> guard(lanesLock_);
    for (const SendLane* lane : lanes_) {
        // done is read first: it never passes pushed, which only grows.
        const uint64_t done = lane->done.load(std::memory_order_acquire);
        if (exact) {
            queued += lane->pushed.load(std::memory_order_acquire) - done;
        } else {
            // The copy can be behind what the consumer has already taken.
            const uint64_t published = lane->published.load(std::memory_order_relaxed);
            queued += published > done ? published - done : 0;
        }
    }
    return queued;
}

uint32_t FixedSizeBufferManager::getQueuedCount() const { return static_cast<uint32_t>(queuedCount()); }

size_t FixedSizeBufferManager::getLaneCount() const {
    std::lock_guard<std::mutex> guard(lanesLock_);
    return lanes_.size();
}

void FixedSizeBufferManager::startSendThread() {
    if (thread_ != nullptr || shutdown_.load() || strategy_ == nullptr) return;
    if (wakeUp_ == nullptr) wakeUp_ = new util::Condition(pool_.getPool());
    if (stopped_ == nullptr) stopped_ = new util::Condition(pool_.getPool());
    apr_threadattr_t* attributes = nullptr;
    util::AprException::checkFormat("apr_threadattr_create failed: %s",
                                    apr_threadattr_create(&attributes, pool_.getPool()));
    util::AprException::checkFormat("ensureAprThreadAttrStackSize failed: %s",
                                    util::applyThreadStackSize(attributes, util::getRequiredThreadStackSize()));
    apr_thread_t* thread = nullptr;
    const apr_status_t status = apr_thread_create(&thread, attributes, threadMain, this, pool_.getPool());
    if (status != APR_SUCCESS) {
        thread_ = nullptr;
        util::AprException::checkFormat("apr_thread_create failed: %s", status);
    }
    thread_ = thread;
}

void* APR_THREAD_FUNC FixedSizeBufferManager::threadMain(apr_thread_t* thread, void* data) {
    auto* self = static_cast<FixedSizeBufferManager*>(data);
    // The guard in a frame of its own that returns: apr_thread_exit leaves this one by unwinding.
    struct Guarded {
        __attribute__((noinline)) static void run(FixedSizeBufferManager* self) {
            util::guardEntry(
                {"FixedSizeBufferManager::threadMain", "src\\technology\\shared\\FixedSizeBufferManager", __LINE__},
                [self] { return self->log(); }, [&] { self->runSendThread(); });
        }
    };
    Guarded::run(self);
    self->stopped_->signal();
    apr_thread_exit(thread, APR_SUCCESS);
    return nullptr;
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
        shutdownDropped_.fetch_add(discardQueued(), std::memory_order_relaxed);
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
    if (sendBuffer_->position() == 0) return;
    const int64_t elapsed = apr_time_now() - lastSend_;
    if (elapsed < 0 || elapsed > idleSendTimeout_.load()) sendBuffer();
}

bool FixedSizeBufferManager::saturated() {
    const uint32_t inUse = static_cast<uint32_t>(chunkCount_) - getFreeChunkCount();
    if (inUse > saturationLimit_) {
        if (!saturationReported_.exchange(true, std::memory_order_relaxed) &&
            util::Log::isLoggable(log(), util::Log::FINE)) {
            log()->log(util::Log::FINE, "Buffer saturation reached %d%%.",
                       static_cast<int32_t>(static_cast<uint64_t>(saturationLimit_) * 100 /
                                            static_cast<uint32_t>(chunkCount_)));
        }
        return true;
    }
    if (saturationReported_.load(std::memory_order_relaxed)) {
        saturationReported_.store(false, std::memory_order_relaxed);
    }
    return false;
}

inline FixedSizeBufferManager::SendLane* FixedSizeBufferManager::stockedLane() const {
    const ThreadSlot& own = slot_;
    return own.owner == id_ && own.lane != nullptr && own.lane->stocked != 0 ? own.lane : nullptr;
}

EventBuffer* FixedSizeBufferManager::acquire(int32_t eventType) {
    // The common case, a chunk of the thread's magazine, without a call.
    if (eventType != EVENT_START_ROOT_PATH && magazines_) {
        if (SendLane* lane = stockedLane()) return static_cast<EventBuffer*>(lane->take(stride_));
    }
    return static_cast<EventBuffer*>(acquireOther(eventType));
}

EventChunk* FixedSizeBufferManager::takeFree() {
    EventChunk* chunk = static_cast<EventChunk*>(freeRing_->pop());
    return chunk != nullptr ? chunk : carveFresh();
}

__attribute__((noinline)) EventChunk* FixedSizeBufferManager::acquireOther(int32_t eventType) {
    if (eventType == EVENT_START_ROOT_PATH && saturated()) return nullptr;
    if (!magazines_) return takeFree();
    if (SendLane* lane = stockedLane()) return lane->take(stride_);
    return refillMagazine();
}

EventChunk* FixedSizeBufferManager::refillMagazine() {
    SendLane* lane = ownLane();
    if (lane == nullptr) return takeFree();
    // First what the consumer gave back to this thread's lane, which no other thread touches.
    if (lane->takeReturned(stride_)) return lane->take(stride_);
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
    return n != 0 ? lane->take(stride_) : nullptr;
}

EventChunk* FixedSizeBufferManager::carveFresh() {
    EventChunk* chunk = nullptr;
    return carveFresh(&chunk, 1) != 0 ? chunk : nullptr;
}

uint32_t FixedSizeBufferManager::carveFresh(EventChunk** out, uint32_t max) {
    const uint32_t count = static_cast<uint32_t>(chunkCount_);
    uint32_t index = freshIndex_.load(std::memory_order_relaxed);
    uint32_t n;
    do {
        if (index >= count) return 0;
        n = count - index < max ? count - index : max;
    } while (!freshIndex_.compare_exchange_weak(index, index + n, std::memory_order_relaxed));
    char* at = block_ + static_cast<size_t>(index) * stride_;
    for (uint32_t i = 0; i < n; ++i, at += stride_) {
        EventChunk* chunk = reinterpret_cast<EventChunk*>(at);
        chunk->manager = this;
        chunk->reset();
        out[i] = chunk;
    }
    return n;
}

void FixedSizeBufferManager::commitDebugLine(const EventBuffer* buffer, uint32_t total) {
    DebugFlags* debug = debugFlags_ != nullptr ? debugFlags_ : flags();
    if (debug != nullptr && debug->debugEventsNative && log() != nullptr) {
        log()->log(util::Log::DEBUG, "releasing event type %u of size %u",
                   buffer->length() >= 4 ? static_cast<unsigned>(buffer->data()[3]) : 0u, total);
    }
}

void FixedSizeBufferManager::dropMalformed(EventBuffer* buffer, uint32_t total) {
    countDrop(recordType(buffer));
    if (recordType(buffer) == PING_TYPE) reportPings(0, 1);
    if (util::Log::isLoggable(log(), util::Log::FINE)) {
        log()->log(util::Log::FINE, "Dropping event record of %u bytes: outside the record format", total);
    }
    release(buffer);
}

void FixedSizeBufferManager::commit(EventBuffer* buffer) {
    // The common case without a call: a record of one chunk, no debug line, the thread's lane.
    if (buffer != nullptr && buffer->nextOffset == 0 && eventsDebug_ != nullptr && !eventsDebug_->get()) {
        const ThreadSlot& own = slot_;
        // A slot names a manager without lanes (id 0) only with no lane.
        if (own.owner == id_ && own.lane != nullptr && buffer->stampLength(buffer->usedLength)) {
            pushLane(own.lane, buffer);
            return;
        }
    }
    commitOther(buffer);
}

__attribute__((noinline)) void FixedSizeBufferManager::commitOther(EventBuffer* buffer) {
    if (buffer == nullptr) return;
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
        countDrop(recordType(buffer));
        if (recordType(buffer) == PING_TYPE) reportPings(0, 1);
    }
}

void FixedSizeBufferManager::release(EventBuffer* buffer) {
    if (buffer == nullptr) return;
    for (EventChunk* chunk = buffer; chunk != nullptr; chunk = chunk->next()) chunk->usedLength = 0;
    if (SendLane* lane = ownLane()) {
        pushLane(lane, buffer);
    } else {
        pushShared(buffer);
    }
}

bool FixedSizeBufferManager::pushShared(EventChunk* first) { return sendRing_->push(first); }

FixedSizeBufferManager::SendLane* FixedSizeBufferManager::ownLane() {
    if (id_ == 0) return nullptr;
    ThreadSlot& own = slot_;
    if (own.owner == id_ && own.lane != nullptr) return own.lane;
    own.enter(id_);
    SendLane* lane = new (std::nothrow) SendLane();
    if (lane == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> guard(lanesLock_);
        lanes_.push_back(lane);
    } catch (...) {
        delete lane;
        return nullptr;
    }
    own.lane = lane;
    return lane;
}

inline void FixedSizeBufferManager::pushLane(SendLane* lane, EventChunk* first) {
    // Counted first, so that a look at the counts never misses a record in the list.
    const uint64_t pushed = lane->pushed.load(std::memory_order_relaxed) + 1;
    lane->pushed.store(pushed, std::memory_order_release);
    lane->hints[pushed % LANE_HINTS].store(first, std::memory_order_relaxed);
    __atomic_store_n(&first->link.current, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&lane->tail->link.current, first, __ATOMIC_RELEASE);
    lane->tail = first;
    // The consumer's count is read only now and then (its line moves with every batch).
    if (++lane->sinceCheck >= laneCheckEvery_) {
        lane->sinceCheck = 0;
        lane->published.store(pushed, std::memory_order_relaxed);
        if (pushed - lane->done.load(std::memory_order_acquire) >= laneWakeAt_ &&
            sleeping_.load(std::memory_order_relaxed)) {
            wakeSender();
        }
    }
}

void FixedSizeBufferManager::wakeSender() {
    if (sleeping_.exchange(false, std::memory_order_acq_rel) && wakeUp_ != nullptr) wakeUp_->signal();
}

void FixedSizeBufferManager::collectLanes() {
    std::lock_guard<std::mutex> guard(lanesLock_);
    size_t kept = 0;
    for (SendLane* lane : lanes_) {
        // Closed after the thread's last push: an empty stack seen after that stays empty.
        if (lane->closed.load(std::memory_order_acquire) &&
            __atomic_load_n(&lane->head->link.current, __ATOMIC_ACQUIRE) == nullptr) {
            if (lane->head != &lane->stub) {
                lane->head->reset();
                freeRing_->pushUnlocked(lane->head);
            }
            freeReturned(lane);
            delete lane;
            continue;
        }
        lanes_[kept++] = lane;
    }
    lanes_.resize(kept);
    drained_.assign(lanes_.begin(), lanes_.end());
}

void FixedSizeBufferManager::detachOwnHead(SendLane* lane) {
    // Only the lane's own producer may take the list back to its stub: no append can race.
    ThreadSlot& own = slot_;
    if (own.owner != id_ || own.lane != lane || lane->head == &lane->stub ||
        __atomic_load_n(&lane->head->link.current, __ATOMIC_RELAXED) != nullptr) {
        return;
    }
    EventChunk* done = lane->head;
    lane->stub.link.current = nullptr;
    lane->head = &lane->stub;
    lane->tail = &lane->stub;
    recycle(done);
}

EventChunk* FixedSizeBufferManager::nextChain(SendLane* lane) {
    keep_ = nullptr;
    EventChunk* next = __atomic_load_n(&lane->head->link.current, __ATOMIC_ACQUIRE);
    if (next == nullptr) return nullptr;
    EventChunk* done = lane->head;
    lane->head = next;
    if (done != &lane->stub) recycle(done);
    // Copied and recycled like any chain, but for its first chunk, which stays the head.
    keep_ = next;
    return next;
}

void FixedSizeBufferManager::sampleUsage() {
    const int64_t now = apr_time_now();
    if (now - lastUsageSample_ <= USAGE_SAMPLE_INTERVAL) return;
    lastUsageSample_ = now;
    usage_->add(static_cast<int64_t>(chunkCount_) - static_cast<int64_t>(getFreeChunkCount()));
}

void FixedSizeBufferManager::recycle(EventChunk* chunk) {
    if (chunk == keep_) {
        chunk->nextOffset = 0;
        chunk->usedLength = 0;
        return;
    }
    chunk->reset();
    BufferListener* listener = getBufferListener();
    if (listener != nullptr && listener->onBufferReleased(static_cast<EventBuffer*>(chunk))) return;
    if (returning_ != nullptr && returnCount_ < RETURN_BATCH) {
        returning_->returnedChunks[returnCount_++] = chunk;
        return;
    }
    freeRing_->pushUnlocked(chunk);
}

void FixedSizeBufferManager::settleReturns() {
    SendLane* lane = returning_;
    const uint32_t count = returnCount_;
    returning_ = nullptr;
    returnCount_ = 0;
    if (lane == nullptr || count == 0) return;
    if (!lane->closed.load(std::memory_order_acquire)) {
        lane->returnedCount.store(count, std::memory_order_release);
        return;
    }
    freeChunks(lane->returnedChunks, count);
}

void FixedSizeBufferManager::freeReturned(SendLane* lane) {
    freeChunks(lane->returnedChunks, lane->returnedCount.exchange(0, std::memory_order_acquire));
}

void FixedSizeBufferManager::freeChunks(EventChunk* const* chunks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) freeRing_->pushUnlocked(chunks[i]);
}

void FixedSizeBufferManager::recycleChain(EventChunk* chunk) {
    while (chunk != nullptr) {
        EventChunk* next = chunk->next();
        recycle(chunk);
        chunk = next;
    }
}

bool FixedSizeBufferManager::drainQueue(bool sendRemainder, bool ignoreShutdown, int64_t deadline) {
    // A copy that failed in an earlier drain left it naming that lane's head, which may have been
    // freed since: a chain of the shared ring starting there would be emptied and never recycled.
    keep_ = nullptr;
    uint32_t done = 0;
    bool completed = true;
    // One pass takes every lane's stack once and the shared ring's records of the moment; passes
    // repeat until one finds nothing.
    for (bool found = true; found && completed;) {
        found = false;
        collectLanes();
        const uint32_t shared = sendRing_->size();
        for (size_t at = 0; at <= drained_.size() && completed; ++at) {
            SendLane* lane = at < drained_.size() ? drained_[at] : nullptr;
            // The chunks of this lane's chains go back to its producer, RETURN_BATCH at a time,
            // once it has taken the last ones.
            if (magazines_ && lane != nullptr && lane->returnedCount.load(std::memory_order_acquire) == 0) {
                returning_ = lane;
            }
            ReturnsSettler settle(this);
            // A lane is taken as far as it reached when the pass came to it: the records its
            // producer is writing meanwhile wait for the next pass instead of having their lines
            // read while they are written.
            const uint64_t reached = lane != nullptr ? lane->pushed.load(std::memory_order_acquire) : 0;
            for (uint32_t fromShared = 0;;) {
                if (!ignoreShutdown && shutdown_.load(std::memory_order_acquire)) {
                    completed = false;
                    break;
                }
                if (deadline > 0 && apr_time_now() > deadline) {
                    completed = false;
                    break;
                }
                EventChunk* chain;
                if (lane != nullptr) {
                    chain = lane->done.load(std::memory_order_relaxed) < reached ? nextChain(lane) : nullptr;
                } else {
                    chain = fromShared++ < shared ? static_cast<EventChunk*>(sendRing_->popUnlocked()) : nullptr;
                }
                if (chain == nullptr) break;
                // Reading the clock costs more than moving a small record; every
                // USAGE_CHECK_EVERY records is often enough for a sample every
                // USAGE_SAMPLE_INTERVAL.
                if (done++ % USAGE_CHECK_EVERY == 0) sampleUsage();
                found = true;
                // Finished before the copy, which may throw after recycling the chain.
                if (lane != nullptr) {
                    const uint64_t drained = lane->done.load(std::memory_order_relaxed) + 1;
                    lane->done.store(drained, std::memory_order_release);
                    if (drained % HINT_BATCH == 1) requestAhead(*lane, drained);
                }
                copyChain(chain);
            }
            keep_ = nullptr;
            if (lane != nullptr) detachOwnHead(lane);
        }
        // The send thread takes one pass and then looks at what came meanwhile (waitForWork).
        if (!ignoreShutdown) break;
    }
    if (sendRemainder && sendBuffer_->position() != 0) sendBuffer();
    return completed;
}

// The lines of the lane's next records after record drained, requested together: their waits for
// the producer's core then overlap instead of following one another.
void FixedSizeBufferManager::requestAhead(const SendLane& lane, uint64_t drained) {
    for (uint64_t n = drained + 1; n <= drained + HINT_BATCH; ++n) {
        const EventChunk* chunk = lane.hints[n % LANE_HINTS].load(std::memory_order_relaxed);
        if (chunk == nullptr) continue;
        util::prefetchForWrite(chunk);
        __builtin_prefetch(reinterpret_cast<const char*>(chunk) + 64, 0);
    }
}

void FixedSizeBufferManager::copyChain(EventChunk* first) {
    const uint8_t type = recordType(first);
    bool copied = false;    // some bytes of this record are in the send buffer or went out
    bool headSent = false;  // some went out in an earlier write
    bool broken = false;    // a write failed short: the rest of the record is not sent
    EventChunk* chunk = first;
    while (chunk != nullptr) {
        EventChunk* next = chunk->next();
        const uint32_t length = chunk->length();
        if (length != 0 && !broken) {
            if (length > sendBuffer_->remaining()) {
                bool whole;
                try {
                    whole = sendBuffer();
                } catch (...) {
                    // The write failed: this record will not be sent, whatever of it was copied.
                    countDrop(type);
                    recycleChain(chunk);
                    throw;
                }
                if (copied) {
                    if (whole) {
                        headSent = true;
                    } else {
                        broken = true;
                    }
                }
            }
            if (!broken) {
                sendBuffer_->put(chunk->data(), length);
                copied = true;
            }
        }
        recycle(chunk);
        chunk = next;
    }
    if (broken) {
        countDrop(type);
        // Whatever of this record reached the buffer after the short write is cut again.
        continuationBytes_ = 0;
        return;
    }
    if (!copied) return;
    ++recordsBuffered_;
    if (type == PING_TYPE) ++pingsBuffered_;
    if (headSent) {
        continuationBytes_ = sendBuffer_->position();
        continuationType_ = type;
    }
}

void FixedSizeBufferManager::countDrop(uint32_t eventType) {
    droppedRecords_.fetch_add(1, std::memory_order_relaxed);
    droppedByType_[eventType & 0xFF].fetch_add(1, std::memory_order_relaxed);
}

void FixedSizeBufferManager::reportPings(uint32_t delivered, uint32_t lost) {
    if (delivered == 0 && lost == 0) return;
    BufferListener* listener = getBufferListener();
    if (listener != nullptr) listener->onPingsSent(delivered, lost);
}

void FixedSizeBufferManager::dropBuffered() { settleBuffered(sendBuffer_->position(), 0); }

void FixedSizeBufferManager::settleBuffered(uint32_t end, uint32_t written) {
    // The buffer holds, in order: the tail of a record whose head went out earlier (when
    // continuationBytes_ is set), then whole records, then possibly the head of one still being
    // copied (not among recordsBuffered_).
    const uint8_t* bytes = sendBuffer_->array();
    uint32_t seen = 0;
    uint32_t pingsDelivered = 0;
    bool delivering = true;  // records go out in order: after the first cut one, none is whole
    uint32_t at = 0;
    if (continuationBytes_ > 0 && recordsBuffered_ > 0) {
        seen = 1;
        at = continuationBytes_;
        if (written >= continuationBytes_) {
            if (continuationType_ == PING_TYPE) ++pingsDelivered;
        } else {
            delivering = false;
            countDrop(continuationType_);
        }
    }
    while (seen < recordsBuffered_) {
        ++seen;
        if (at + 4 > end) {
            countDrop(0);  // not found where it should be: counted all the same
            continue;
        }
        const uint32_t length =
            (static_cast<uint32_t>(bytes[at]) << 16) | (static_cast<uint32_t>(bytes[at + 1]) << 8) | bytes[at + 2];
        const uint8_t type = bytes[at + 3];
        if (delivering && length >= 4 && at + length <= written) {
            if (type == PING_TYPE) ++pingsDelivered;
        } else {
            delivering = false;
            countDrop(type);
        }
        at += length >= 4 ? length : end;
    }
    reportPings(pingsDelivered, pingsBuffered_ > pingsDelivered ? pingsBuffered_ - pingsDelivered : 0);
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
}

bool FixedSizeBufferManager::sendBuffer() {
    if (strategy_ == nullptr) {
        dropBuffered();
        return false;
    }
    const uint64_t attachCount = strategy_->getAttachCount();
    if (attachCount != attachCountAtLastSend_) {
        if (continuationBytes_ > 0) {
            // The head of this record went out on the previous connection.
            uint8_t* bytes = sendBuffer_->array();
            const uint32_t buffered = sendBuffer_->position();
            std::memmove(bytes, bytes + continuationBytes_, buffered - continuationBytes_);
            sendBuffer_->setPosition(buffered - continuationBytes_);
            --recordsBuffered_;
            countDrop(continuationType_);
            if (continuationType_ == PING_TYPE && pingsBuffered_ > 0) {
                --pingsBuffered_;
                reportPings(0, 1);
            }
            continuationBytes_ = 0;
        }
        attachCountAtLastSend_ = attachCount;
    }
    sendBuffer_->flip();
    const uint32_t toSend = sendBuffer_->remaining();
    if (toSend == 0) {
        sendBuffer_->clear();
        return true;
    }
    uint32_t written = 0;
    try {
        written = strategy_->send(*sendBuffer_);
    } catch (const std::exception& e) {
        lastSend_ = apr_time_now();
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Exception occurred while sending events: %s", e.what());
        }
        const std::string text = e.what();
        // The strategy leaves the position after the bytes that went out.
        settleBuffered(toSend, sendBuffer_->position());
        throw std::runtime_error(text);
    } catch (...) {
        lastSend_ = apr_time_now();
        settleBuffered(toSend, sendBuffer_->position());
        throw std::runtime_error("unknown exception while sending events");
    }
    lastSend_ = apr_time_now();
    if (written < toSend) {
        if (util::Log::isLoggable(log(), util::Log::WARNING)) {
            log()->log(util::Log::WARNING, "Could not send all bytes: %d sent, %d requested to send",
                       static_cast<int32_t>(written), static_cast<int32_t>(toSend));
        }
        settleBuffered(toSend, written);
        return false;
    }
    reportPings(pingsBuffered_, 0);
    recordsBuffered_ = 0;
    pingsBuffered_ = 0;
    continuationBytes_ = 0;
    sendBuffer_->clear();
    return true;
}

uint64_t FixedSizeBufferManager::discardQueued() {
    keep_ = nullptr;  // as in drainQueue
    const uint64_t before = droppedRecords_.load(std::memory_order_relaxed);
    dropBuffered();
    uint32_t pings = 0;
    auto drop = [&](EventChunk* chain) {
        if (hasBytes(chain)) {
            const uint8_t type = recordType(chain);
            countDrop(type);
            if (type == PING_TYPE) ++pings;
        }
        recycleChain(chain);
    };
    collectLanes();
    for (SendLane* lane : drained_) {
        while (EventChunk* chain = nextChain(lane)) {
            lane->done.store(lane->done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            drop(chain);
        }
        keep_ = nullptr;
    }
    while (EventChunk* chain = static_cast<EventChunk*>(sendRing_->popUnlocked())) drop(chain);
    reportPings(0, pings);
    return droppedRecords_.load(std::memory_order_relaxed) - before;
}

uint64_t FixedSizeBufferManager::dropQueued() {
    util::AutoLock<util::Mutex> guard(drainLock_);
    return discardQueued();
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
    apr_status_t result = APR_SUCCESS;
    apr_thread_join(&result, thread_);
    thread_ = nullptr;
}

void FixedSizeBufferManager::takeStatistics(util::Counter& target) { usage_->snapshotAndReset(target); }

void FixedSizeBufferManager::setDiscardPending(bool discard) { discardPending_.store(discard); }

uint64_t FixedSizeBufferManager::getDroppedRecordCount(int32_t eventType) const {
    if (eventType < 0 || eventType > 255) return 0;
    return droppedByType_[eventType].load(std::memory_order_relaxed);
}

uint64_t FixedSizeBufferManager::takeDroppedRecordCount() {
    const uint64_t total = droppedRecords_.load(std::memory_order_relaxed);
    const uint64_t before = reportedDrops_.exchange(total);
    return total > before ? total - before : 0;
}

}  // namespace shared
}  // namespace technology
