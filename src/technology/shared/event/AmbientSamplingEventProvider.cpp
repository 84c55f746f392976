/*
 * Writes an ambient sample as an ordinary sample with one value appended.
 */
#include "technology/shared/event/AmbientSamplingEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void AmbientSamplingEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // Shares the Sampling writer, so a change to that payload also moves the value that follows
    // here.
    SamplingEventProvider::writePayload(buffer, a);
    buffer.putVarInt(a.value);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
