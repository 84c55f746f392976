// The agent's announcement to the mainframe-side agents: a connect event carrying the collector's
// server id, to one client thread or to all.
#pragma once

#include <cstdint>

#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace util {
class Log;
}

namespace zagent::listener {

class AbstractClientSocketListenerThread;

// What the announcement needs of an outbound processor.
class OutboundEventTarget {
public:
    virtual ~OutboundEventTarget() = default;
    // Takes ownership of event; a null client stands for every connected mainframe-side agent.
    virtual void queueEvent(protocol::osr::outbound::BaseEvent* event, AbstractClientSocketListenerThread* client) = 0;
};

// Queues a ConnectEvent for client (clientId names it in the log) or, without one, for all;
// nothing without a target.
void publishConnectEvent(OutboundEventTarget* target, AbstractClientSocketListenerThread* client, const char* clientId,
                         uint32_t serverId, util::Log* log);

}  // namespace zagent::listener
