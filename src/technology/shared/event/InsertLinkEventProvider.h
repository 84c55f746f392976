// InsertLink (36), and through InsertAsyncLinkEventProvider InsertAsyncLink (37): i32 tagId; i32
// entryTagHopCount; i32 exitTagHopCount (-1 for the forms without one); u8 taggingSensorId; i64
// tickCount (0: now). Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using InsertLinkEventProvider = AgentEventProvider<agent::communication::event::EVENT_INSERT_LINK,
                                                   agent::communication::event::InsertLinkArguments>;
template <>
void InsertLinkEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
