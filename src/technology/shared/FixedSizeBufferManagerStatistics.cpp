/*
 * Reports how much work is waiting and how full the chunk store is, for the send thread and for
 * statistics readers. The backlog is worked out on demand from the shared ring and each lane's
 * counters, while usage is sampled during draining and handed over by takeStatistics.
 */
#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>

#include <mutex>

#include "technology/shared/SendLane.h"
#include "util/AtomicQueue.h"
#include "util/Counter.h"

namespace technology {
namespace shared {

using namespace agent::communication;

uint64_t FixedSizeBufferManager::queuedCount(bool exact) const {
    uint64_t queued = sendRing_->size();
    // collectLanes deletes finished lanes under this lock, so none can vanish while its counters
    // are read.
    std::lock_guard<std::mutex> guard(lanesLock_);
    for (const SendLane* lane : lanes_) {
        // done is read first: it never passes pushed, which only grows.
        const uint64_t done = lane->done.load(std::memory_order_acquire);
        if (exact) {
            queued += lane->pushed.load(std::memory_order_acquire) - done;
        } else {
            // The copy can be behind what the consumer has already taken.
            const uint64_t published = lane->published.load(std::memory_order_relaxed);
            // With published at 10 and done at 12 the lane adds 0; the unsigned difference would
            // otherwise wrap to a huge backlog.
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

void FixedSizeBufferManager::sampleUsage() {
    const int64_t now = apr_time_now();
    if (now - lastUsageSample_ <= USAGE_SAMPLE_INTERVAL) return;
    lastUsageSample_ = now;
    // A sample is the number of chunks in use: 100 chunks with 30 free adds 70.
    usage_->add(static_cast<int64_t>(chunkCount_) - static_cast<int64_t>(getFreeChunkCount()));
}

void FixedSizeBufferManager::takeStatistics(util::Counter& target) { usage_->snapshotAndReset(target); }

uint64_t FixedSizeBufferManager::getDroppedRecordCount(int32_t eventType) const { return drops_.ofType(eventType); }

uint64_t FixedSizeBufferManager::takeDroppedRecordCount(uint64_t& pathStarts) { return drops_.take(pathStarts); }

}  // namespace shared
}  // namespace technology
