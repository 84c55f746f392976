/*
 * Extends the exception payload by one trailing integer, the error type.
 */
#include "technology/shared/event/ExceptionEventProviderWithErrorType.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void ExceptionEventProviderWithErrorType::writePayload(EventBuffer& buffer, const Arguments& a) {
    // The shared part must come first. Any change to the plain exception layout changes this event
    // too, because its writer runs here on the same buffer.
    ExceptionEventProvider::writePayload(buffer, a);
    buffer.putInt(a.errorType);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
