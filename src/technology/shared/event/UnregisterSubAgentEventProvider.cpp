/*
 * Handles an event whose type is the whole message: a record of this type succeeds without a byte
 * being written, and one made for another type is refused.
 */
#include "technology/shared/event/UnregisterSubAgentEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool UnregisterSubAgentEventProvider::write(EventBuffer&, const EventArguments& arguments) { return accepts(arguments); }

}  // namespace event
}  // namespace shared
}  // namespace technology
