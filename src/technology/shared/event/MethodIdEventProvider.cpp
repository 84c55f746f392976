#include "technology/shared/event/MethodIdEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool MethodIdEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putInt2(a.methodId, a.modifiers);
    buffer.putUTF8(a.methodName, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.signature, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.className, Arguments::MAX_CHARACTERS);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
