// StartPath (39), and through StartLinkedRootPathEventProvider StartLinkedRootPath (42): i32
// tagId; i32 prevAgentId; i32 prevTagId; i32 prevTagHopCount; i32 rootAgentId; i32 rootTagId; u8
// origin code; i32 thread id; a text as bytes; i64 tickCount (0: now); i32 customTag length and
// the raw custom tag (a null tag or a negative length is length 0). Traced at debug with
// debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using StartPathEventProvider =
    AgentEventProvider<agent::communication::event::EVENT_START_PATH, agent::communication::event::StartPathArguments>;
template <>
void StartPathEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
