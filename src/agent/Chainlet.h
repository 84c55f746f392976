// One traced transaction of an agent::Agent, or the part of it that runs in one sub-agent: its
// owner, the key it was made for, the sub-agent id its events carry and the trace tag that
// identifies it across processes. The agent keeps chainlets by key (ChainletId) or one per
// thread; the event operations build on this record.
//
// Threads: one thread at a time uses a chainlet.
#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

class Agent;
class TraceTag;

// The abstract key of the agent's chainlet map, which hashes and compares the key's bytes.
class ChainletId {
public:
    virtual const void* getBytes() const = 0;
    virtual int32_t getLength() const = 0;
    // The agent id a path started for this key is given; -1 by default.
    virtual int32_t getAgentId() const { return -1; }
    // A copy the map keeps; the caller owns it.
    virtual ChainletId* clone() const = 0;
    virtual ~ChainletId() = default;
};

class Chainlet {
public:
    // agent and key are not owned (key may be null); the tag is made for agent and subAgentId.
    // Throws std::bad_alloc.
    Chainlet(Agent* agent, const ChainletId* key, int32_t subAgentId);
    // Deletes the tag.
    virtual ~Chainlet();

    Chainlet(const Chainlet&) = delete;
    Chainlet& operator=(const Chainlet&) = delete;

    Agent* getAgent() const { return agent_; }
    const ChainletId* getKey() const { return key_; }
    int32_t getSubAgentId() const { return subAgentId_; }
    TraceTag* getTag() const { return tag_; }
    // The tag's id; -1 without a tag.
    int32_t getTagId() const;

private:
    TraceTag* tag_ = nullptr;
    Agent* agent_;
    const ChainletId* key_;
    int32_t subAgentId_;
};

}  // namespace agent
