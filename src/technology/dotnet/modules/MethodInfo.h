// One method at its first compilation: which module and token the runtime's function is, and the
// installation of a rewritten body through the module's body allocator.
//
// Threads: the runtime's compilation thread that created it (one object per callback).
#pragma once

#include <cstdint>

#include "platform/host/Clr.h"

namespace util {
class Bin;
}
namespace agent {
class BaseAgent;
}

namespace technology::dotnet::modules {

class MethodInfo {
public:
    // agent is not owned (its log and configuration are used; may be null).
    explicit MethodInfo(agent::BaseAgent* agent);
    virtual ~MethodInfo() = default;

    // E_FAIL without information interface or for function 0 (the runtime is not asked);
    // otherwise the runtime's answer into the module id and token.
    virtual platform::host::clr::HRESULT getFunctionInfo(platform::host::clr::ICorProfilerInfo* info,
                                                         platform::host::clr::FunctionID functionId);
    // Copies body into memory of the module's body allocator and makes it the method's code:
    // S_OK, or E_FAIL when the allocator, the allocation or the installation fails.
    virtual platform::host::clr::HRESULT WriteMethodInfo(platform::host::clr::ICorProfilerInfo* info,
                                                         const util::Bin& body);

    platform::host::clr::ModuleID getModuleId() const { return moduleId_; }
    platform::host::clr::mdToken getToken() const { return token_; }

private:
    agent::BaseAgent* agent_;
    platform::host::clr::ModuleID moduleId_ = 0;
    platform::host::clr::mdToken token_ = 0;
};

}  // namespace technology::dotnet::modules
