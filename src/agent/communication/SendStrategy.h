// How the buffer manager's send buffer reaches the event channel.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {
namespace communication {

class ByteBuffer;
class EventChannel;

// Told before each write of a send how far into the buffer the bytes it hands to the system
// reach: what the system took goes out even when the process dies right after.
class WriteListener {
public:
    virtual ~WriteListener() = default;
    // end: the buffer's offset after the bytes of the write about to be made.
    virtual void onWriting(uint32_t end) = 0;
    // A send that cuts the buffer into several writes asks where a write from position that
    // would end at end (before the buffer's limit) is to end instead, at or before end, so that
    // it ends inside none of the runs of records that the listener keeps in one write; position
    // when no such end is left (the write is to wait for more room). end here.
    virtual uint32_t keepWhole(uint32_t position, uint32_t end) {
        (void)position;
        return end;
    }
};

class SendStrategy {
public:
    // eventSender is not owned and may be null (never ready then).
    explicit SendStrategy(EventChannel* eventSender);
    virtual ~SendStrategy();

    SendStrategy(const SendStrategy&) = delete;
    SendStrategy& operator=(const SendStrategy&) = delete;

    // Whether the event channel is ready. Any thread.
    virtual bool isReady();
    // Called after each successful connect of the channel; the base counts the attachments.
    // Overrides call it.
    virtual void attach();
    EventChannel* getEventSender() const { return eventSender_; }
    // Writes the bytes between position and limit and clears the buffer; answers the number of
    // bytes written. A failed write throws, leaving the position after the bytes that went out
    // (the records wholly before it are delivered). Send thread, or the flushing thread.
    virtual uint32_t send(ByteBuffer& buffer) = 0;
    // As send, telling listener (not owned, may be null) before each write; the base tells it of
    // the whole buffer once, before send.
    virtual uint32_t send(ByteBuffer& buffer, WriteListener* listener);
    // Ends a write blocked in another thread (closes the connection). Nothing in the base.
    virtual void abort();
    // Bytes written to the current connection that its peer has not acknowledged; -1 when the
    // transport cannot tell, as in the base. Any thread.
    virtual int64_t unacknowledgedBytes() { return -1; }
    // The bytes written to the last attached connection that was closed (a failed write closes
    // it) that its peer never gets: the close resets a connection with bytes not yet sent. -1
    // when the transport cannot tell, as in the base. Any thread.
    virtual int64_t lostAtClose() { return -1; }

    // How many times attach has run: a change tells the sender that bytes now go to a new
    // connection.
    uint64_t getAttachCount() const { return attachCount_.load(std::memory_order_acquire); }

private:
    EventChannel* eventSender_;  // not owned
    std::atomic<uint64_t> attachCount_{0};
};

}  // namespace communication
}  // namespace agent
