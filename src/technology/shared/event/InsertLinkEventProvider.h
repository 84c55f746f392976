// InsertLink (36), and through InsertAsyncLinkEventProvider InsertAsyncLink (37): i32 tagId; i32
// entryTagHopCount; i32 exitTagHopCount (-1 for the forms without one); u8 taggingSensorId; i64
// tickCount (0: now). Traced at debug with debugEventsNative.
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

class InsertLinkEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_INSERT_LINK;

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}

    protected:
        explicit Arguments(int32_t type) : EventArguments(type) {}

    public:
        int32_t tagId = 0;
        int32_t entryTagHopCount = 0;
        int32_t exitTagHopCount = -1;
        uint8_t taggingSensorId = 0;
        int64_t tickCount = 0;
    };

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
