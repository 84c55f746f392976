#include "platform/Module.h"

#include <dlfcn.h>

#include <atomic>

namespace platform {

namespace {

bool loaderLookup(const void* address, std::string& path) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return false;
    }
    path = info.dli_fname;
    return true;
}

std::atomic<ModuleLookup> currentLookup{nullptr};

}  // namespace

// The build passes its own library naming; these are its values on this platform.
#ifndef QV_SHARED_LIBRARY_PREFIX
#define QV_SHARED_LIBRARY_PREFIX "lib"
#endif
#ifndef QV_SHARED_LIBRARY_EXTENSION
#define QV_SHARED_LIBRARY_EXTENSION "so"
#endif

const char* getSharedLibraryPrefix() { return QV_SHARED_LIBRARY_PREFIX; }
const char* getSharedLibraryExtension() { return QV_SHARED_LIBRARY_EXTENSION; }

bool findModuleContaining(const void* address, std::string& path) {
    ModuleLookup lookup = currentLookup.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup(address, path) : loaderLookup(address, path);
}

void setModuleLookup(ModuleLookup lookup) { currentLookup.store(lookup, std::memory_order_release); }

void* findLoadedSymbol(const char* moduleName, const char* symbol) {
    if (moduleName == nullptr || symbol == nullptr) return nullptr;
    void* handle = dlopen(moduleName, RTLD_NOLOAD | RTLD_NOW);
    if (handle == nullptr) return nullptr;
    void* address = dlsym(handle, symbol);
    // The reference taken by dlopen; the library stays loaded by its other users.
    dlclose(handle);
    return address;
}

}  // namespace platform
