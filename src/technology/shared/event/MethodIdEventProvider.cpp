/*
 * Writes the description of one method, with the two integers ahead of the three strings.
 */
#include "technology/shared/event/MethodIdEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void MethodIdEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt2(a.methodId, a.modifiers);
    // The strings carry no tag, so only their order tells name, signature and class apart; the
    // caps bound each one.
    buffer.putUTF8(a.methodName, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.signature, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.className, Arguments::MAX_CHARACTERS);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
