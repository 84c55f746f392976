// The class factory the runtime gets from DllGetClassObject: its CreateInstance decides whether
// this runtime instance is profiled (QV_CLR_INSTANCE_TO_PROFILE) and creates the profiler.
//
// Called by the runtime on its start-up thread; the process-wide count of CreateInstance calls is
// a plain integer (the reference count is ClassFactory's).
#pragma once

#include <cstdint>

#include "platform/host/Clr.h"
#include "technology/dotnet/ClassFactory.h"

namespace technology::dotnet {

class ProfilerClassFactory : public ClassFactory {
public:
    explicit ProfilerClassFactory(const platform::host::clr::GUID& clsid);

    // CLASS_E_NOAGGREGATION for an outer object (the count stays); E_FAIL for an instance that is
    // not profiled; else the profiler's QueryInterface result (a failure deletes the profiler).
    platform::host::clr::HRESULT CreateInstance(platform::host::clr::IUnknown* pUnkOuter,
                                                platform::host::clr::REFGUID riid, void** ppvObject) override;
    platform::host::clr::HRESULT LockServer(platform::host::clr::BOOL fLock) override;

    // QV_CLR_INSTANCE_TO_PROFILE as a decimal number; 0 when unset. -1 profiles every instance, n
    // only the n-th CreateInstance (counting from 0).
    static int64_t getInstanceToProfile();

    ~ProfilerClassFactory() override;

private:
    platform::host::clr::GUID clsid_;
};

}  // namespace technology::dotnet
