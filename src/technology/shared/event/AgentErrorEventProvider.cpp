#include "technology/shared/event/AgentErrorEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool AgentErrorEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putInt2(a.status, a.level);
    buffer.putASCIILenient(a.message.c_str(), Arguments::MAX_LENGTH);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
