// EndPath (40): i32 tagId; i32 skipped events; i32 flags. Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using EndPathEventProvider =
    AgentEventProvider<agent::communication::event::EVENT_END_PATH, agent::communication::event::EndPathArguments>;
template <>
void EndPathEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
