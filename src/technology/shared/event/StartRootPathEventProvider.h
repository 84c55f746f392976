// StartRootPath (38): u8 kind; i32 tagId; i32 value; tagInfo and a second text as bytes (a null
// text as the empty text with tag 367); i64 tickCount (0: now); i32 cross[0] and, unless it is -1,
// cross[1..3]; the custom tag: u8 0 for none, u8 1 and bytes for a text with a non-zero tag, u8 2,
// i32 length and the raw bytes for raw bytes or a text with tag 0 (an unknown kind is sent as
// none). Traced at debug with debugEventsNative.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using StartRootPathEventProvider = AgentEventProvider<agent::communication::event::EVENT_START_ROOT_PATH,
                                                      agent::communication::event::StartRootPathArguments>;
template <>
void StartRootPathEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
