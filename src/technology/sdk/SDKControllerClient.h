// The native kit's controller channel: the generic controller client (channel kind 103).
#pragma once

#include "agent/ControllerClient.h"

namespace technology::sdk {

class SDKControllerClient : public agent::ControllerClient {
public:
    // agent, configuration and controller are not owned and outlive the client.
    SDKControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration, agent::Controller* controller);
    ~SDKControllerClient() override;
};

}  // namespace technology::sdk
