// The encoder of one event type. The event sender owns one provider per event kind and drives
// every provider the same way:
//
//     if (!provider.prepare(args.subAgentId, args)) -> nothing to send (the send succeeds)
//     buffer = manager.acquire(provider.getEventType())
//     buffer.putInt(type); [sub-agent mode: buffer.putInt(args.subAgentId)]
//     provider.write(*buffer, args) -> commit, or release and count the event as dropped
//
// Each provider declares its own argument record (`Arguments`, derived from EventArguments and
// stamped with the provider's event type); write and prepare refuse a record made for another
// type, so a record never reaches a provider that would read it as something else.
//
// Failures: write answers true once the payload is written. Running out of chunks throws
// Buffer::BufferOverflowException and invalid UTF-8 Buffer::UTFDataFormatException; the caller
// releases the chain and counts the event. write answers false only for a foreign argument
// record.
//
// Threads: non-periodic providers are shared by every sending thread and keep no per-call
// state; the sub-agent id that prepare stores only feeds diagnostics. Periodic providers are also
// util::Runnable and run on one timer thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/event/EventTypes.h"

namespace agent {
namespace communication {

class EventBuffer;

namespace event {

// The arguments of one send: the sub-agent id (-1 for the agent's own events) and, in the
// providers' derived records, the payload values. Records are built on the sending thread's
// stack; pointers in them are borrowed for the duration of the send.
struct EventArguments {
    explicit EventArguments(int32_t type, int32_t subAgent = -1)
        : eventType(type), subAgentId(subAgent) {}

    // The event type of the provider the record is made for.
    const int32_t eventType;
    int32_t subAgentId;
};

class EventProvider {
public:
    // Writes the payload (after the record header and the sub-agent id) from arguments. True when
    // written; false, with nothing written, for a record of another event type. Throws the
    // buffer exceptions (see above).
    virtual bool write(EventBuffer& buffer, const EventArguments& arguments) = 0;
    virtual ~EventProvider() = default;
    virtual int32_t getEventType() const = 0;
    // Decides whether there is an event to send (false: nothing to send, which is no failure).
    // The default stores subAgentId and answers true.
    virtual bool prepare(int32_t subAgentId, const EventArguments& arguments);
    // The default prepare's work, inline: subAgentId is stored when it changed (a provider is
    // shared by every sending thread, and a store on every event would move its line between
    // their cores).
    void noteSubAgentId(int32_t subAgentId) {
        if (subAgentId_.load(std::memory_order_relaxed) != subAgentId) {
            subAgentId_.store(subAgentId, std::memory_order_relaxed);
        }
    }

    // The sub-agent id of the latest prepare (-1 before the first); any thread.
    int32_t getSubAgentId() const { return subAgentId_.load(std::memory_order_relaxed); }

protected:
    EventProvider() = default;
    EventProvider(const EventProvider&) = delete;
    EventProvider& operator=(const EventProvider&) = delete;

    // True when arguments were made for this provider's event type.
    bool accepts(const EventArguments& arguments) const { return arguments.eventType == getEventType(); }

    std::atomic<int32_t> subAgentId_{-1};
};

}  // namespace event
}  // namespace communication
}  // namespace agent
