// UnregisterSubAgent (77): no payload. Arguments: a plain EventArguments of this type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using UnregisterSubAgentEventProvider = PayloadEventProvider<agent::communication::event::EVENT_UNREGISTER_SUB_AGENT,
                                                             agent::communication::event::UnregisterSubAgentArguments>;
template <>
inline void UnregisterSubAgentEventProvider::writePayload(agent::communication::EventBuffer&, const Arguments&) {}

}  // namespace event
}  // namespace shared
}  // namespace technology
