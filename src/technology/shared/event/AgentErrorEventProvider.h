// AgentError (76): i32 status; i32 level; the message as ASCII (tag 367) of at most 32767 bytes,
// every byte of 0x80 or more as '?'.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/String.h"

namespace technology {
namespace shared {
namespace event {

using AgentErrorEventProvider = PayloadEventProvider<agent::communication::event::EVENT_AGENT_ERROR,
                                                     agent::communication::event::AgentErrorArguments>;
template <>
void AgentErrorEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
