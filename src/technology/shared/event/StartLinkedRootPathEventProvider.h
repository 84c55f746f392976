// StartLinkedRootPath (42): the StartPath payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/StartPathEventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class StartLinkedRootPathEventProvider : public StartPathEventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_START_LINKED_ROOT_PATH;

    using Arguments = agent::communication::event::StartLinkedRootPathArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit StartLinkedRootPathEventProvider(agent::BaseAgent* agent) : StartPathEventProvider(agent, EVENT_TYPE) {}
};

}  // namespace event
}  // namespace shared
}  // namespace technology
