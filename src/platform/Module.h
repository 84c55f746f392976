// Loaded modules (shared libraries and the program) of the running process.
#pragma once

#include <string>

namespace platform {

// Name parts of this platform's shared libraries: prefix "lib", extension "so" (no dot).
const char* getSharedLibraryPrefix();
const char* getSharedLibraryExtension();

// The path of the loaded object (shared library or program) that contains address, as the dynamic
// loader names it (dladdr; it may be relative); for an object loaded by its descriptor's name, the
// path the descriptor was opened under. False when no loaded object contains the address
// or the loader knows no name for it. Any thread.
bool findModuleContaining(const void* address, std::string& path);

// Test seam: replaces the lookup behind findModuleContaining; null restores the loader's. Install
// before the code under test runs and restore afterwards (not meant to change under running
// lookups, though the switch itself is atomic).
using ModuleLookup = bool (*)(const void* address, std::string& path);
void setModuleLookup(ModuleLookup lookup);

// The address of symbol defined in the loaded object named moduleName, without loading anything
// and without changing the object's reference count. The name is a file name: a shared library
// matches as written, with ".so" added or with ".so." and a version added ("libhttpd" matches
// "libhttpd.so.2"); the program matches by its executable's file name. A symbol that the object
// only reaches through its dependencies does not count. False (address unchanged) when no such
// object is loaded or it does not define the symbol. Any thread.
bool findLoadedSymbol(const char* moduleName, const char* symbol, void** address);
// The address of symbol as the process's global lookup finds it (the program, then the libraries
// loaded globally, in load order); null when none defines it. Any thread.
void* findGlobalSymbol(const char* symbol);

// Loads the shared library name (a file name the loader searches for, or a path) with every
// symbol bound at once and kept to itself, for the rest of the process's life: no handle is ever
// closed. Null, with the loader's message in error, when it cannot be loaded. Any thread.
void* loadLibrary(const char* name, std::string& error);
// The address of symbol in the library that loadLibrary returned (or its dependencies); null
// when neither defines it. Any thread.
void* findLibrarySymbol(void* library, const char* symbol);

// The name under which the loader maps the file open at descriptor ("/proc/self/fd/<n>"): loading
// it maps that very file, whatever has been renamed over its path since it was opened. The caller
// keeps the descriptor open while the object is loaded: findModuleContaining answers the path the
// descriptor was opened under for it, and the loader knows objects by name, so that a later load
// under a reused number would find this one.
std::string descriptorLoadName(int descriptor);

// Gives up the reference the library's loader holds on the library that contains address, once
// the calling thread has ended. The caller runs that library's code on a joinable thread and
// returns from the thread's start routine right after this call, touching nothing of the library
// on the way. The unload runs on a detached thread that starts in the loader; the library's
// destructor calls awaitLibraryUnloadThread, which first joins the calling thread, so no frame of
// the library is left when it is unmapped. False (nothing done) without a loaded library at
// address.
bool unloadLibraryAfterThread(const void* address);
// In a library's destructor: waits for the thread that called unloadLibraryAfterThread in this
// library to end; nothing when none did (also when the process ends).
void awaitLibraryUnloadThread();

}  // namespace platform
