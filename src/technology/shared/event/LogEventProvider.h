// Log (20): i64 method id; i64 tickCount; i32 0 and the message as bytes; i32 0 and the logger
// name as bytes; i32 level; i32 tagId; i32 serialNo.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using LogEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_LOG, agent::communication::event::LogArguments>;
template <>
void LogEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
