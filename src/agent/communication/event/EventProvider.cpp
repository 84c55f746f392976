#include "agent/communication/event/EventProvider.h"

namespace agent {
namespace communication {
namespace event {

bool EventProvider::prepare(int32_t subAgentId, const EventArguments&) {
    subAgentId_.store(subAgentId, std::memory_order_relaxed);
    return true;
}

}  // namespace event
}  // namespace communication
}  // namespace agent
