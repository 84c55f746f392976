// A .NET runtime for the profiler's tests, as far as the runtime loads and asks for a profiler:
// it loads a private copy of libqvagentcore.so (so that each driver starts with the library's
// process-wide state fresh: the CreateInstance count, the current profiler), resolves the COM
// exports, gets the class factory from DllGetClassObject, creates the profiler with
// CreateInstance and asks it for each callback interface version. It is a test double that
// plays what the runtime does, not a runtime: it raises callbacks only when a test tells it to.
//
// The driver's own view of the callback tables (callbackSlots) names every slot with its number
// and interface version; slotOf reads where the compiler put a slot, so a test can check the
// declared order against the numbering.
//
// One thread: the test's. The loaded copy stays loaded until the process ends (its file is
// removed with the driver) unless the test unloads it.
#pragma once

#include <qvdotnetagent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/Clr.h"
#include "support/BuildPaths.h"
#include "support/ScratchDirectory.h"

namespace testsupport {

// The runtime's information object as the driver hands it to Initialize: it answers the version-3
// or only the version-1 interface, reports the runtime kind and version it is given, accepts or
// refuses event masks, and records every mask and forced collection the profiler asks for.
// SetEventMask and ForceGC may be called from any thread.
class ClrRuntimeInfo : public platform::host::clr::ICorProfilerInfo3 {
public:
    using HRESULT = platform::host::clr::HRESULT;
    using DWORD = platform::host::clr::DWORD;
    using USHORT = platform::host::clr::USHORT;

    struct Settings {
        bool answersVersion3 = true;
        bool answersVersion1 = true;
        platform::host::clr::COR_PRF_RUNTIME_TYPE runtimeType = platform::host::clr::COR_PRF_DESKTOP_CLR;
        USHORT major = 4;
        USHORT minor = 0;
        USHORT build = 30319;
        USHORT qfe = 42000;
        HRESULT runtimeInformationResult = platform::host::clr::S_OK;
        HRESULT setEventMaskResult = platform::host::clr::S_OK;
        HRESULT forceGcResult = platform::host::clr::S_OK;
    };

    ClrRuntimeInfo() = default;
    explicit ClrRuntimeInfo(const Settings& settings) : settings_(settings) {}
    virtual ~ClrRuntimeInfo() = default;

    HRESULT QueryInterface(const platform::host::clr::GUID& riid, void** ppvObject) override;
    platform::host::clr::ULONG AddRef() override { return 1; }
    platform::host::clr::ULONG Release() override { return 1; }
    HRESULT SetEventMask(DWORD dwEvents) override;
    HRESULT ForceGC() override;
    HRESULT GetRuntimeInformation(USHORT* pClrInstanceId, platform::host::clr::COR_PRF_RUNTIME_TYPE* pRuntimeType,
                                  USHORT* pMajorVersion, USHORT* pMinorVersion, USHORT* pBuildNumber,
                                  USHORT* pQFEVersion) override;

    // Every mask given to SetEventMask, refused ones included.
    std::vector<DWORD> masks() const;
    int forcedCollections() const { return forcedCollections_.load(); }

private:
    Settings settings_;
    mutable std::mutex mutex_;
    std::vector<DWORD> masks_;
    std::atomic<int> forcedCollections_{0};
};

class ClrDriver {
public:
    using HRESULT = platform::host::clr::HRESULT;
    using GUID = platform::host::clr::GUID;
    using IUnknown = platform::host::clr::IUnknown;
    using ICorProfilerCallback4 = platform::host::clr::ICorProfilerCallback4;

    // One slot of the callback tables: its number (IUnknown's are 0 to 2), the interface version
    // that declares it (1 to 4), its name and a call with neutral arguments (zero, null).
    struct CallbackSlot {
        int slot;
        int version;
        const char* name;
        size_t declaredSlot;
        std::function<HRESULT(ICorProfilerCallback4*)> call;
    };

    // Loads a copy of library; loaded() tells whether that worked, error() why not.
    explicit ClrDriver(const std::string& library = QV_AGENT_CORE_LIBRARY);
    ClrDriver(const ClrDriver&) = delete;
    ClrDriver& operator=(const ClrDriver&) = delete;

    bool loaded() const { return library_ != nullptr; }
    const std::string& error() const { return error_; }
    // The path the copy was loaded from.
    const std::string& libraryPath() const { return path_; }

    // The library's entry point, as the system's loader raises it (QV_DLL_PROCESS_DETACH, ...).
    int32_t notify(uint32_t reason, void* reserved) const { return entryPoint_(library_, reason, reserved); }
    // Unloads the copy (its destructors run); loaded() is false afterwards.
    void unload();

    HRESULT registerServer() const { return registerServer_(); }
    HRESULT unregisterServer() const { return unregisterServer_(); }
    HRESULT canUnloadNow() const { return canUnloadNow_(); }
    HRESULT getClassObject(const GUID& clsid, const GUID& iid, void** object) const;

    // What the runtime does to get its profiler: the class factory for clsid (as IClassFactory),
    // CreateInstance with outer for IUnknown, the factory released. On S_OK *profiler holds the
    // only reference.
    HRESULT createProfiler(IUnknown** profiler, const GUID& clsid = profilerClassId(), IUnknown* outer = nullptr) const;
    // The profiler's QueryInterface for callback version 1 to 4; the caller releases.
    static HRESULT queryCallback(IUnknown* profiler, int version, void** callback);
    static const GUID& callbackInterface(int version);

    static const GUID& profilerClassId();
    static const std::vector<CallbackSlot>& callbackSlots();

    // The table slot of a virtual member function (the compiler's placement).
    template <typename Member>
    static size_t slotOf(Member member) {
        struct {
            uintptr_t pointer;
            ptrdiff_t adjustment;
        } raw;
        static_assert(sizeof(raw) == sizeof(member), "a member pointer is two words");
        std::memcpy(&raw, &member, sizeof(raw));
        return (raw.pointer - 1) / sizeof(void*);
    }

private:
    std::unique_ptr<ScratchDirectory> directory_;
    std::string path_;
    std::string error_;
    void* library_ = nullptr;
    decltype(&DllGetClassObject) getClassObject_ = nullptr;
    decltype(&DllCanUnloadNow) canUnloadNow_ = nullptr;
    decltype(&DllRegisterServer) registerServer_ = nullptr;
    decltype(&DllUnregisterServer) unregisterServer_ = nullptr;
    decltype(&DllMain) entryPoint_ = nullptr;
};

}  // namespace testsupport
