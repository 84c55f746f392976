/*
 * Carries collector commands from the base controller's hooks to the owning agent, mostly as one
 * notifier call per hook. Sensor states take two hooks in order: the enable list resets and
 * switches them and records whether there are any, then the capture list adjusts them and fires
 * the callbacks. The client made here shares the same owner, so the agent also has a say in
 * log-file collection.
 */
#include "agent/AgentController.h"

#include "agent/AgentParameters.h"
#include "util/TimeProvider.h"

namespace agent {

Agent::Controller::Controller(Agent* agent, Configuration* configuration)
    : agent::Controller(agent, configuration), owner_(agent) {}

// The base's destructor stops the thread before this part is gone; no hook here needs more.
Agent::Controller::~Controller() = default;

agent::ControllerClient* Agent::Controller::createControllerClient() {
    return new Agent::ControllerClient(owner_, getConfiguration(), this);
}

void Agent::Controller::publishIsCapture() {
    // Commands 40 and the stop-capture operation change the setting too, without the owner.
    if (owner_ != nullptr && getLastCommand() == COMMAND_CAPTURE) {
        owner_->setCapture(getAgentParameters().capture.load());
    }
}

void Agent::Controller::publishGlobalSensorTypeEnable() {
    if (owner_ == nullptr) return;
    // The reset puts every state to 2 (captured, not enabled), so the toggles below start from a
    // known value: a listed type goes from 2 to 3, an unlisted one stays 2.
    sensorCallbacksPresent_ = owner_->resetSensorStates();
    if (!sensorCallbacksPresent_) return;
    const auto list = getAgentParameters().sensorTypeEnableList.get();
    // The slot bound is tested before the id is read, so the walk stays inside the array.
    for (int32_t i = 0; i < AgentParameters::SENSOR_TYPE_SLOTS && list->ids[i] != 0; ++i) {
        owner_->toggleSensorState(list->ids[i], 1);
    }
}

void Agent::Controller::publishBlackListGlobalSensorTypeCapture() {
    if (owner_ == nullptr || !sensorCallbacksPresent_) return;
    const auto list = getAgentParameters().sensorTypeCaptureList.get();
    for (int32_t i = 0; i < AgentParameters::SENSOR_TYPE_SLOTS && list->ids[i] != 0; ++i) {
        // The list names types not to capture: an enabled type goes from 3 to 1, and one that was
        // not enabled from 2 to 0.
        owner_->toggleSensorState(list->ids[i], 2);
    }
    // Fired only after the whole list is applied, so callbacks see final states and not
    // half-toggled ones.
    owner_->fireSensorStateCallbacks();
}

void Agent::Controller::onCommandLoopEnded(int32_t command) {
    if (owner_ != nullptr) owner_->notifyDisconnect(command);
}

void Agent::Controller::publishServerNameHash() {
    if (owner_ != nullptr) owner_->notifyServerId();
}

void Agent::Controller::handleNoop() {
    if (owner_ != nullptr) owner_->notifyNoop();
}

void Agent::Controller::listSubAgentLogFiles() {
    if (owner_ != nullptr) owner_->notifyLogFileList();
}

void Agent::Controller::requestSubAgentLogFile(const util::String& name) {
    if (owner_ != nullptr) owner_->notifyLogFileRequest(name.c_str());
}

void Agent::Controller::publishChainletPercentage() {
    if (owner_ != nullptr) owner_->notifyChainletPercentage(getAgentParameters().chainletPercentage.load());
}

void Agent::Controller::restartAgent() {
    if (owner_ != nullptr) owner_->notifyRestart();
}

int64_t Agent::Controller::getAgentTicks() {
    if (owner_ != nullptr) return owner_->getTimestamp();
    return agent::Controller::getAgentTicks();
}

Agent::ControllerClient::ControllerClient(Agent* agent, Configuration* configuration, agent::Controller* controller)
    : agent::ControllerClient(agent, configuration, controller), owner_(agent) {}

Agent::ControllerClient::~ControllerClient() = default;

bool Agent::ControllerClient::isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName,
                                                 bool allProcesses) {
    // The base decides first, so the agent can add files to the collection but cannot hold back
    // one the base accepts.
    if (agent::ControllerClient::isLogFileToCollect(info, baseName, allProcesses)) return true;
    return owner_ == nullptr || owner_->includeLogFile(info);
}

}  // namespace agent
