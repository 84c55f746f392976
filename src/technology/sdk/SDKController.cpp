/*
 * Connects the generic controller to the native kit's agent. It supplies the kit's own client,
 * turns down technology commands and translates the published sensor-type list into a capture
 * switch on the agent.
 */
#include "technology/sdk/SDKController.h"

#include "agent/AgentParameters.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKControllerClient.h"

namespace technology::sdk {

SDKController::SDKController(SDKAgent* agent, agent::Configuration* configuration)
    : agent::Controller(agent, configuration), sdkAgent_(agent) {}

SDKController::~SDKController() = default;

agent::ControllerClient* SDKController::createControllerClient() {
    return new SDKControllerClient(sdkAgent_, getConfiguration(), this);
}

int32_t SDKController::handleTechnologyCommand(int32_t, int32_t, agent::communication::ByteBuffer&) {
    return REPLY_UNKNOWN;
}

void SDKController::publishBlackListGlobalSensorTypeCapture() {
    if (sdkAgent_ == nullptr || sdkAgent_->getLog() == nullptr) return;
    const auto list = getAgentParameters().sensorTypeCaptureList.get();
    bool blacklisted = false;
    // A zero id ends the list early, so with ids 5, 0, 9 only 5 is compared. A full list has no
    // zero and stops at SENSOR_TYPE_SLOTS.
    for (int32_t i = 0; i < agent::AgentParameters::SENSOR_TYPE_SLOTS && list->ids[i] != 0; ++i) {
        if (list->ids[i] == SDKAgent::NXI_SENSOR_TYPE) {
            blacklisted = true;
            break;
        }
    }
    sdkAgent_->setSensorCapturing(!blacklisted);
}

}  // namespace technology::sdk
