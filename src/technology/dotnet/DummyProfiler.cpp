/*
 * Gives the runtime a working class factory and a profiler that asks for no events.
 * dummyDllGetClassObject makes the factory, its CreateInstance makes the profiler, and Initialize
 * then sets the event mask to 0. At both creation steps the maker drops its own reference after
 * QueryInterface, so a refused interface deletes the new object.
 */
#include "technology/dotnet/DummyProfiler.h"

#include "technology/runtimes/dotnet/COMServer.h"
#include "util/EntryGuard.h"

namespace technology::dotnet {

using namespace platform::host::clr;

DummyProfiler::~DummyProfiler() {
    // Gives back the reference that Initialize obtained; null when no Initialize succeeded.
    if (info_ != nullptr) info_->Release();
}

HRESULT DummyProfiler::QueryInterface(REFGUID /*riid*/, void** ppvObject) {
    return util::guardEntry<HRESULT>(
        {"DummyProfiler::QueryInterface", "src\\technology\\dotnet\\DummyProfiler", __LINE__}, util::noLog, E_FAIL,
        [&]() -> HRESULT {
            if (ppvObject == nullptr) return E_POINTER;
            *ppvObject = static_cast<ICorProfilerCallback4*>(this);
            // Unlike ClassFactory, this answer does not depend on riid, so only a null ppvObject
            // is refused.
            AddRef();
            return S_OK;
        });
}

HRESULT DummyProfiler::Initialize(IUnknown* pICorProfilerInfoUnk) {
    return util::guardEntry<HRESULT>({"DummyProfiler::Initialize", "src\\technology\\dotnet\\DummyProfiler", __LINE__},
                                     util::noLog, E_FAIL, [&]() -> HRESULT {
                                         if (pICorProfilerInfoUnk == nullptr) return E_FAIL;
                                         void* info = nullptr;
                                         const HRESULT result =
                                             pICorProfilerInfoUnk->QueryInterface(IID_ICorProfilerInfo, &info);
                                         // Leaves info_ as it was, so a failed repeat of
                                         // Initialize keeps the earlier reference.
                                         if (result < 0) return result;
                                         // Only after the new interface is in hand is the old one
                                         // released, so a repeated Initialize holds one reference,
                                         // not two.
                                         if (info_ != nullptr) info_->Release();
                                         info_ = static_cast<ICorProfilerInfo*>(info);
                                         info_->SetEventMask(0);
                                         return S_OK;
                                     });
}

HRESULT DummyProfiler::Shutdown() {
    return util::guardEntry<HRESULT>({"DummyProfiler::Shutdown", "src\\technology\\dotnet\\DummyProfiler", __LINE__},
                                     util::noLog, E_FAIL, [&]() -> HRESULT {
                                         // info_ is not released here: a second Shutdown can still
                                         // use it, and the destructor gives the reference back.
                                         if (info_ == nullptr) return E_FAIL;
                                         info_->SetEventMask(0);
                                         return S_OK;
                                     });
}

HRESULT DummyClassFactory::CreateInstance(IUnknown* pUnkOuter, REFGUID riid, void** ppvObject) {
    return util::guardEntry<HRESULT>(
        {"DummyClassFactory::CreateInstance", "src\\technology\\dotnet\\DummyProfiler", __LINE__}, util::noLog,
        util::EntryFallback<HRESULT>{E_FAIL, E_OUTOFMEMORY}, [&]() -> HRESULT {
            if (ppvObject == nullptr) return E_POINTER;
            *ppvObject = nullptr;
            if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
            // The profiler starts without references: a failed answer deletes it, a good one leaves the
            // runtime the only holder.
            auto* profiler = new DummyProfiler(clsid_);
            // The count goes from 0 to 1 here, to 2 in QueryInterface and back to 1 with Release.
            profiler->AddRef();
            const HRESULT result = profiler->QueryInterface(riid, ppvObject);
            profiler->Release();
            return result;
        });
}

// No lock count is kept; the argument is ignored.
HRESULT DummyClassFactory::LockServer(BOOL) { return S_OK; }

HRESULT dummyDllGetClassObject(const GUID& rclsid, const GUID& riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // *ppv is already null here, so a refused class leaves the caller no stale pointer.
    if (rclsid != PROFILER_CLSID) return CLASS_E_CLASSNOTAVAILABLE;
    // The factory starts at 1: an accepted riid makes it 2 and the Release below 1, a refused one
    // ends at 0 and deletes it.
    auto* factory = new DummyClassFactory(rclsid);
    const HRESULT result = factory->QueryInterface(riid, ppv);
    // The caller holds the only reference of a factory it was given.
    factory->Release();
    return result;
}

}  // namespace technology::dotnet
