// EventSenderEOF (64): no payload. Arguments: a plain EventArguments of this type.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using EventSenderEOFEventProvider = PayloadEventProvider<agent::communication::event::EVENT_EVENT_SENDER_EOF,
                                                         agent::communication::event::EventSenderEOFArguments>;
template <>
inline void EventSenderEOFEventProvider::writePayload(agent::communication::EventBuffer&, const Arguments&) {}

}  // namespace event
}  // namespace shared
}  // namespace technology
