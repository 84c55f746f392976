// The canonical form of a path with every symbolic link, "." and ".." resolved.
#pragma once

#include <string>

namespace platform {

// True with result set when path exists and resolves; false otherwise.
bool resolveRealPath(const std::string& path, std::string& result);

}  // namespace platform
