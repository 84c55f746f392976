// MethodException (3): the MethodExit payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/MethodExitEventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class MethodExceptionEventProvider : public MethodExitEventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_METHOD_EXCEPTION;

    using Arguments = agent::communication::event::MethodExceptionArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit MethodExceptionEventProvider(agent::BaseAgent* agent) : MethodExitEventProvider(agent, EVENT_TYPE) {}
};

}  // namespace event
}  // namespace shared
}  // namespace technology
