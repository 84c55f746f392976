// The instrumentation channel of the shared technology agents (Java, .NET, native kit): the
// handshake carries the process environment's properties, and the recovery information sends
// the agent's real class table from its loaded-classes registry.
//
// Threads: as InstrumentorClient; sendClassInfos runs under the socket mutex during the
// handshake and takes the registry's lock only while it copies the table, never while it writes.
#pragma once

#include <cstdint>

#include "agent/InstrumentorClient.h"

namespace technology::shared {

class SharedAgent;

class SharedInstrumentorClient : public agent::InstrumentorClient {
public:
    // Statuses of sendClassInfos when the table cannot be copied.
    static constexpr int32_t STATUS_OUT_OF_MEMORY = 12;
    static constexpr int32_t STATUS_GENERAL_FAILURE = 20014;

    // agent and configuration are not owned and outlive the client. Throws AprException or
    // std::bad_alloc.
    SharedInstrumentorClient(SharedAgent* agent, agent::Configuration* configuration);

    // The environment's "agent.environment." properties, when the agent has an environment that
    // detected them.
    void addTechnologyProperties(int32_t reason, util::Properties& properties) override;
    // The registration count and the records of a copy of the agent's loaded classes (0 and 0
    // without registry). 0; STATUS_OUT_OF_MEMORY or STATUS_GENERAL_FAILURE when the copy cannot be made (nothing written then); a
    // connection error propagates.
    int32_t sendClassInfos() override;

    SharedAgent* getSharedAgent() const { return sharedAgent_; }

private:
    SharedAgent* sharedAgent_;  // not owned
};

}  // namespace technology::shared
