// The providers an event sender writes its own events with, one slot per type it sends
// (event::ProviderSlot, made from the rows of event/EventTypes.h). The sender owns the set and
// reads it from any sending thread. The agent's EventSenderParts fills the slots of the SENDER
// rows; a technology's sender places its own providers in the TECHNOLOGY rows' slots while it is
// constructed (EventSender::setProvider), before anything is sent. A slot left null sends
// nothing. The set does not own through its slots: an implementation owns its providers.
#pragma once

#include "agent/communication/event/EventTypes.h"

namespace agent {
namespace communication {

namespace event {
class EventProvider;
}

class EventProviderSet {
public:
    virtual ~EventProviderSet() = default;

    event::EventProvider* get(event::ProviderSlot slot) const { return slots_[slot]; }
    void set(event::ProviderSlot slot, event::EventProvider* provider) { slots_[slot] = provider; }

protected:
    EventProviderSet() = default;
    EventProviderSet(const EventProviderSet&) = delete;
    EventProviderSet& operator=(const EventProviderSet&) = delete;

private:
    event::EventProvider* slots_[event::PROVIDER_SLOTS] = {};
};

}  // namespace communication
}  // namespace agent
