#include "agent/SubAgentInfo.h"

#include "util/Properties.h"

namespace agent {

SubAgentInfo::SubAgentInfo(Agent* agent, int32_t subAgentId, bool registered, const util::Properties* properties)
    : agent_(agent), subAgentId_(subAgentId), registered_(registered) {
    if (properties != nullptr) {
        properties_ = new util::Properties(nullptr, true);
        try {
            properties_->putAll(*properties);
        } catch (...) {
            delete properties_;
            throw;
        }
    }
}

SubAgentInfo::~SubAgentInfo() { delete properties_; }

}  // namespace agent
