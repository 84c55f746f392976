#include "platform/HypervisorGuest.h"

#include <sys/stat.h>

#include <utility>

#include "platform/ProcFile.h"

namespace platform {

HypervisorGuest::HypervisorGuest(std::string root) : root_(rootDirectory(std::move(root))) {}

const HypervisorGuest& HypervisorGuest::system() {
    static const HypervisorGuest instance("/");
    return instance;
}

bool HypervisorGuest::hasHyperVGuestServices() const {
    struct stat info;
    return stat((root_ + "sys/bus/vmbus").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
