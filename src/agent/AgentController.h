// The controller of agent::Agent and its controller client: the collector's capture switch,
// chainlet percentage, server id, log-file requests, restart and disconnect commands, the
// no-operation command, time requests and the sensor-type enable and capture lists reach the
// owning agent's notifiers and sensor states; the client lets the agent decide which other files
// of the log directory the collector may list and fetch.
//
// Threads: every hook runs on the "controller" thread, one command at a time.
#pragma once

#include <cstdint>

#include "agent/Agent.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"

namespace agent {

class Agent::Controller : public agent::Controller {
public:
    // agent (may be null: every hook then does only the base's part) and configuration are not
    // owned and outlive the controller. Throws as agent::Controller.
    Controller(Agent* agent, Configuration* configuration);
    ~Controller() override;

    // An Agent::ControllerClient for the owning agent, the configuration and this controller.
    agent::ControllerClient* createControllerClient() override;
    // Command 1 only: the agent's setCapture with the controller's capture flag.
    void publishIsCapture() override;
    // Command 79: reset the agent's sensor states, then set bit 1 of each listed type.
    void publishGlobalSensorTypeEnable() override;
    // Command 39 after a 79 that found sensor types: toggle bit 2 of each listed type, then the
    // sensor-state callbacks.
    void publishBlackListGlobalSensorTypeCapture() override;
    // Commands 82, 116, 118 (their code) and a lost connection (0): notifyDisconnect.
    void onCommandLoopEnded(int32_t command) override;
    // Command 63.
    void publishServerNameHash() override;
    // Command 36: notifyNoop; nothing is answered without an owning agent.
    void handleNoop() override;
    // Command 80, before the listing goes out.
    void listSubAgentLogFiles() override;
    // Command 81 for a file the client does not serve itself.
    void requestSubAgentLogFile(const util::String& name) override;
    // Command 33.
    void publishChainletPercentage() override;
    // Command 109.
    void restartAgent() override;
    // Command 119: the owning agent's timestamp, else the time provider's ticks.
    int64_t getAgentTicks() override;

    Agent* getOwner() const { return owner_; }
    bool hasSensorCallbacks() const { return sensorCallbacksPresent_; }

private:
    Agent* owner_;
    bool sensorCallbacksPresent_ = false;  // controller thread only
};

class Agent::ControllerClient : public agent::ControllerClient {
public:
    // agent (may be null), configuration and controller are not owned and outlive the client.
    ControllerClient(Agent* agent, Configuration* configuration, agent::Controller* controller);
    ~ControllerClient() override;

    // The agent's own log files as the base decides; any other file when the owning agent's
    // includeLogFile accepts it (every file without an owning agent).
    bool isLogFileToCollect(const apr_finfo_t& info, const util::String& baseName, bool allProcesses) override;

private:
    Agent* owner_;
};

}  // namespace agent
