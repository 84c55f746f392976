// Several outbound events sent as one list frame: u16 size of the whole frame, u16 count of the
// events that follow, the events in their own wire form. Events that write nothing are not
// counted. The list owns its events.
//
// The reading constructor builds one event per entry it knows and passes over any other entry
// by its size; an entry's size below its 4 header bytes or beyond the frame raises
// util::ConnectionError PROTOCOL_ERROR, a body cut short the buffer's underflow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace zagent::protocol::osr::outbound {

class ZEventListEvent : public BaseEvent {
public:
    static constexpr int32_t TYPE = 11;
    ZEventListEvent() : BaseEvent(TYPE) {}
    // Reads the list's events; an entry of a type the list does not know is passed over and
    // counted (getSkipped), its type word kept for the caller's line.
    ZEventListEvent(const void* bytes, uint32_t length);
    ~ZEventListEvent() override = default;

    // Takes ownership (null is ignored).
    void addEvent(protocol::osr::outbound::BaseEvent* event);
    size_t size() const { return events_.size(); }
    protocol::osr::outbound::BaseEvent* getEvent(size_t index) const { return events_.at(index).get(); }
    uint32_t getSkipped() const { return skipped_; }
    uint16_t getLastSkippedType() const { return lastSkippedType_; }

    base::ZEventType* newInstance() const override;
    std::string toString() const override;
    int32_t serialize(protocol::osr::outbound::Buffer& buffer) override;

    // With exactly one event these forward to it; with more they answer no effect, false and
    // none; without events they raise util::OutOfRangeException.
    void readReply(util::Connection& connection) override;
    bool expectsReply() const override;
    bool isUrgent() const override;
    base::ZEventType* getReplyEvent() override;

private:
    protocol::osr::outbound::BaseEvent& first() const;

    std::vector<std::unique_ptr<protocol::osr::outbound::BaseEvent>> events_;
    uint32_t skipped_ = 0;
    uint16_t lastSkippedType_ = 0;
};

}  // namespace zagent::protocol::osr::outbound
