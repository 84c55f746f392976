#include "platform/HypervisorGuest.h"

#include <sys/stat.h>

#include <utility>

namespace platform {

HypervisorGuest::HypervisorGuest(std::string root) : root_(std::move(root)) {
    if (root_.empty() || root_.back() != '/') root_.push_back('/');
}

const HypervisorGuest& HypervisorGuest::system() {
    static const HypervisorGuest instance("/");
    return instance;
}

bool HypervisorGuest::hasHyperVGuestServices() const {
    struct stat info;
    return stat((root_ + "sys/bus/vmbus").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
