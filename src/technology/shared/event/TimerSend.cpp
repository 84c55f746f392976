/*
 * Sends events for periodic providers and remembers a failed send so that its provider is queued
 * just once.
 */
#include "technology/shared/event/TimerSend.h"

#include "agent/communication/EventSender.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using agent::communication::event::EventProvider;

bool sendOnTimer(void* sender, EventProvider& provider, const EventArguments& arguments) {
    return sender != nullptr && static_cast<EventSender*>(sender)->sendEvent(provider, arguments);
}

void PendingEvent::send(EventSender& sender, EventProvider& provider, const EventArguments& arguments) {
    // The exchange lets only the first of several failing callers queue the provider; the others
    // see true and leave.
    if (!sender.sendEvent(provider, arguments) && !pending_.exchange(true, std::memory_order_acq_rel)) {
        // A refused add clears the flag, otherwise no later failure could queue the provider.
        if (!sender.addPendingEvent(&provider, -1)) pending_.store(false, std::memory_order_release);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
