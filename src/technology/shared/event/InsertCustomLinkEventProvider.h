// InsertCustomLink (72): i32 tagId; i32 entryTagHopCount; i32 -1; u8 taggingSensorId; i64
// tickCount (0: now); i32 linkType; i32 tagSize and the custom tag's bytes (a null tag or a
// negative size is size 0). Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using InsertCustomLinkEventProvider = AgentEventProvider<agent::communication::event::EVENT_INSERT_CUSTOM_LINK,
                                                         agent::communication::event::InsertCustomLinkArguments>;
template <>
void InsertCustomLinkEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
