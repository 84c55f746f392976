// MethodExit (2), and through MethodExceptionEventProvider MethodException (3): i32 serialNo; i64
// tickCount; i64 cpuTime; the result (u8 0 without a result or for a result of type 0, else the
// captured value); i32 tagHopCount; the attachment set. Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventPayload.h"
#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace agent {
struct CapturedArgument;
}

namespace technology {
namespace shared {
namespace event {

class MethodExitEventProvider : public agent::communication::event::EventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_METHOD_EXIT;

    using Arguments = agent::communication::event::MethodExitArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit MethodExitEventProvider(agent::BaseAgent* agent) : MethodExitEventProvider(agent, EVENT_TYPE) {}

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const final { return type_; }

protected:
    MethodExitEventProvider(agent::BaseAgent* agent, int32_t type) : agent_(agent), type_(type) {}

    agent::BaseAgent* agent_;  // not owned
    const int32_t type_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
