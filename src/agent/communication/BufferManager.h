// The pool of event chunks between the threads that write events and the thread that sends them.
#pragma once

#include <atomic>
#include <cstdint>

namespace util {
class Counter;
}

namespace agent {
namespace communication {

class BufferListener;
class EventBuffer;
class SendStrategy;

class BufferManager {
public:
    // Event type that asks for a continuation chunk of a chain being written; never refused by
    // the saturation rule.
    static constexpr int32_t CONTINUATION_CHUNK = -1;
    // Bounds applied to the configured chunk size and count (a smaller chunk could not hold the
    // largest fixed-size item; a larger one would not fit the send buffer).
    static constexpr uint32_t MIN_CHUNK_SIZE = 24;
    static constexpr uint32_t MAX_CHUNK_SIZE = 65536;
    static constexpr int32_t MIN_CHUNK_COUNT = 2;
    static constexpr int32_t MAX_CHUNK_COUNT = 10000000;
    // The block of chunks never exceeds this; the count is lowered to fit.
    static constexpr uint64_t MAX_BLOCK_BYTES = 1024ULL * 1024 * 1024;

    // strategy is not owned. chunkSize is the data area of every chunk in bytes.
    BufferManager(SendStrategy* strategy, uint32_t technologyType, uint32_t chunkSize);
    virtual ~BufferManager();

    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;

    // Nothing in the base.
    virtual void startSendThread();
    // The first chunk of a new chain, or null when the event must be dropped. Any thread; never
    // blocks.
    virtual EventBuffer* acquire(int32_t eventType) = 0;
    // Stamps the record length and queues the chain for sending. The caller hands the chain over.
    virtual void commit(EventBuffer* buffer) = 0;
    // Abandons the chain; nothing of it is sent. The caller hands the chain over.
    virtual void release(EventBuffer* buffer) = 0;
    // Sends what is queued from the calling thread for at most timeoutMicros.
    virtual void flushAll(int64_t timeoutMicros) = 0;
    virtual void shutdown() = 0;
    // Copies the usage statistic into target and resets it.
    virtual void takeStatistics(util::Counter& target) = 0;
    virtual void setDiscardPending(bool discard) = 0;
    // Asks the send thread to flush for up to timeoutMicros and then log the channel off (the
    // event sender's disconnect). Any thread. Nothing in the base.
    virtual void requestFlush(int64_t timeoutMicros);
    // The chunks of the pool after clamping and allocation; 0 in the base.
    virtual int32_t getChunkCount() const { return 0; }
    // Committed records dropped since the last call (never sent), but for the path starts among
    // them, which go into pathStarts; the next ping reports them, those as skipped paths. Any
    // thread. Nothing in the base.
    virtual uint64_t takeDroppedRecordCount(uint64_t& pathStarts) {
        pathStarts = 0;
        return 0;
    }
    // Committed records of one event type dropped since construction. Any thread. 0 in the base.
    virtual uint64_t getDroppedRecordCount(int32_t eventType) const {
        (void)eventType;
        return 0;
    }
    // Records the send thread dropped at its end because the shut-down flush could not send them
    // in time. 0 in the base.
    virtual uint64_t getShutdownDroppedCount() const { return 0; }
    // After the send thread has stopped: drops what is still queued and answers how many records
    // that was (counted as dropped like every other loss). 0 in the base.
    virtual uint64_t dropQueued() { return 0; }
    // The event channel's connection has been closed for good: the records written to it that
    // its peer never gets (the close reset what was unsent) are dropped (counted by type) and its
    // pings told to the listener as delivered or lost by the same rule. After the send thread has
    // stopped. Nothing in the base.
    virtual void settleDelivery() {}
    // True once shutdown has begun: what is written from then on is not sent. Any thread. False
    // in the base.
    virtual bool isShutDown() const { return false; }
    // listener is not owned and may be null; set before the send thread starts.
    virtual void setBufferListener(BufferListener* listener);
    // The calling thread's lane and the records it committed on it so far (the listener hears
    // of them through onLaneWriting); false when its records take no lane of their own. None
    // here.
    virtual bool getCommitMark(uint64_t& lane, uint64_t& records) {
        (void)lane;
        (void)records;
        return false;
    }

    SendStrategy* getSendStrategy() const { return strategy_; }
    uint32_t getTechnologyType() const { return technologyType_; }
    uint32_t getChunkSize() const { return chunkSize_; }
    BufferListener* getBufferListener() const { return listener_.load(std::memory_order_acquire); }

protected:
    SendStrategy* strategy_;  // not owned
    uint32_t technologyType_;
    uint32_t chunkSize_;
    std::atomic<BufferListener*> listener_{nullptr};  // not owned
};

}  // namespace communication
}  // namespace agent
