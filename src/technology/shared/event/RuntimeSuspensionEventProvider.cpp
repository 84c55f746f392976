/*
 * Writes one suspension as its start, end and reason, straight from the arguments.
 */
#include "technology/shared/event/RuntimeSuspensionEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void RuntimeSuspensionEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // Keeps the interval from being negative: start 100 with end 90 is written as 100, 100.
    buffer.putLong2(a.start, a.end < a.start ? a.start : a.end);
    buffer.putByte(a.reason);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
