// The host agent's controller: the collector's restart command (109) ends the service's run with
// the restart code.
#pragma once

#include <cstdint>

#include "technology/sdk/SDKController.h"

namespace technology::host {

class HostAgent;

class HostController : public technology::sdk::SDKController {
public:
    // agent and configuration are not owned and outlive the controller. Throws as Controller.
    HostController(HostAgent* agent, agent::Configuration* configuration);
    ~HostController() override;

    // A new HostControllerClient.
    agent::ControllerClient* createControllerClient() override;
    // 109: shuts the agent down with reason 0, marks the restart, stops the service (its run
    // returns 23), flushes the channel and answers 200; when the launcher grants no more
    // restarts, logs the refusal once and answers 500, and the agent keeps running. Every other
    // command 400. Controller thread.
    int32_t handleTechnologyCommand(int32_t command, int32_t value,
                                    agent::communication::ByteBuffer& payload) override;

    HostAgent* getHostAgent() const { return hostAgent_; }

private:
    HostAgent* hostAgent_;
};

}  // namespace technology::host
