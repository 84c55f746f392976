/*
 * Makes the shared event sender for the web-server master by forwarding both constructor
 * arguments.
 */
#include "wsmaster/WebserverEventSender.h"

#include "wsmaster/WebserverAgentImpl.h"

namespace agent::wsmaster {

WebserverEventSender::WebserverEventSender(WebserverAgentImpl* agent, Configuration* configuration)
    : SharedEventSender(agent, configuration) {}

}  // namespace agent::wsmaster
