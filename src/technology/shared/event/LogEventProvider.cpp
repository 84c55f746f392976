#include "technology/shared/event/LogEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool LogEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putLong2(a.methodId, a.tickCount);
    buffer.putInt(0);
    EventPayload::putText(buffer, a.message);
    buffer.putInt(0);
    EventPayload::putText(buffer, a.loggerName);
    buffer.putInt3(a.level, a.tagId, a.serialNo);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
