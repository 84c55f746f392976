/*
 * Serializes a log record from its arguments alone, with two variable-length texts between fixed
 * numeric fields.
 */
#include "technology/shared/event/LogEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void LogEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putLong2(a.methodId, a.tickCount);
    // This zero and the one before the logger name do not depend on the arguments; dropping either
    // would shift every later field.
    buffer.putInt(0);
    EventPayload::putText(buffer, a.message);
    buffer.putInt(0);
    EventPayload::putText(buffer, a.loggerName);
    buffer.putInt3(a.level, a.tagId, a.serialNo);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
