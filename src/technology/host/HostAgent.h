// The host agent: the native kit agent in host mode, reporting the metrics of the machine it
// runs on. Its controller lets the collector restart it.
#pragma once

#include <atomic>
#include <cstdint>

#include "technology/sdk/SDKAgent.h"

namespace util {
class Log;
}

namespace technology::host {

class HostAgent : public technology::sdk::SDKAgent {
public:
    // Takes ownership of log (may be null). Throws as SDKAgent.
    explicit HostAgent(util::Log* log);
    ~HostAgent() override;

    // A HostController for the agent and configuration, stored as the controller; null when it
    // cannot be made (logged).
    agent::Controller* createAgentController() override;

    // Set by the restart command (controller thread), read by the service's run.
    bool isRestartRequested() const { return restartRequested_.load() != 0; }
    void setRestartRequested() { restartRequested_.store(1); }
    // Whether the launcher grants one more restart; set by the service before the agent starts.
    bool isRestartAllowed() const { return restartAllowed_.load(); }
    void setRestartAllowed(bool allowed) { restartAllowed_.store(allowed); }
    // True for the first refused restart request only, so that the refusal is logged once.
    bool firstRefusal() { return !refusalLogged_.exchange(true); }

private:
    std::atomic<uint8_t> restartRequested_{0};
    std::atomic<bool> restartAllowed_{true};
    std::atomic<bool> refusalLogged_{false};
};

}  // namespace technology::host
