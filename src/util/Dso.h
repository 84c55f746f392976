// Lookup of a function in a module that is already loaded in the process.
#pragma once

#include <cstdint>

namespace util {

class Dso {
public:
    // Stores in function the address of symbolName in the first of moduleCount modules, named by
    // their file names, that is loaded and defines it, and returns true. False (function unchanged)
    // when none does. Loads nothing and logs nothing; flag does not influence the lookup. Any
    // thread.
    static bool findSymbol(const char* symbolName, bool flag, int32_t moduleCount, const char* const* moduleNames,
                           void** function);
};

}  // namespace util
