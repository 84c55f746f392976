// The COM side every class factory of the agent shares: it answers IUnknown and IClassFactory
// with itself and keeps a plain reference count that starts at 1; the last Release deletes it.
//
// Called by the runtime on its start-up thread.
#pragma once

#include "platform/host/Clr.h"

namespace technology::dotnet {

class ClassFactory : public platform::host::clr::IClassFactory {
public:
    ClassFactory(const ClassFactory&) = delete;
    ClassFactory& operator=(const ClassFactory&) = delete;

    // IUnknown and IClassFactory; E_NOINTERFACE otherwise.
    platform::host::clr::HRESULT QueryInterface(platform::host::clr::REFGUID riid, void** ppvObject) override;
    platform::host::clr::ULONG AddRef() override;
    platform::host::clr::ULONG Release() override;

    virtual ~ClassFactory() = default;

protected:
    ClassFactory() = default;

private:
    platform::host::clr::ULONG refCount_ = 1;
};

}  // namespace technology::dotnet
