// InsertAsyncLink (37): the InsertLink payload under its own type.
#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/InsertLinkEventProvider.h"

namespace agent {
class BaseAgent;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class InsertAsyncLinkEventProvider : public InsertLinkEventProvider {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_INSERT_ASYNC_LINK;

    using Arguments = agent::communication::event::InsertAsyncLinkArguments;

    // agent (time provider, debug flags, log) is not owned and may be null.
    explicit InsertAsyncLinkEventProvider(agent::BaseAgent* agent) : InsertLinkEventProvider(agent, EVENT_TYPE) {}
};

}  // namespace event
}  // namespace shared
}  // namespace technology
