/*
 * Writes a web server's metrics as bare numbers in four groups. There are no counts or markers, so
 * a value is known only by its position.
 */
#include "technology/shared/event/WebserverMetricsEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void WebserverMetricsEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // The size is fixed: 6 longs and 12 integers make 48 + 48 = 96 bytes.
    buffer.putLong2(a.firstLongs[0], a.firstLongs[1]);
    buffer.putLong2(a.firstLongs[2], a.firstLongs[3]);
    buffer.putInt3(a.firstInts[0], a.firstInts[1], a.firstInts[2]);
    buffer.putInt2(a.firstInts[3], a.firstInts[4]);
    buffer.putLong2(a.secondLongs[0], a.secondLongs[1]);
    buffer.putInt3(a.secondInts[0], a.secondInts[1], a.secondInts[2]);
    buffer.putInt3(a.secondInts[3], a.secondInts[4], a.secondInts[5]);
    buffer.putInt(a.secondInts[6]);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
