/*
 * Answers questions about loaded objects through the dynamic loader and manages a library's own
 * unloading. Lookups by address go through a replaceable function, by default dladdr, and
 * translate descriptor names back to file paths. Lookups by module name walk the loaded objects
 * first, then ask the loader for the symbol and check that its address lies in the matched object.
 * The unload half is a handshake: unloadLibraryAfterThread records its thread and starts a closing
 * thread, and awaitLibraryUnloadThread, called from the library's destructor, joins the recorded
 * one.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/FileHandle.h"

namespace platform {

namespace {

// descriptorLoadName builds names with this prefix and loaderLookup recognises them by it, so both
// must use the same text.
constexpr char DESCRIPTOR_NAMES[] = "/proc/self/fd/";

// The path a descriptor's name stands for: where the open file lies, or lay before it was
// replaced (" (deleted)"); the name itself when the descriptor is gone.
std::string pathOfLoadName(const std::string& name) {
    // The number starts after the 14 characters of the prefix: "/proc/self/fd/7" asks for
    // descriptor 7. A length of 0 or less, or one beyond the buffer, falls back to the name.
    char buffer[4096];
    const int64_t length =
        pathOfDescriptor(std::atoi(name.c_str() + sizeof(DESCRIPTOR_NAMES) - 1), buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) > sizeof(buffer)) return name;
    std::string path(buffer, static_cast<size_t>(length));
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
    }
    return path;
}

bool loaderLookup(const void* address, std::string& path) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return false;
    }
    path = info.dli_fname;
    if (path.compare(0, sizeof(DESCRIPTOR_NAMES) - 1, DESCRIPTOR_NAMES) == 0) path = pathOfLoadName(path);
    return true;
}

// Null stands for loaderLookup, so no installation is needed before the first lookup.
std::atomic<ModuleLookup> currentLookup{nullptr};

std::string fileNameOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string programPath() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink writes no terminating zero, so the string is built from the length. A failure gives
    // an empty path, which matches no module name.
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

bool matchesModuleName(const std::string& fileName, const std::string& name) {
    if (name.empty()) return false;
    if (fileName == name || fileName == name + ".so") return true;
    // For "libhttpd" the first 12 characters of "libhttpd.so.2" are compared with "libhttpd.so.";
    // a shorter file name simply compares unequal.
    return fileName.compare(0, name.size() + 4, name + ".so.") == 0;
}

// One loaded object: its path ("" for the program) and the address ranges of its segments.
struct LoadedObject {
    // Input of the walk, as is program; the members after these two are filled in by visitObject.
    const char* wanted = nullptr;
    std::string program;
    // Needed beside path, since an empty path also describes a match on the program itself.
    bool found = false;
    std::string path;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
};

int visitObject(struct dl_phdr_info* info, size_t, void* data) {
    auto* object = static_cast<LoadedObject*>(data);
    // The loader lists the program under an empty name, so its file name comes from programPath
    // instead.
    bool isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    std::string fileName = isProgram ? fileNameOf(object->program) : fileNameOf(info->dlpi_name);
    if (!matchesModuleName(fileName, object->wanted)) return 0;
    object->found = true;
    if (!isProgram) object->path = info->dlpi_name;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        // Header addresses are relative to where the object was loaded; adding the load base gives
        // the range in this process, with its end excluded.
        uintptr_t start = static_cast<uintptr_t>(info->dlpi_addr + header.p_vaddr);
        object->ranges.emplace_back(start, start + header.p_memsz);
    }
    // A non-zero return stops dl_iterate_phdr, so the first matching object wins.
    return 1;
}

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
    // Read once into a local, so that a switch between the test and the call cannot turn the
    // pointer null.
    ModuleLookup lookup = currentLookup.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup(address, path) : loaderLookup(address, path);
}

void setModuleLookup(ModuleLookup lookup) { currentLookup.store(lookup, std::memory_order_release); }

void* findGlobalSymbol(const char* symbol) {
    if (symbol == nullptr) return nullptr;
    return dlsym(RTLD_DEFAULT, symbol);
}

bool findLoadedSymbol(const char* moduleName, const char* symbol, void** address) {
    if (moduleName == nullptr || symbol == nullptr || address == nullptr) return false;
    LoadedObject object;
    object.wanted = moduleName;
    object.program = programPath();
    dl_iterate_phdr(&visitObject, &object);
    if (!object.found) return false;
    // RTLD_NOLOAD answers only an object already loaded; the dlclose gives back its reference.
    void* handle = dlopen(object.path.empty() ? nullptr : object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    void* found = dlsym(handle, symbol);
    dlclose(handle);
    if (found == nullptr) return false;
    auto at = reinterpret_cast<uintptr_t>(found);
    // dlsym on a handle searches the object's dependencies too, and for the program the global
    // scope. Comparing the address with the object's own segments rejects symbols found elsewhere.
    for (const auto& range : object.ranges) {
        if (at >= range.first && at < range.second) {
            *address = found;
            return true;
        }
    }
    return false;
}

void* loadLibrary(const char* name, std::string& error) {
    if (name == nullptr || name[0] == '\0') {
        error = "no library name";
        return nullptr;
    }
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the symbols out of findGlobalSymbol's search.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may answer null, and the library's name then serves as the message.
        const char* message = dlerror();
        error = message != nullptr ? message : name;
    }
    return handle;
}

std::string descriptorLoadName(int descriptor) { return DESCRIPTOR_NAMES + std::to_string(descriptor); }

void* findLibrarySymbol(void* library, const char* symbol) {
    // With glibc a null handle equals RTLD_DEFAULT, so without this test a failed load would turn
    // into a global search.
    if (library == nullptr || symbol == nullptr) return nullptr;
    return dlsym(library, symbol);
}

namespace {

// The thread that gave its library up, until the library's destructor has joined it.
std::atomic<bool> unloadRequested{false};
// Valid while unloadRequested is true: it is written before the flag's release store and read
// after the acquiring exchange.
pthread_t unloadRequester;

}  // namespace

bool unloadLibraryAfterThread(const void* address) {
    Dl_info info{};
    void* handle = nullptr;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        // RTLD_NOLOAD finds the handle without loading anything. The name is used as the loader
        // gave it, not translated to a file path, because the loader knows the object by that
        // name.
        handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    }
    if (handle == nullptr) return false;
    // The reference just taken goes at once; the loader's goes on the closing thread.
    dlclose(handle);
    // Recorded before the closing thread exists, since that thread may reach the library's
    // destructor at once and must find whom to join.
    unloadRequester = pthread_self();
    unloadRequested.store(true, std::memory_order_release);
    pthread_attr_t attributes;
    pthread_t closer;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // The closing thread starts in the loader, so none of its frames lies in the library.
        using Start = void* (*)(void*);
        // dlclose itself is the start routine and the handle its argument; this call drops the
        // reference that the library's loader held.
        started = pthread_create(&closer, &attributes, reinterpret_cast<Start>(reinterpret_cast<void (*)()>(&dlclose)),
                                 handle) == 0;
        pthread_attr_destroy(&attributes);
    }
    // Without a closing thread the request is withdrawn, so that a later destructor does not wait
    // for this thread.
    if (!started) unloadRequested.store(false, std::memory_order_release);
    return started;
}

void awaitLibraryUnloadThread() {
    // The exchange clears the request as it reads it, so the thread is joined at most once.
    if (!unloadRequested.exchange(false, std::memory_order_acq_rel)) return;
    // A thread cannot join itself, so the wait is skipped when the destructor runs on the
    // requesting thread.
    if (!pthread_equal(unloadRequester, pthread_self())) pthread_join(unloadRequester, nullptr);
}

}  // namespace platform
