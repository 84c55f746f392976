#include "technology/shared/event/AmbientSamplingEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool AmbientSamplingEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    writeSampling(buffer, a);
    buffer.putVarInt(a.value);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
