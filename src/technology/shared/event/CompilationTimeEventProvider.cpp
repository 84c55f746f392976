/*
 * Writes one compilation record: an integer, three 64-bit numbers and a text.
 */
#include "technology/shared/event/CompilationTimeEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void CompilationTimeEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt(a.value);
    // The numbers carry no labels, so their array order is part of the format the reader depends
    // on.
    buffer.putLong3(a.longs[0], a.longs[1], a.longs[2]);
    EventPayload::putText(buffer, a.text);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
