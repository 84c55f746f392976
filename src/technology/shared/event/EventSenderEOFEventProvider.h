// EventSenderEOF (64): no payload. Arguments: a plain EventArguments of this type.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class EventSenderEOFEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_EVENT_SENDER_EOF;

    using Arguments = agent::communication::event::EventSenderEOFArguments;

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
};

}  // namespace event
}  // namespace shared
}  // namespace technology
