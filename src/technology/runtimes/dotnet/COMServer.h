// The profiler's in-process server: its class identity and its registry entries under
// HKEY_CLASSES_ROOT. The exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer (COMServer.cpp, declared in qvdotnetagent.h) are built on these.
#pragma once

#include <qvdotnetagent.h>

#include <string>

#include "platform/Registry.h"
#include "platform/host/Clr.h"

namespace technology::dotnet {

constexpr platform::host::clr::GUID PROFILER_CLSID{
    0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x95}};
constexpr const char* PROFILER_CLSID_TEXT = "{5E2B9A71-C4D8-4f06-A913-2D7F6B0E4C95}";
constexpr const char* PROFILER_PROGID = "Profiler.Agent";
constexpr const char* PROFILER_DESCRIPTION = "Agent";
// Longest library path that is registered.
constexpr size_t MAX_SERVER_PATH = 260;

// The exports' identifier as the runtime's.
platform::host::clr::GUID toGuid(const QvGuid& guid);

// Creates (or opens) the five keys with their default values, after removing earlier ones; every
// key is attempted. S_OK when all five were created, else E_UNEXPECTED. Logs nothing.
platform::host::clr::HRESULT registerServer(const platform::Registry& registry, const std::string& libraryPath);
// registerServer for the real path of the library that contains address, in the registry the
// environment names; E_UNEXPECTED when no library contains it.
platform::host::clr::HRESULT registerLibraryContaining(const void* address);
// Deletes the five keys, each attempted: S_OK when all five were deleted, else E_UNEXPECTED.
platform::host::clr::HRESULT unregisterServer(const platform::Registry& registry);

}  // namespace technology::dotnet
