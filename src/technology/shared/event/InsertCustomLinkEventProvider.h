// InsertCustomLink (72): i32 tagId; i32 entryTagHopCount; i32 -1; u8 taggingSensorId; i64
// tickCount (0: now); i32 linkType; i32 tagSize and the custom tag's bytes (a null tag or a
// negative size is size 0). Traced at debug with debugEventsNative.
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

class InsertCustomLinkEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_INSERT_CUSTOM_LINK;

    using Arguments = agent::communication::event::InsertCustomLinkArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit InsertCustomLinkEventProvider(agent::BaseAgent* agent) : agent_(agent) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }

private:
    agent::BaseAgent* agent_;  // not owned
};

}  // namespace event
}  // namespace shared
}  // namespace technology
