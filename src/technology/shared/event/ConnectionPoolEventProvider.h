// ConnectionPool (68): i32 0; i32 pool id; i32 kind; six texts as bytes; i32 number; one more text
// as bytes.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using ConnectionPoolEventProvider = PayloadEventProvider<agent::communication::event::EVENT_CONNECTION_POOL,
                                                         agent::communication::event::ConnectionPoolArguments>;
template <>
void ConnectionPoolEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
