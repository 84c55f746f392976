// Metrics (94): u8 flag; i32 entry count (0 without map); per entry in the map's order i32 id and
// i64 value. Count and entries are read under one hold of the map's lock, so that they agree.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/HashMap.h"

namespace technology {
namespace shared {
namespace event {

using MetricsEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_METRICS, agent::communication::event::MetricsArguments>;
template <>
void MetricsEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
