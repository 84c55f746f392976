/*
 * Passes its arguments on to the generic controller client and adds no behaviour of its own to
 * that channel.
 */
#include "technology/host/HostControllerClient.h"

namespace technology::host {

HostControllerClient::HostControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                           agent::Controller* controller)
    : agent::ControllerClient(agent, configuration, controller) {}

HostControllerClient::~HostControllerClient() = default;

}  // namespace technology::host
