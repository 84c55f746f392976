/*
 * Writes one stack sample: thread, state, time and the method indices of its frames, taken from
 * the arguments alone.
 */
#include "technology/shared/event/SamplingEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void SamplingEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // The corrected count serves both the count field and the loop, so a null array is never read.
    const int16_t count = a.methodIndices != nullptr ? a.count : 0;
    buffer.putInt(a.threadId);
    buffer.putByte(a.threadState);
    buffer.putLong(a.timeStamp);
    buffer.putShort(a.firstFrame);
    buffer.putShort(count);
    for (int16_t i = 0; i < count; ++i) buffer.putVarInt(a.methodIndices[i]);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
