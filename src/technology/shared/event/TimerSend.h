// The sends of the periodic providers, which run on a timer thread that hands them the event
// sender as its argument.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/event/EventProvider.h"

namespace agent {
namespace communication {
class EventSender;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

// Sends arguments through provider on sender, a timer run's argument (an
// agent::communication::EventSender; null: nothing is sent). True when sent.
bool sendOnTimer(void* sender, agent::communication::event::EventProvider& provider,
                 const agent::communication::event::EventArguments& arguments);

// An event that must reach the collector even when the sender has no room for it: a send that
// fails leaves it on the sender's pending list, once, until a write carries it.
class PendingEvent {
public:
    // Sends arguments through provider on sender; on failure the provider goes on the sender's
    // pending list (sub-agent -1) unless it is there already. Any thread.
    void send(agent::communication::EventSender& sender, agent::communication::event::EventProvider& provider,
              const agent::communication::event::EventArguments& arguments);
    // The provider's write: the event is on its way, a later failure may queue it again.
    void written() { pending_.store(false, std::memory_order_release); }

    bool isPending() const { return pending_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> pending_{false};
};

}  // namespace event
}  // namespace shared
}  // namespace technology
