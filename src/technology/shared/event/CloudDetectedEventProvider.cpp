#include "technology/shared/event/CloudDetectedEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool CloudDetectedEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    if (a.cloud.text == nullptr) {
        buffer.putBytes(nullptr, -1, 0);
    } else {
        EventPayload::putText(buffer, a.cloud);
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
