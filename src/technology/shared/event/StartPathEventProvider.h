// StartPath (39), and through StartLinkedRootPathEventProvider StartLinkedRootPath (42): i32
// tagId; i32 prevAgentId; i32 prevTagId; i32 prevTagHopCount; i32 rootAgentId; i32 rootTagId; u8
// origin code; i32 thread id; a text as bytes; i64 tickCount (0: now); i32 customTag length and
// the raw custom tag (a null tag or a negative length is length 0). Traced at debug with
// debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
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

    struct Arguments : agent::communication::event::EventArguments {
        Arguments() : EventArguments(EVENT_TYPE) {}

    protected:
        explicit Arguments(int32_t type) : EventArguments(type) {}

    public:
        int32_t tagId = 0;
        int32_t prevAgentId = 0;
        int32_t prevTagId = 0;
        int32_t prevTagHopCount = 0;
        int32_t rootAgentId = 0;
        int32_t rootTagId = 0;
        uint8_t originCode = 0;
        int32_t threadId = 0;
        util::StringParam text{nullptr, 0, 367};
        int64_t tickCount = 0;
        // Borrowed.
        const void* customTag = nullptr;
        int32_t customTagLength = 0;
    };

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
