#include "technology/shared/event/RuntimeSuspensionEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool RuntimeSuspensionEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putLong2(a.start, a.end < a.start ? a.start : a.end);
    buffer.putByte(a.reason);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
