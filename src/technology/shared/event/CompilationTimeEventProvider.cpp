#include "technology/shared/event/CompilationTimeEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool CompilationTimeEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putInt(a.value);
    buffer.putLong3(a.longs[0], a.longs[1], a.longs[2]);
    EventPayload::putText(buffer, a.text);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
