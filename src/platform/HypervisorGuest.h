// Traces that a hypervisor's guest services leave in the running system. Read below a root
// directory ("/" for the running system) so that tests can point an instance at fixture files;
// virtual so that a test double can answer anything.
#pragma once

#include <string>

#include "platform/RootedReader.h"

namespace platform {

class HypervisorGuest : public RootedReader<HypervisorGuest> {
public:
    explicit HypervisorGuest(std::string root = "/") : RootedReader(std::move(root)) {}
    virtual ~HypervisorGuest() = default;

    // True when the guest side of the Hyper-V bus is present (sys/bus/vmbus).
    virtual bool hasHyperVGuestServices() const;
};

}  // namespace platform
