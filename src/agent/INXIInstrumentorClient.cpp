/*
 * Adds one step to the base's handshake: after a successful reconnection the agent's
 * transformations are sent again.
 */
#include "agent/INXIInstrumentorClient.h"

#include "agent/Agent.h"

namespace agent {

INXIInstrumentorClient::INXIInstrumentorClient(Agent* agent, Configuration* configuration)
    : InstrumentorClient(agent, configuration), owner_(agent) {}

INXIInstrumentorClient::~INXIInstrumentorClient() = default;

int32_t INXIInstrumentorClient::finishHandshake(int32_t reason) {
    const int32_t status = InstrumentorClient::finishHandshake(reason);
    // A first connection or a failed base step returns here, without any re-send.
    if (status != 0 || reason != REASON_RECONNECT || owner_ == nullptr) return status;
    owner_->resendTransformations();
    return 0;
}

}  // namespace agent
