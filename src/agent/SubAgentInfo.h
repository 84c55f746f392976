// One sub-agent an agent::Agent reports for: its id, whether the collector currently knows it
// and a copy of its registration properties. The agent enters itself as sub-agent -1.
//
// Threads: used under the agent's sub-agent map mutex.
#pragma once

#include <cstdint>

namespace util {
class Properties;
}

namespace agent {

class Agent;

class SubAgentInfo {
public:
    // agent is not owned; properties (may be null) are copied. Throws AprException or
    // std::bad_alloc.
    SubAgentInfo(Agent* agent, int32_t subAgentId, bool registered, const util::Properties* properties);
    // Deletes the properties copy.
    virtual ~SubAgentInfo();

    SubAgentInfo(const SubAgentInfo&) = delete;
    SubAgentInfo& operator=(const SubAgentInfo&) = delete;

    Agent* getAgent() const { return agent_; }
    int32_t getSubAgentId() const { return subAgentId_; }
    // Null for none.
    const util::Properties* getProperties() const { return properties_; }
    bool isRegistered() const { return registered_; }
    void setRegistered(bool registered) { registered_ = registered; }

private:
    Agent* agent_;
    int32_t subAgentId_;
    util::Properties* properties_ = nullptr;
    bool registered_;
};

}  // namespace agent
