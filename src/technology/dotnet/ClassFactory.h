// The COM side every class factory of the agent shares: it answers IUnknown and IClassFactory
// with itself; its reference count starts at 1 (ComObject).
//
// Called by the runtime on its start-up thread.
#pragma once

#include "platform/host/Clr.h"
#include "technology/dotnet/ComObject.h"

namespace technology::dotnet {

class ClassFactory : public ComObject<platform::host::clr::IClassFactory, 1> {
public:
    // IUnknown and IClassFactory; E_NOINTERFACE otherwise.
    platform::host::clr::HRESULT QueryInterface(platform::host::clr::REFGUID riid, void** ppvObject) override;
};

}  // namespace technology::dotnet
