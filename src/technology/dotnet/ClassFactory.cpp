/*
 * Answers QueryInterface for the class factories derived from ClassFactory; what they create is
 * left to them.
 */
#include "technology/dotnet/ClassFactory.h"

#include "util/EntryGuard.h"

namespace technology::dotnet {

using namespace platform::host::clr;

HRESULT ClassFactory::QueryInterface(REFGUID riid, void** ppvObject) {
    return util::guardEntry<HRESULT>(
        {"ClassFactory::QueryInterface", "src\\technology\\dotnet\\ClassFactory", __LINE__}, util::noLog, E_FAIL,
        [&]() -> HRESULT {
            if (ppvObject == nullptr) return E_POINTER;
            if (riid == IID_IUnknown || riid == IID_IClassFactory) {
                *ppvObject = static_cast<IClassFactory*>(this);
                // The pointer handed out is a new reference, which the caller must release.
                AddRef();
                return S_OK;
            }
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        });
}

}  // namespace technology::dotnet
