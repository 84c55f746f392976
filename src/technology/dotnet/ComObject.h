// A COM object the runtime holds: Interface with a plain reference count that starts at Initial.
// The last Release deletes the object through its virtual destructor.
//
// Called by the runtime on its start-up thread.
#pragma once

#include "platform/host/Clr.h"

namespace technology::dotnet {

template <typename Interface, platform::host::clr::ULONG Initial>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    platform::host::clr::ULONG AddRef() override { return ++refCount_; }
    platform::host::clr::ULONG Release() override {
        if (--refCount_ == 0) {
            delete this;
            return 0;
        }
        return refCount_;
    }

    virtual ~ComObject() = default;

protected:
    ComObject() = default;

private:
    platform::host::clr::ULONG refCount_ = Initial;
};

}  // namespace technology::dotnet
