// The class factory the runtime gets from DllGetClassObject: its CreateInstance decides whether
// this runtime instance is profiled (QV_CLR_INSTANCE_TO_PROFILE) and creates the profiler.
//
// Called by the runtime on its start-up thread; the reference count and the process-wide count of
// CreateInstance calls are plain integers. The last Release deletes the factory.
#pragma once

#include <cstdint>

#include "platform/host/Clr.h"

namespace technology::dotnet {

class ProfilerClassFactory : public platform::host::clr::IClassFactory {
public:
    explicit ProfilerClassFactory(const platform::host::clr::GUID& clsid);
    ProfilerClassFactory(const ProfilerClassFactory&) = delete;
    ProfilerClassFactory& operator=(const ProfilerClassFactory&) = delete;

    platform::host::clr::HRESULT QueryInterface(platform::host::clr::REFGUID riid, void** ppvObject) override;
    platform::host::clr::ULONG AddRef() override;
    platform::host::clr::ULONG Release() override;
    // CLASS_E_NOAGGREGATION for an outer object (the count stays); E_FAIL for an instance that is
    // not profiled; else the profiler's QueryInterface result (a failure deletes the profiler).
    platform::host::clr::HRESULT CreateInstance(platform::host::clr::IUnknown* pUnkOuter,
                                                platform::host::clr::REFGUID riid, void** ppvObject) override;
    platform::host::clr::HRESULT LockServer(platform::host::clr::BOOL fLock) override;

    // QV_CLR_INSTANCE_TO_PROFILE as a decimal number; 0 when unset. -1 profiles every instance, n
    // only the n-th CreateInstance (counting from 0).
    static int64_t getInstanceToProfile();

    virtual ~ProfilerClassFactory();

private:
    platform::host::clr::ULONG refCount_ = 1;
    platform::host::clr::GUID clsid_;
};

}  // namespace technology::dotnet
