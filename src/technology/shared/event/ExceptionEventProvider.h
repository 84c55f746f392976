// Exception (27), and through ExceptionEventProviderWithErrorType (28): i64 method id; i64
// tickCount; the message and the class name as bytes; i32 frame count; per frame three texts as
// bytes and one i32; i32 tagId; i32 tagHopCount. When any of the ten frame arrays is missing while
// frames are announced, every frame is three empty texts (tag 1209) and i32 0. A negative frame
// count is sent as 0.
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/StringParam.h"

namespace technology {
namespace shared {
namespace event {

using ExceptionEventProvider =
    PayloadEventProvider<agent::communication::event::EVENT_EXCEPTION, agent::communication::event::ExceptionArguments>;
template <>
void ExceptionEventProvider::writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

}  // namespace event
}  // namespace shared
}  // namespace technology
