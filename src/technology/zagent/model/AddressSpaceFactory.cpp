// The address-space factory and the host's default end of a corrupt context.
#include <cinttypes>

#include "agent/Chainlet.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "util/Log.h"

namespace zagent::model {

// Publishes only after the constructor has returned, so the host's reap passes cannot reach a
// half-built space. For an unknown subsystem type nothing is published and the caller gets null.
AddressSpace* AddressSpace::createAddressSpace(uint8_t subsystemType, AddressSpaceHost* host, uint16_t asid) {
    AddressSpace* space = constructAddressSpace(subsystemType, host, asid);
    if (space != nullptr) host->publishAddressSpace(space);
    return space;
}

// Builds the space without publishing it, so a direct caller must still call publishAddressSpace
// once the space is ready for its handler thread. The result is a raw pointer from new.
AddressSpace* AddressSpace::constructAddressSpace(uint8_t subsystemType, AddressSpaceHost* host, uint16_t asid) {
    AddressSpace* space = nullptr;
    switch (subsystemType) {
        case CICS:
            space = new CicsAddressSpace(host, asid);
            break;
        case IMS_CONTROL_REGION:
            space = new ImsControlAddressSpace(host, asid);
            break;
        case DATA_COLLECTOR:
            space = new OsrAddressSpace(host, asid);
            break;
        case IMS_APPLICATION_REGION:
            space = new ImsDependentAddressSpace(host, asid);
            break;
        case IMS_CONNECT:
            space = new ImsConnectAddressSpace(host, asid);
            break;
        // Returns before the log line, so that line is written only for a space that exists.
        default:
            return nullptr;
    }
    util::Log::logAt(host->getLog(), util::Log::FINE, "creating address space[%d]=x%016" PRIxPTR,
                     static_cast<int>(asid), reinterpret_cast<uintptr_t>(space));
    return space;
}

void AddressSpaceHost::endCorruptContext(AbstractSubAgentAddressSpace* space, context::CicsContext* context,
                                         bool force) {
    // The model:: qualifier is needed: unqualified, the name would find this three-argument
    // member, which hides the four-argument namespace function.
    model::endCorruptContext(*this, space, context, force);
}

}  // namespace zagent::model
