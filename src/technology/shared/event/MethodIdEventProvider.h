// MethodId (66): i32 method id; i32 modifiers; the method name, signature and class name as UTF-8
// of at most 16384 characters each (null: length -1).
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"

namespace technology {
namespace shared {
namespace event {

using MethodIdEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_METHOD_ID, agent::communication::event::MethodIdArguments>;
template <>
void MethodIdEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
