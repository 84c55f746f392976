/*
 * Writes a thread's id followed by its name and group name, in that fixed order.
 */
#include "technology/shared/event/ThreadInfoEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void ThreadInfoEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt(a.threadId);
    // The limit counts characters, not bytes, so a name outside ASCII can take more bytes than the
    // limit.
    buffer.putUTF8(a.threadName, Arguments::MAX_CHARACTERS);
    buffer.putUTF8(a.threadGroupName, Arguments::MAX_CHARACTERS);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
