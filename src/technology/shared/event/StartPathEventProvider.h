// StartPath (39), and through StartLinkedRootPathEventProvider StartLinkedRootPath (42): i32
// tagId; i32 prevAgentId; i32 prevTagId; i32 prevTagHopCount; i32 rootAgentId; i32 rootTagId; u8
// origin code; i32 thread id; a text as bytes; i64 tickCount (0: now); i32 customTag length and
// the raw custom tag (a null tag or a negative length is length 0). Traced at debug with
// debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "util/StringParam.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class StartPathEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_START_PATH;

    using Arguments = agent::communication::event::StartPathArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit StartPathEventProvider(agent::BaseAgent* agent) : StartPathEventProvider(agent, EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return type_; }

protected:
    StartPathEventProvider(agent::BaseAgent* agent, int32_t type) : agent_(agent), type_(type) {}

    agent::BaseAgent* agent_;  // not owned
    const int32_t type_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
