// What the bootstrap's IIS entries see of the IIS web server: the filter version record of the
// ISAPI filter interface, the module registration of the native module interface and the global
// server interface that reports the application pool. There is no IIS on this platform: the
// server (or a test) implements these interfaces and calls the entries.
#pragma once

#include <cstdint>

namespace platform::host::iis {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
constexpr uint32_t SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;

// The ISAPI filter's version record, filled by GetFilterVersion.
struct FilterVersion {
    uint32_t serverFilterVersion;
    uint32_t filterVersion;
    char filterDescription[257];
    uint32_t flags;
};

// The module registration information of one native module (its identity and registration).
class ModuleRegistrationInfo {
public:
    virtual const char16_t* getName() = 0;
    virtual void* getId() = 0;

protected:
    ~ModuleRegistrationInfo() = default;
};

// The server's global interface; the bootstrap asks only for the application pool's name.
class GlobalServer {
public:
    // The pool's name (UTF-16, terminated); null when the server runs in no pool.
    virtual const char16_t* getAppPoolName() = 0;

protected:
    ~GlobalServer() = default;
};

}  // namespace platform::host::iis
