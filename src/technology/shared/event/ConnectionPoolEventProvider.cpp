/*
 * Writes one connection pool record with its descriptive texts.
 */
#include "technology/shared/event/ConnectionPoolEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void ConnectionPoolEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt3(0, a.poolId, a.kind);
    // Writes as many texts as the array has, without a count, so resizing texts would shift number
    // and lastText for the reader.
    for (const util::StringParam& text : a.texts) EventPayload::putText(buffer, text);
    buffer.putInt(a.number);
    EventPayload::putText(buffer, a.lastText);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
