/*
 * Takes the Hyper-V bus as present when its sysfs entry below the root is a directory.
 */
#include "platform/HypervisorGuest.h"

#include <sys/stat.h>

namespace platform {

bool HypervisorGuest::hasHyperVGuestServices() const {
    struct stat info;
    return stat((root_ + "sys/bus/vmbus").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
