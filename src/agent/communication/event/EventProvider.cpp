#include "agent/communication/event/EventProvider.h"

namespace agent {
namespace communication {
namespace event {

bool EventProvider::prepare(int32_t subAgentId, const EventArguments&) {
    // Stored only when it changes: a provider is shared by every sending thread, and a store on
    // every event would move its line between their cores.
    if (subAgentId_.load(std::memory_order_relaxed) != subAgentId) {
        subAgentId_.store(subAgentId, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace event
}  // namespace communication
}  // namespace agent
