// The profiler's module instrumentation. A module is offered to the collector while it loads and
// the delta that comes back is applied at once; its rewritten bodies wait in the
// transformed-method map until each method's first compilation installs its body once. A
// rewritten method is never inlined, and the runtime's cached code is never used.
//
// Threads: the runtime's loading and compiling threads, any number at once. Initialize makes the
// instrumentation channel and (with a collector) the map; both stay until the profiler's
// destruction, so a callback racing Shutdown finds an empty map and a closed channel.
// "AppDomainShutdownMutex" serialises module releases with the log-off.
#pragma once

#include <atomic>
#include <memory>

#include "platform/host/Clr.h"
#include "util/String.h"

namespace util {
class Mutex;
}

namespace technology::dotnet {
class Profiler;
}

namespace technology::dotnet::modules {

namespace clr = platform::host::clr;

class DotNetInstrumentorClient;
class TransformedMethodMap;

class ModuleInstrumentation {
public:
    explicit ModuleInstrumentation(Profiler& profiler);
    ~ModuleInstrumentation();
    ModuleInstrumentation(const ModuleInstrumentation&) = delete;
    ModuleInstrumentation& operator=(const ModuleInstrumentation&) = delete;

    // The instrumentation channel, made anew by each Initialize; null before.
    DotNetInstrumentorClient& createClient();
    DotNetInstrumentorClient* getClient() const { return client_.get(); }
    // The map, made when Initialize reached the collector and forgotten at each Initialize's start.
    void createMap();
    void forgetMap();
    TransformedMethodMap* getMap() const { return map_.get(); }
    // Shutdown's step: logs off the channel and empties the map, under "AppDomainShutdownMutex".
    void logOff();
    // The destructor's step before the configuration goes: the channel, then the map.
    void release();

    // The runtime's callbacks, their results.
    clr::HRESULT moduleLoadStarted(clr::ModuleID moduleId);
    clr::HRESULT moduleUnloadFinished(clr::ModuleID moduleId, clr::HRESULT hrStatus);
    void jitCompilationStarted(clr::FunctionID functionId);
    // Whether the callee may be inlined: not when the map has a body for it.
    bool mayInline(clr::FunctionID calleeId);

    // The core libraries, whose failed transformation stops instrumentation for the process.
    static bool isCoreModule(const util::String& lowerCaseFileName);
    // Whether the map has a body for the function's method; false on any failure.
    bool hasTransformedCallee(clr::FunctionID functionId);
    // The module file path, type name and method name of a function, for log lines; parts that
    // cannot be read stay empty.
    void getFunctionNames(clr::FunctionID functionId, util::String& modulePath, util::String& typeName,
                          util::String& methodName);
    // Set by the first module load whose file is not "mscorlib.dll". Any thread.
    bool isManagedAgentInitializationPossible() const {
        return managedAgentInitializationPossible_.load(std::memory_order_acquire);
    }

private:
    // ModuleLoadStarted's steps from the state check on; the callback's result.
    clr::HRESULT loadModule(clr::ModuleID moduleId);
    // The module's path as the runtime reports it (UTF-8, case kept), its assembly id and base
    // address; false when the runtime cannot say.
    bool readModuleInfo(clr::ModuleID moduleId, util::String& path, clr::AssemblyID& assemblyId,
                        const uint8_t*& baseAddress, uint32_t& nameLength);
    // The severe description of a module whose delta could not be applied; false when its
    // information cannot be read again.
    bool describeFailedModule(clr::ModuleID moduleId);
    void compileMethod(clr::FunctionID functionId);
    // The debug line of an inlining decision; a failure loses only the line.
    void logInlining(clr::FunctionID calleeId, bool transformed);
    // The one warning when code from the collector is first installed over a connection that
    // does not authenticate the collector.
    void noteCodeFromCollector();

    Profiler& profiler_;
    std::unique_ptr<util::Mutex> releaseMutex_;  // "AppDomainShutdownMutex"
    std::unique_ptr<DotNetInstrumentorClient> client_;
    std::unique_ptr<TransformedMethodMap> map_;
    std::atomic<bool> unauthenticatedCodeWarningGiven_{false};
    std::atomic<bool> managedAgentInitializationPossible_{false};
};

}  // namespace technology::dotnet::modules
