/*
 * Writes an agent error as two integers followed by its message text.
 */
#include "technology/shared/event/AgentErrorEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void AgentErrorEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt2(a.status, a.level);
    // The limit comes from the argument record, so changing MAX_LENGTH there also changes what is
    // sent.
    buffer.putASCIILenient(a.message.c_str(), Arguments::MAX_LENGTH);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
