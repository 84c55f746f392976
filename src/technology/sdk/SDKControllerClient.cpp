/*
 * Passes the agent, configuration and controller straight to the generic client and adds no
 * behaviour of its own.
 */
#include "technology/sdk/SDKControllerClient.h"

namespace technology::sdk {

SDKControllerClient::SDKControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                         agent::Controller* controller)
    : agent::ControllerClient(agent, configuration, controller) {}

SDKControllerClient::~SDKControllerClient() = default;

}  // namespace technology::sdk
