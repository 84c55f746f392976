// EndPath (40): i32 tagId; i32 skipped events; i32 flags. Traced at debug with debugEventsNative.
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

class EndPathEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_END_PATH;

    using Arguments = agent::communication::event::EndPathArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit EndPathEventProvider(agent::BaseAgent* agent) : agent_(agent) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }

private:
    agent::BaseAgent* agent_;  // not owned
};

}  // namespace event
}  // namespace shared
}  // namespace technology
