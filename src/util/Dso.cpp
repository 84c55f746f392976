/*
 * Tries the modules in the order given and stops at the first hit, so that order decides between
 * modules defining the same symbol.
 */
#include "util/Dso.h"

#include "platform/Module.h"

namespace util {

bool Dso::findSymbol(const char* symbolName, bool, int32_t moduleCount, const char* const* moduleNames,
                     void** function) {
    if (moduleNames == nullptr) return false;
    for (int32_t i = 0; i < moduleCount; ++i) {
        if (platform::findLoadedSymbol(moduleNames[i], symbolName, function)) return true;
    }
    return false;
}

}  // namespace util
