// WebserverMetrics (80): four i64; five i32; two i64; seven i32, in the caller's order.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using WebserverMetricsEventProvider = PayloadEventProvider<agent::communication::event::EVENT_WEBSERVER_METRICS,
                                                           agent::communication::event::WebserverMetricsArguments>;
template <>
void WebserverMetricsEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
