// Holds one reference to a runtime interface and releases it on every way out.
//
// Threads: the owner's.
#pragma once

#include "platform/host/Clr.h"

namespace technology::dotnet {

template <typename Interface>
class AutoCom {
public:
    AutoCom() = default;
    explicit AutoCom(Interface* held) : held_(held) {}
    ~AutoCom() { reset(); }
    AutoCom(const AutoCom&) = delete;
    AutoCom& operator=(const AutoCom&) = delete;

    // One of the module's metadata interfaces; false (nothing held) when the runtime refuses it.
    bool open(platform::host::clr::ICorProfilerInfo* info, platform::host::clr::ModuleID moduleId,
              platform::host::clr::DWORD flags, platform::host::clr::REFGUID riid) {
        reset();
        platform::host::clr::IUnknown* object = nullptr;
        if (info == nullptr || info->GetModuleMetaData(moduleId, flags, riid, &object) != platform::host::clr::S_OK) {
            return false;
        }
        held_ = static_cast<Interface*>(object);
        return held_ != nullptr;
    }

    void reset() {
        if (held_ != nullptr) held_->Release();
        held_ = nullptr;
    }

    Interface* get() const { return held_; }
    Interface* operator->() const { return held_; }

private:
    Interface* held_ = nullptr;
};

}  // namespace technology::dotnet
