/*
 * Specialises the SDK agent for host mode by supplying a HostController, with a standard exception
 * from its construction logged and turned into null.
 */
#include "technology/host/HostAgent.h"

#include "technology/host/HostController.h"
#include "util/Log.h"

namespace technology::host {

HostAgent::HostAgent(util::Log* log) : technology::sdk::SDKAgent(log) {}

// Done here, while this class's own members still exist.
HostAgent::~HostAgent() { shutdownChannels(); }

agent::Controller* HostAgent::createAgentController() {
    try {
        controller_ = new HostController(this, configuration_);
    } catch (const std::exception& error) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "HostAgent: controller could not be created: %s", error.what());
        }
        controller_ = nullptr;
    }
    return controller_;
}

}  // namespace technology::host
