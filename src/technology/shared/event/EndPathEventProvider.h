// EndPath (40): i32 tagId; i32 skipped events; i32 flags. Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"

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

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}
        int32_t tagId = 0;
        int32_t skippedEvents = 0;
        int32_t flags = 0;
    };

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
