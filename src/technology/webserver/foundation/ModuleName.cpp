/*
 * Finds the module through the address of a function inside it, then trims the path:
 * "/opt/libx.so" gives "libx".
 */
#include "technology/webserver/foundation/ModuleName.h"

#include <string>

#include "platform/Module.h"

namespace technology::ws {

util::String getModuleBaseName() {
    std::string path;
    if (!platform::findModuleContaining(reinterpret_cast<const void*>(&getModuleBaseName), path)) return util::String();
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) path.erase(0, slash + 1);
    // Searched after the directory is cut off, so a dot there cannot match.
    const size_t dot = path.find_last_of('.');
    if (dot != std::string::npos) path.erase(dot);
    return util::String(path.c_str(), static_cast<int32_t>(path.size()));
}

}  // namespace technology::ws
