/*
 * Resolves into a local buffer with realpath, so result changes only when the path resolves.
 */
#include "platform/RealPath.h"

#include <climits>
#include <cstdlib>

namespace platform {

bool resolveRealPath(const std::string& path, std::string& result) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return false;
    result = resolved;
    return true;
}

}  // namespace platform
