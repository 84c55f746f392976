// StartRootPath (38): u8 kind; i32 tagId; i32 value; tagInfo and a second text as bytes (a null
// text as the empty text with tag 367); i64 tickCount (0: now); i32 cross[0] and, unless it is -1,
// cross[1..3]; the custom tag: u8 0 for none, u8 1 and bytes for a text with a non-zero tag, u8 2,
// i32 length and the raw bytes for raw bytes or a text with tag 0 (an unknown kind is sent as
// none). Traced at debug with debugEventsNative.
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

class StartRootPathEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_START_ROOT_PATH;

    using Arguments = agent::communication::event::StartRootPathArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit StartRootPathEventProvider(agent::BaseAgent* agent) : agent_(agent) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }

private:
    agent::BaseAgent* agent_;  // not owned
};

}  // namespace event
}  // namespace shared
}  // namespace technology
