// The native kit's controller: its own controller client, no technology commands, and the
// collector's global sensor-type blacklist switching the kit's sensor on and off.
//
// Threads: as agent::Controller; the overrides run on the controller thread.
#pragma once

#include <cstdint>

#include "agent/Controller.h"

namespace agent {
class Configuration;
class ControllerClient;
}  // namespace agent

namespace technology::sdk {

class SDKAgent;

class SDKController : public agent::Controller {
public:
    // agent and configuration are not owned and outlive the controller. Throws as Controller.
    SDKController(SDKAgent* agent, agent::Configuration* configuration);
    ~SDKController() override;

    // A new SDKControllerClient for the agent, configuration and this controller.
    agent::ControllerClient* createControllerClient() override;
    // 400 for every command: the dispatcher handles it.
    int32_t handleTechnologyCommand(int32_t command, int32_t value,
                                    agent::communication::ByteBuffer& payload) override;
    // Capturing stays on unless the published list holds SDKAgent::NXI_SENSOR_TYPE. Nothing
    // without agent or log.
    void publishBlackListGlobalSensorTypeCapture() override;

    SDKAgent* getSDKAgent() const { return sdkAgent_; }

private:
    SDKAgent* sdkAgent_;
};

}  // namespace technology::sdk
