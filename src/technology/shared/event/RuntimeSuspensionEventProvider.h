// RuntimeSuspension (55): i64 start; i64 end (the start when the given end is earlier); u8 reason.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using RuntimeSuspensionEventProvider = PayloadEventProvider<agent::communication::event::EVENT_RUNTIME_SUSPENSION,
                                                            agent::communication::event::RuntimeSuspensionArguments>;
template <>
void RuntimeSuspensionEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
