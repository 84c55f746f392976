// The choice of the outbound processor that carries the agent's events to the mainframe side:
// sockets, the configuration pipe by name, or by descriptor.
#pragma once

#include <cstdint>

namespace util {
class Log;
}

namespace zagent::protocol::osr::outbound {

enum class OutboundProcessorKind { NONE, SOCKET, PIPE_BY_NAME, PIPE_BY_DESCRIPTOR };

// Sockets when the agent serves the mainframe side over sockets, else the configuration pipe by
// name when one is set, else by descriptor when it is above 0; else none, with a severe line.
OutboundProcessorKind chooseOutboundProcessor(bool socketMode, const char* configPipeName, int64_t configPipeDescriptor,
                                              util::Log* log);

}  // namespace zagent::protocol::osr::outbound
