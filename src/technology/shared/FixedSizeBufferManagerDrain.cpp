#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <mutex>

#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/RecordChain.h"
#include "technology/shared/SendLane.h"
#include "technology/shared/ThreadSlot.h"
#include "util/AtomicQueue.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/Prefetch.h"

namespace technology {
namespace shared {

using namespace agent::communication;

namespace {

// Records drained between two looks at the clock for the usage sample.
constexpr uint32_t USAGE_CHECK_EVERY = 64;

}  // namespace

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

bool FixedSizeBufferManager::holdLoneStart(SendLane& lane, uint64_t record) {
    // A closed lane's thread commits nothing more.
    if (lane.closed.load(std::memory_order_acquire)) return false;
    const int64_t now = apr_time_now();
    if (lane.heldStart != record) {
        lane.heldStart = record;
        lane.heldSince = now;
        return true;
    }
    // The pass after the thread's wait for work takes it, alone if need be.
    return now - lane.heldSince < waitTimeout_.load(std::memory_order_relaxed) / 2;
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
            // Records of a path start and the one after it still to copy, and where the start
            // ends in the send buffer.
            uint32_t pairLeft = 0;
            uint32_t startEnd = 0;
            for (uint32_t fromShared = 0;;) {
                if (pairLeft == 0 && !ignoreShutdown && shutdown_.load(std::memory_order_acquire)) {
                    completed = false;
                    break;
                }
                if (pairLeft == 0 && deadline > 0 && apr_time_now() > deadline) {
                    completed = false;
                    break;
                }
                EventChunk* chain;
                if (lane != nullptr) {
                    const uint64_t taken = lane->done.load(std::memory_order_relaxed);
                    if (taken >= reached) break;
                    // A path start goes out with the record after it: the send thread leaves one
                    // that nothing follows yet for a later pass (holdLoneStart).
                    const EventChunk* start = __atomic_load_n(&lane->head->link.current, __ATOMIC_ACQUIRE);
                    if (pairLeft == 0 && start != nullptr && isPathStart(recordType(start))) {
                        // Counted before it is linked: the next may be counted and not yet there.
                        const EventChunk* after =
                            taken + 1 < reached ? __atomic_load_n(&start->link.current, __ATOMIC_ACQUIRE) : nullptr;
                        if (after == nullptr) {
                            if (!ignoreShutdown && holdLoneStart(*lane, taken + 1)) break;
                        } else {
                            const uint64_t both = chainLength(start) + chainLength(after);
                            if (both <= SEND_BUFFER_SIZE) {
                                if (both > sendBuffer_->remaining()) sendBuffer();
                                pairLeft = 2;
                            }
                        }
                    }
                    chain = nextChain(lane);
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
                const bool ping = recordType(chain) == PING_TYPE;
                const bool buffered = copyChain(chain);
                if (lane != nullptr) lane->copied = lane->done.load(std::memory_order_relaxed);
                if (lane != nullptr || (buffered && ping)) {
                    laneEnds_.push_back(LaneEnd{sendBuffer_->position(), lane != nullptr ? lane->serial : 0,
                                                lane != nullptr ? lane->copied : 0, buffered && ping});
                }
                if (pairLeft > 0) {
                    if (!buffered) {
                        pairLeft = 0;
                    } else if (--pairLeft == 1) {
                        startEnd = sendBuffer_->position();
                    } else {
                        pairs_.push_back(Pair{startEnd, sendBuffer_->position()});
                    }
                }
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

bool FixedSizeBufferManager::copyChain(EventChunk* first) {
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
                    drops_.count(type);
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
        drops_.count(type);
        // Whatever of this record reached the buffer after the short write is cut again.
        continuationBytes_ = 0;
        return false;
    }
    if (!copied) return false;
    ++recordsBuffered_;
    if (type == PING_TYPE) ++pingsBuffered_;
    if (headSent) {
        continuationBytes_ = sendBuffer_->position();
        continuationType_ = type;
    }
    return true;
}

uint64_t FixedSizeBufferManager::discardQueued(bool tellDropped) {
    keep_ = nullptr;  // as in drainQueue
    const uint64_t before = drops_.total();
    settleBuffered(sendBuffer_->position(), 0, tellDropped);
    uint32_t pings = 0;
    auto drop = [&](EventChunk* chain) {
        if (hasBytes(chain)) {
            const uint8_t type = recordType(chain);
            drops_.count(type, tellDropped);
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
        lane->copied = lane->done.load(std::memory_order_relaxed);
        keep_ = nullptr;
    }
    while (EventChunk* chain = static_cast<EventChunk*>(sendRing_->popUnlocked())) drop(chain);
    notePingsLost(pings);
    if (tellDropped) tellLanes();
    return drops_.total() - before;
}

uint64_t FixedSizeBufferManager::dropQueued() {
    util::AutoLock<util::Mutex> guard(drainLock_);
    return discardQueued(false);
}

}  // namespace shared
}  // namespace technology
