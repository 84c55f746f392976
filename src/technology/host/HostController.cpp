/*
 * Handles the one technology command that the host agent knows, the collector's restart, and
 * answers anything else as unknown. On a granted restart it shuts the agent down, marks it and
 * lets HostAgentService end its run loop, so that the launcher sees the restart code.
 */
#include "technology/host/HostController.h"

#include "agent/ControllerClient.h"
#include "platform/ServiceControl.h"
#include "technology/host/HostAgent.h"
#include "technology/host/HostAgentService.h"
#include "technology/host/HostControllerClient.h"
#include "util/ConnectionError.h"
#include "util/Log.h"

namespace technology::host {

HostController::HostController(HostAgent* agent, agent::Configuration* configuration)
    : technology::sdk::SDKController(agent, configuration), hostAgent_(agent) {}

HostController::~HostController() = default;

agent::ControllerClient* HostController::createControllerClient() {
    return new HostControllerClient(hostAgent_, getConfiguration(), this);
}

int32_t HostController::handleTechnologyCommand(int32_t command, int32_t, agent::communication::ByteBuffer&) {
    if (command != COMMAND_RESTART_AGENT || hostAgent_ == nullptr) return REPLY_UNKNOWN;
    if (!hostAgent_->isRestartAllowed()) {
        util::Log* log = getLog();
        // firstRefusal keeps repeated restart commands from filling the log; each of them still
        // gets the failed reply.
        if (hostAgent_->firstRefusal() && util::Log::isLoggable(log, util::Log::WARNING)) {
            log->log(util::Log::WARNING,
                     "Restart requested by the collector refused: the agent was restarted %d times within %d minutes; "
                     "it keeps running until the service is started again",
                     static_cast<int>(platform::service::RestartLimit::MAX_RESTARTS),
                     static_cast<int>(platform::service::RestartLimit::WINDOW_MICROS / 60000000));
        }
        return REPLY_FAILED;
    }
    hostAgent_->shutdownWithReason(0);
    // The mark must be set before stop clears the running flag. run polls that flag on another
    // thread and picks its return code once the flag is clear, so a late mark could give 0 instead
    // of 23.
    hostAgent_->setRestartRequested();
    HostAgentService::stop(nullptr);
    agent::ControllerClient* client = getControllerClient();
    if (client != nullptr) {
        try {
            client->flush();
        } catch (const util::ConnectionError&) {
            // The shutdown above has closed the channel already; nothing is left to flush.
        }
    }
    return REPLY_OK;
}

}  // namespace technology::host
