#include "agent/communication/event/EventProvider.h"

namespace agent {
namespace communication {
namespace event {

bool EventProvider::prepare(int32_t subAgentId, const EventArguments&) {
    noteSubAgentId(subAgentId);
    return true;
}

}  // namespace event
}  // namespace communication
}  // namespace agent
