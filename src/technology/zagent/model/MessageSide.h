// The remote agent's operations between the protocol objects and the address-space model: the
// address space an init message registers (a stale CICS or IMS Connect registration replaced, a
// second IMS region refused), the end of a context whose message sequence broke, the diagnostic
// line of a captured argument, and the prefix of the handlers' log lines.
//
// Threads: called on the reader or handler worker thread of the message's address space.
#pragma once

#include <cstdint>
#include <string>

#include "agent/CapturedArgument.h"
#include "technology/zagent/model/AddressSpaceHost.h"

namespace zagent::protocol::osr::communication {
class InitMessage;
class MessageHeader;
}

namespace zagent::model {

class AddressSpace;
class AbstractSubAgentAddressSpace;

// The registered sub-agent address spaces, as the client manager finds them.
class SubAgentDirectory {
public:
    virtual ~SubAgentDirectory() = default;
    // The registered address space of snaId on host with asid; any ASID when anyAsid is set.
    virtual AddressSpace* findSubAgent(const std::string& snaId, const std::string& host, uint16_t asid,
                                       bool anyAsid) = 0;
};

// The sub-agent id, -1 for null.
int64_t getSubAgentId(const AddressSpace* space);

// True when the registration of message (arrived over a data collector) must be refused: a second
// IMS control or application region of the same SNA id on the same host. A registered CICS or
// IMS Connect region of the same SNA id, host and ASID is stale and leaves its data collector.
bool isInitBlocked(AddressSpaceHost& host, SubAgentDirectory& directory, const protocol::osr::communication::InitMessage& message);

// The address space message registers, filled from the message, then published to host (its
// worker's reap passes read what was filled); null when it is refused or cannot be made (logged).
AddressSpace* createAddressSpace(AddressSpaceHost& host, SubAgentDirectory& directory,
                                 const protocol::osr::communication::InitMessage& message, const std::string& remoteHost);

// Ends the path of context unless it is corrupt and force is off, then the address space releases
// the context (its chainlet leaves the agent's registry).
void endCorruptContext(AddressSpaceHost& host, AbstractSubAgentAddressSpace* space, context::CicsContext* context,
                       bool force);

// The description of a captured value by its type code (bit 0x80 cleared); text is the converted
// value of a string.
std::string describeCapturedArgument(int32_t serialNumber, const agent::CapturedArgument& argument,
                                     const std::string& text, uint16_t ccsid);
// Writes "nxi.capture: ..." at info when the log takes info lines and nxiDebug is set.
void logCapturedArgument(util::Log* log, bool nxiDebug, int32_t serialNumber, const agent::CapturedArgument& argument,
                         const std::string& text, uint16_t ccsid);

// "<address space>, Transaction[%s], contextPath[%s] - <message>", the parts present.
std::string formatMessageContext(const AddressSpace* space, const protocol::osr::communication::MessageHeader& message,
                                 context::CicsContext* context);

}  // namespace zagent::model
