// InsertLink (36), and through InsertAsyncLinkEventProvider InsertAsyncLink (37): i32 tagId; i32
// entryTagHopCount; i32 exitTagHopCount (-1 for the forms without one); u8 taggingSensorId; i64
// tickCount (0: now). Traced at debug with debugEventsNative.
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

class InsertLinkEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_INSERT_LINK;

    using Arguments = agent::communication::event::InsertLinkArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit InsertLinkEventProvider(agent::BaseAgent* agent) : InsertLinkEventProvider(agent, EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return type_; }

protected:
    InsertLinkEventProvider(agent::BaseAgent* agent, int32_t type) : agent_(agent), type_(type) {}

    agent::BaseAgent* agent_;  // not owned
    const int32_t type_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
