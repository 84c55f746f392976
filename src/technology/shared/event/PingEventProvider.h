// Ping (29), run every period on the "pingTimer" thread and sent once more at the shut-down:
// i64 time stamp (the time provider's ticks minus the offset); i32 discarded events and i32
// skipped chainlet events, both taken from the event sender and reset; then the chainlet ends
// that could not be sent, each as u8 1, i32 tag id, i32 skipped event count, placed whole in a
// chunk while the pool has chunks; u8 0 ends the list. Records that did not fit go back to the
// sender's skipped-events buffer.
//
// Nothing is lost when the write fails: the taken counts and all records go back to the sender.
// A ping that found no buffer registers itself once as the sender's pending event and is written
// into the next recycled chunk (the pending flag is cleared when its payload is next written).
//
// Threads: run on the ping timer thread; write also on the send thread (pending event) and on the
// shutting-down thread. The counters are atomic and the records are moved under the buffer's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TimerSend.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

class PingEventProvider : public TypedEventProvider<PingEventProvider, agent::communication::event::EVENT_PING,
                                                    agent::communication::event::PingArguments>,
                          public util::Runnable {
public:
    // Bytes one record takes plus the terminator.
    static constexpr uint32_t RECORD_ROOM = 10;

    // agent (time provider) and sender are not owned and may be null; without a sender the
    // counts are 0 and the list is empty, and run uses the sender it is given.
    PingEventProvider(agent::BaseAgent* agent, agent::communication::EventSender* sender);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);
    // A positive value sets the offset to seconds times the ticks per second; anything else 0.
    virtual void setTimeOffset(int64_t seconds);

    // arg is the agent::communication::EventSender running this provider (may be null).
    void* run(apr_thread_t* thread, void* arg) override;

    bool isPending() const { return pending_.isPending(); }
    int64_t getTimeOffset() const { return timeOffset_.load(std::memory_order_relaxed); }

protected:
    // The ping's payload with stamp as its time: write's work once the arguments are accepted.
    void writePing(agent::communication::EventBuffer& buffer, int64_t stamp);

private:
    agent::communication::EventSender* senderFor(void* arg) const;

    agent::BaseAgent* agent_;                    // not owned
    agent::communication::EventSender* sender_;  // not owned
    PendingEvent pending_;
    std::atomic<int64_t> timeOffset_{0};
};

}  // namespace event
}  // namespace shared
}  // namespace technology
