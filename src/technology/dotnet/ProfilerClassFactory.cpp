/*
 * Decides for each creation request whether this runtime instance gets a profiler, and builds it
 * if so. The process-wide counter numbers the requests and is compared with the number from the
 * environment. With 1 configured, the first request (0) gets E_FAIL and the second (1) a profiler.
 * Refused instances use up a number too, but aggregation requests do not.
 */
#include "technology/dotnet/ProfilerClassFactory.h"

#include <cstdlib>

#include "technology/dotnet/Profiler.h"
#include "util/EntryGuard.h"

namespace technology::dotnet {

using namespace platform::host::clr;

namespace {

// CreateInstance calls past the aggregation check in this process; never reset.
int64_t createInstanceCount = 0;

}  // namespace

ProfilerClassFactory::ProfilerClassFactory(const GUID& clsid) : clsid_(clsid) {}

ProfilerClassFactory::~ProfilerClassFactory() = default;

int64_t ProfilerClassFactory::getInstanceToProfile() {
    const char* text = std::getenv("QV_CLR_INSTANCE_TO_PROFILE");
    // Text that doesn't start with a number also gives 0, which selects the first instance.
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

HRESULT ProfilerClassFactory::CreateInstance(IUnknown* pUnkOuter, REFGUID riid, void** ppvObject) {
    static const util::EntrySite site{"ProfilerClassFactory::CreateInstance",
                                      "src\\technology\\dotnet\\ProfilerClassFactory", __LINE__,
                                      util::EntrySite::STANDARD_ERROR};
    return util::guardEntry(site, util::noLog, util::EntryFallback<HRESULT>{E_FAIL, E_OUTOFMEMORY}, [&]() -> HRESULT {
        if (ppvObject != nullptr) *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        const int64_t wanted = getInstanceToProfile();
        const int64_t instance = createInstanceCount++;
        if (wanted != -1 && wanted != instance) return E_FAIL;
        auto* profiler = new Profiler(clsid_);
        const HRESULT result = profiler->QueryInterface(riid, ppvObject);
        if (result != S_OK) delete profiler;
        return result;
    });
}

HRESULT ProfilerClassFactory::LockServer(BOOL /*fLock*/) { return S_OK; }

}  // namespace technology::dotnet
