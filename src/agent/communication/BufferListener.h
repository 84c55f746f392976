// Offered every chunk the buffer manager recycles (implemented by the event sender).
#pragma once

#include <cstdint>

namespace agent {
namespace communication {

class EventBuffer;

class BufferListener {
public:
    // Called on the buffer manager's consumer thread with a reset chunk. True when the listener
    // has taken the chunk (it then commits or releases it itself); false returns it to the pool.
    virtual bool onBufferReleased(EventBuffer* chunk) = 0;
    // Consumer thread: of the ping records committed so far, in commit order, the next delivered
    // reached the collector (acknowledged by its end of the connection where the strategy tells
    // acknowledgements, else written whole) and the lost after them never will. Nothing here.
    virtual void onPingsSent(uint32_t delivered, uint32_t lost) {
        (void)delivered;
        (void)lost;
    }
    // Consumer thread, just before a write to the channel: the first count ping records not yet
    // reported through onPingsSent are in it or in the writes before it (still awaiting
    // acknowledgement), the last of them in it. Nothing here.
    virtual void onPingsWriting(uint32_t count) { (void)count; }
    // Consumer thread, just before a write to the channel (as onPingsWriting): the first records
    // of the lane (as BufferManager::getCommitMark names it) are in it whole, or went out before,
    // or were dropped and counted while the sender ran (what the shut-down drops is not told).
    // Nothing here.
    virtual void onLaneWriting(uint64_t lane, uint64_t records) {
        (void)lane;
        (void)records;
    }
    virtual ~BufferListener() = default;
};

}  // namespace communication
}  // namespace agent
