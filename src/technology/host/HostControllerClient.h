// The host agent's controller channel: the generic controller client (channel kind 103).
#pragma once

#include "agent/ControllerClient.h"

namespace technology::host {

class HostControllerClient : public agent::ControllerClient {
public:
    // agent, configuration and controller are not owned and outlive the client.
    HostControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration, agent::Controller* controller);
    ~HostControllerClient() override;
};

}  // namespace technology::host
