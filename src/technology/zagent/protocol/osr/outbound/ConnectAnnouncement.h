// The agent's announcement to the mainframe-side agents (a connect event carrying the
// collector's server id, to one client or to all) and the choice of the outbound processor that
// carries it: sockets, the configuration pipe by name, or by descriptor.
#pragma once

#include <cstdint>

#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace zagent::listener {
class AbstractClientSocketListenerThread;
}
namespace util {
class Log;
}

namespace zagent::protocol::osr::outbound {

// What the announcement needs of an outbound processor.
class OutboundEventTarget {
public:
    virtual ~OutboundEventTarget() = default;
    // Takes ownership of event; a null client stands for every connected mainframe-side agent.
    virtual void queueEvent(BaseEvent* event, listener::AbstractClientSocketListenerThread* client) = 0;
};

// Queues a ConnectEvent for client (clientId names it in the log) or, without one, for all;
// nothing without a target.
void publishConnectEvent(OutboundEventTarget* target, listener::AbstractClientSocketListenerThread* client,
                         const char* clientId, uint32_t serverId, util::Log* log);

enum class OutboundProcessorKind { NONE, SOCKET, PIPE_BY_NAME, PIPE_BY_DESCRIPTOR };

// Sockets when the agent serves the mainframe side over sockets, else the configuration pipe by
// name when one is set, else by descriptor when it is above 0; else none, with a severe line.
OutboundProcessorKind chooseOutboundProcessor(bool socketMode, const char* configPipeName, int64_t configPipeDescriptor,
                                              util::Log* log);

}  // namespace zagent::protocol::osr::outbound
