/*
 * Resolves a runtime function to its module and token and replaces that method's code with a body
 * supplied by the caller. getFunctionInfo has to succeed first, because WriteMethodInfo uses the
 * module id and token it stored, both to choose the body allocator and to install the result.
 * Failures come back as E_FAIL, and only a failed allocation is logged here.
 */
#include "technology/dotnet/modules/MethodInfo.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/BaseAgent.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace technology::dotnet::modules {

using namespace platform::host::clr;

namespace {

// Also sizes the line buffer of the hex dump in WriteMethodInfo, so the two change together.
constexpr uint32_t BYTES_PER_LINE = 5;

}  // namespace

MethodInfo::MethodInfo(agent::BaseAgent* agent) : agent_(agent) {}

HRESULT MethodInfo::getFunctionInfo(ICorProfilerInfo* info, FunctionID functionId) {
    if (info == nullptr || functionId == 0) return E_FAIL;
    return info->GetFunctionInfo(functionId, nullptr, &moduleId_, &token_) == S_OK ? S_OK : E_FAIL;
}

HRESULT MethodInfo::WriteMethodInfo(ICorProfilerInfo* info, const util::Bin& body) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    IMethodMalloc* allocator = nullptr;
    if (info == nullptr || info->GetILFunctionBodyAllocator(moduleId_, &allocator) != S_OK || allocator == nullptr) {
        return E_FAIL;
    }
    // Gives the allocator reference back on each return below, whether the allocation fails or the
    // installation has run.
    struct Release {
        IMethodMalloc* allocator;
        ~Release() { allocator->Release(); }
    } release{allocator};

    const uint32_t length = body.getLength();
    // Cleared so that a nonzero value after a failed Alloc comes from that call and not from
    // earlier work on this thread.
    errno = 0;
    void* code = allocator->Alloc(length);
    if (code == nullptr) {
        const int error = errno;
        if (error != 0) {
            std::string text = std::strerror(error);
            if (text.size() > 512) text.resize(512);
            util::Log::logAt(log, util::Log::WARNING,
                             "MethodInfo::WriteMethodInfo: Could not Allocate space for new IL-Code. Details: [0x%08x - %s]",
                             static_cast<unsigned>(error), text.c_str());
        } else {
            util::Log::logAt(log, util::Log::WARNING, "MethodInfo::WriteMethodInfo: Could not Allocate space for new IL-Code");
        }
        return E_FAIL;
    }
    // The guard keeps memcpy from being called for an empty body, whose data pointer may be null.
    if (length > 0) std::memcpy(code, body.getData(), length);

    const bool debug = agent_ != nullptr && agent_->getConfiguration() != nullptr &&
                       agent_->getConfiguration()->getDebugFlags()->debugCLRProfilerNative;
    if (debug && util::Log::isLoggable(log, util::Log::DEBUG)) {
        const auto* bytes = static_cast<const uint8_t*>(code);
        for (uint32_t start = 0; start < length; start += BYTES_PER_LINE) {
            // Each byte prints as five characters, such as " 0x2A", so a full line uses 25 of the
            // 41 available and the terminator fits.
            char line[BYTES_PER_LINE * 8 + 1] = {};
            size_t used = 0;
            for (uint32_t i = start; i < length && i < start + BYTES_PER_LINE; ++i) {
                used += static_cast<size_t>(std::snprintf(line + used, sizeof(line) - used, " 0x%2.2lX",
                                                          static_cast<unsigned long>(bytes[i])));
            }
            log->log(util::Log::DEBUG, "%s", line);
        }
    }
    // No length is passed, since an IL body states its own size in its header.
    return info->SetILFunctionBody(moduleId_, token_, static_cast<const uint8_t*>(code)) == S_OK ? S_OK : E_FAIL;
}

}  // namespace technology::dotnet::modules
