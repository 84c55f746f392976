/*
 * Gives sub-agents whose registration is still open another try on each timer run. Records already
 * registered are passed over, so a run with nothing open sends nothing.
 */
#include "technology/shared/event/SubAgentRegistrationTask.h"

#include "agent/Agent.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"

namespace technology {
namespace shared {
namespace event {

void* SubAgentRegistrationTask::run(apr_thread_t*, void* arg) {
    auto* sender = static_cast<agent::communication::EventSender*>(arg);
    agent::Agent::SubAgents* subAgents = agent_->getSubAgents();
    if (sender == nullptr || subAgents == nullptr) return nullptr;
    const uint16_t charset = agent_->getInstrumentationCharset();
    // Held for the whole walk, including the sends, so the map cannot change under the iterator.
    util::AutoLock<util::Mutex> guard(subAgents->getMutex());
    for (auto walk = subAgents->iterator(); walk.hasNext();) {
        agent::SubAgentInfo* info = walk.next()->value;
        if (!info->isRegistered()) info->reregister(*sender, charset, agent_->getLog());
    }
    return nullptr;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
