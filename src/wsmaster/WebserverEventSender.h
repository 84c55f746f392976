// The master's event channel: every path event, end-user action and web-server metrics event of
// the sub-agents goes out through it. The shared agents' sender, whose method entry and exit
// providers are made with the master agent.
//
// Threads: as technology::shared::SharedEventSender (the report thread, the metrics thread and
// the agent's own threads send through it).
#pragma once

#include "technology/shared/SharedEventSender.h"

namespace agent::wsmaster {

class WebserverAgentImpl;

class WebserverEventSender : public technology::shared::SharedEventSender {
public:
    // agent and configuration are not owned and outlive the sender. Throws as the base.
    WebserverEventSender(WebserverAgentImpl* agent, Configuration* configuration);
};

}  // namespace agent::wsmaster
