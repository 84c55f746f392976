#include "technology/shared/event/ExceptionEventProviderWithErrorType.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool ExceptionEventProviderWithErrorType::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    writeException(buffer, a);
    buffer.putInt(a.errorType);
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
