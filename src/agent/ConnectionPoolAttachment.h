// The connection pool a call used: i32 0 alone for pool id 0; otherwise i32 pool id (negated
// when a non-empty byte block follows), i32 value and the block as a text with its tag.
//
// Before it writes, the attachment sends the pool's ConnectionPool event again when the
// sub-agent's registration of the pool is due after a reconnect (agent and sub-agent id set).
//
// Threads: one thread fills and writes it; the re-registration takes the sub-agent map's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "agent/Attachment.h"

namespace agent {

class Agent;

class ConnectionPoolAttachment : public Attachment {
public:
    static constexpr int32_t TYPE = 24;

    ConnectionPoolAttachment() = default;

    int32_t getType() const override { return TYPE; }
    // Buffer exceptions propagate; a failed re-registration stays due for the next write.
    void write(communication::WriteBuffer& buffer) override;
    // Pool id and value 0, the byte block freed; agent and sub-agent id stay.
    void reset() override;
    bool ownsData() const override { return true; }

    void setPoolId(int32_t poolId) { poolId_ = poolId; }
    void setValue(int32_t value) { value_ = value; }
    // Copies the bytes; null or a length of 0 or less clears the block.
    void setByteBlock(const void* bytes, int32_t length, uint16_t tag);
    // agent is not owned.
    void setAgent(Agent* agent, int32_t subAgentId) {
        agent_ = agent;
        subAgentId_ = subAgentId;
    }

private:
    void reregisterIfDue();

    int32_t poolId_ = 0;
    int32_t value_ = 0;
    std::string block_;
    uint16_t blockTag_ = 1209;
    Agent* agent_ = nullptr;
    int32_t subAgentId_ = -1;
};

}  // namespace agent
