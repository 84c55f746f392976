#include "agent/Chainlet.h"

#include "agent/Agent.h"
#include "agent/TraceTag.h"

namespace agent {

Chainlet::Chainlet(Agent* agent, const ChainletId* key, int32_t subAgentId)
    : tag_(new TraceTag(agent, subAgentId)), agent_(agent), key_(key), subAgentId_(subAgentId) {}

Chainlet::~Chainlet() { delete tag_; }

int32_t Chainlet::getTagId() const { return tag_ != nullptr ? tag_->getTagId() : -1; }

}  // namespace agent
