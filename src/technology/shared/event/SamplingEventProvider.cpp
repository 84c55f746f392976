#include "technology/shared/event/SamplingEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool SamplingEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    writeSampling(buffer, a);
    return true;
}

void SamplingEventProvider::writeSampling(EventBuffer& buffer, const Arguments& a) {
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
