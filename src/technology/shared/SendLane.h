// A send lane of the buffer manager: one thread's committed chains for one manager, and with
// magazines the thread's free chunks (see FixedSizeBufferManager.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "agent/communication/EventChunk.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Prefetch.h"

namespace technology {
namespace shared {

// A lane's ring of record addresses; the consumer requests HINT_BATCH records ahead every
// HINT_BATCH records.
constexpr uint32_t LANE_HINTS = 64;
constexpr uint32_t HINT_BATCH = 16;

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
    // Consumer only: the records copied whole into the send buffer (or dropped).
    uint64_t copied = 0;
    // Consumer only: a path start that a pass of the send thread found as the lane's last record
    // and left for a later one (its record number, from 1; 0: none), and since when.
    uint64_t heldStart = 0;
    int64_t heldSince = 0;
    uint64_t serial = 0;  // the lane's name for getCommitMark, never 0; set before it is shared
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

}  // namespace shared
}  // namespace technology
