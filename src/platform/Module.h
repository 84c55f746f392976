// Loaded modules (shared libraries and the program) of the running process.
#pragma once

#include <string>

namespace platform {

// Name parts of this platform's shared libraries: prefix "lib", extension "so" (no dot).
const char* getSharedLibraryPrefix();
const char* getSharedLibraryExtension();

// The path of the loaded object (shared library or program) that contains address, as the dynamic
// loader names it (dladdr; it may be relative). False when no loaded object contains the address
// or the loader knows no name for it. Any thread.
bool findModuleContaining(const void* address, std::string& path);

// The address of symbol in the already loaded shared library moduleName (never loaded here);
// null when the library is not loaded or does not export the symbol. Any thread.
void* findLoadedSymbol(const char* moduleName, const char* symbol);

// Test seam: replaces the lookup behind findModuleContaining; null restores the loader's. Install
// before the code under test runs and restore afterwards (not meant to change under running
// lookups, though the switch itself is atomic).
using ModuleLookup = bool (*)(const void* address, std::string& path);
void setModuleLookup(ModuleLookup lookup);

}  // namespace platform
