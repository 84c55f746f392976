// What the bootstrap hands a runtime in which the agent is not wanted but the bootstrap library
// stays loaded: a class factory whose profiler switches every runtime event off and does nothing.
//
// Called by the runtime on its start-up thread; the reference counts are plain integers. The
// last Release deletes the object.
#pragma once

#include "platform/host/Clr.h"
#include "technology/dotnet/BaseProfiler.h"
#include "technology/dotnet/ClassFactory.h"

namespace technology::dotnet {

class DummyProfiler : public BaseProfiler {
public:
    // The attach and re-compilation callbacks answer E_NOTIMPL as the others do.
    explicit DummyProfiler(const clr::GUID& clsid) : BaseProfiler(clsid, clr::E_NOTIMPL) {}

    // Every interface is answered with this object (which carries all four callback layouts).
    clr::HRESULT QueryInterface(clr::REFGUID riid, void** ppvObject) override;
    // E_FAIL without an argument; the argument's answer when it is no profiler information;
    // else the event mask becomes 0.
    clr::HRESULT Initialize(clr::IUnknown* pICorProfilerInfoUnk) override;
    // E_FAIL before a successful Initialize; else the event mask becomes 0.
    clr::HRESULT Shutdown() override;

    ~DummyProfiler() override;

private:
    clr::ICorProfilerInfo* info_ = nullptr;  // one reference held
};

class DummyClassFactory : public ClassFactory {
public:
    explicit DummyClassFactory(const clr::GUID& clsid) : clsid_(clsid) {}

    // CLASS_E_NOAGGREGATION for an outer object; else a DummyProfiler's answer for riid.
    clr::HRESULT CreateInstance(clr::IUnknown* pUnkOuter, clr::REFGUID riid, void** ppvObject) override;
    clr::HRESULT LockServer(clr::BOOL fLock) override;

private:
    clr::GUID clsid_;
};

// CLASS_E_CLASSNOTAVAILABLE for another class than the profiler's; else a DummyClassFactory's
// answer for riid.
clr::HRESULT dummyDllGetClassObject(const clr::GUID& rclsid, const clr::GUID& riid, void** ppv);

}  // namespace technology::dotnet
