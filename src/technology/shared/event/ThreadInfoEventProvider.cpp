#include "technology/shared/event/ThreadInfoEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool ThreadInfoEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putInt(a.threadId);
    buffer.putUTF8(a.threadName, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.threadGroupName, Arguments::MAX_CHARACTERS);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
