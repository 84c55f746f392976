// The instrumentation channel of agent::Agent: after a reconnection's handshake it announces
// every method description of the agent again and marks the sub-agents for recovery.
//
// Threads: the re-send runs on the thread that reconnects ("instrumentor"), inside the
// handshake, with the socket mutex held.
#pragma once

#include <cstdint>

#include "agent/InstrumentorClient.h"

namespace agent {

class Agent;

class INXIInstrumentorClient : public InstrumentorClient {
public:
    // agent and configuration are not owned and outlive the client. Throws as
    // InstrumentorClient.
    INXIInstrumentorClient(Agent* agent, Configuration* configuration);
    ~INXIInstrumentorClient() override;

    // The base's finishing step; for a reconnection (reason 8) then every description
    // (Agent::resendTransformations) and the agent's recovery-pending flag. A connection error
    // of the re-send propagates (the connection is closed and the thread retries).
    int32_t finishHandshake(int32_t reason) override;

    Agent* getOwner() const { return owner_; }

private:
    Agent* owner_;
};

}  // namespace agent
