// The .NET agent: one object per process that is both the runtime's profiler callback object
// (through BaseProfiler) and the technology agent (a SharedAgent of technology type 2).
//
// The class factory creates it; the runtime calls Initialize once, the other callbacks while the
// process runs, and Shutdown at the end. Initialize detects the runtime's version, connects the
// instrumentation channel within the "wait" budget, exchanges the capabilities with the
// collector, sets the runtime's event mask and starts the agent's threads, controller and event
// sender. Without a collector the agent runs uninstrumented (state 1) with the reduced mask.
//
// The profiler owns its parts and its callbacks delegate to them: the module instrumentation
// (modules::ModuleInstrumentation), the runtime events (runtime::RuntimeEvents) and what the
// managed agents ask of it (managed::ManagedAgentBridge). Every callback the runtime calls goes
// through one guard (ProfilerCallbacks.cpp).
//
// Profiler::getCurrent is how the exports and callbacks reach the agent: set by the constructor,
// cleared when Initialize fails early, when the agent is inactive, and at destruction.
//
// Threads: the runtime calls Initialize and Shutdown on its own threads; Shutdown runs once
// (an atomic counter). The forced-collection thread takes one request at a time through two
// counting conditions.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "technology/dotnet/BaseProfiler.h"
#include "technology/dotnet/runtime/AppDomainInfo.h"
#include "technology/dotnet/runtime/RuntimeEvents.h"
#include "technology/shared/SharedAgent.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Runnable.h"
#include "util/String.h"

namespace arch::win32 {
class CrashDumpHandler;
}
namespace util {
class Bitset;
class Condition;
class Mutex;
}  // namespace util

namespace technology::shared::thread {
class Sampling;
}
namespace technology::dotnet::runtime::thread {
class DotNetSamplingImpl;
}
namespace technology::dotnet::modules {
class DotNetInstrumentorClient;
class ModuleInstrumentation;
class TransformedMethodMap;
}  // namespace technology::dotnet::modules
namespace technology::dotnet::managed {
class DotNetController;
class DotNetEventSender;
class ManagedAgentBridge;
}  // namespace technology::dotnet::managed

namespace technology::dotnet {

class AgentRegSetting;
class DotNetConfiguration;

class Profiler : public BaseProfiler, public technology::shared::SharedAgent {
public:
    static constexpr int32_t TECHNOLOGY_DOTNET = 2;

    // Event mask bits of the runtime.
    static constexpr clr::DWORD MASK_MODULE_LOADS = 0x4;
    static constexpr clr::DWORD MASK_APPDOMAIN_LOADS = 0x10;
    static constexpr clr::DWORD MASK_JIT_COMPILATION = 0x20;
    static constexpr clr::DWORD MASK_EXCEPTIONS = 0x40;
    static constexpr clr::DWORD MASK_GC = 0x80;
    static constexpr clr::DWORD MASK_THREADS = 0x200;
    static constexpr clr::DWORD MASK_SUSPENDS = 0x10000;
    static constexpr clr::DWORD MASK_CACHE_SEARCHES = 0x20000;
    static constexpr clr::DWORD MASK_CLR_EXCEPTIONS = 0x1000000;
    static constexpr clr::DWORD MASK_STACK_SNAPSHOT = 0x10000000;
    static constexpr clr::DWORD MASK_PROFILE_IMAGES = 0x20000000;
    static constexpr clr::DWORD NORMAL_EVENT_MASK = 0x300302B4;
    static constexpr clr::DWORD REDUCED_EVENT_MASK = 0x10000200;
    static constexpr clr::DWORD DEBUG_EVENT_BITS = MASK_EXCEPTIONS | MASK_CLR_EXCEPTIONS;

    // Instrumentation states the profiler sets.
    static constexpr int32_t STATE_NO_COLLECTOR = 1;
    static constexpr int32_t STATE_UNSUPPORTED_CLR = 2;
    static constexpr int32_t STATE_TRANSFORMATION_FAILED = 9;
    static constexpr int32_t STATE_DOTNET_CORE = 16;

    // The bitset kind of the capabilities exchange and of the mask kept for recovery.
    static constexpr uint8_t CAPABILITY_KIND = 2;
    // Bits 0 to 29 are offered to the collector.
    static constexpr int32_t POTENTIAL_CAPABILITIES = 30;
    // Longest runtime version text kept (the version-3 text is cut to 29 characters).
    static constexpr size_t MAX_VERSION_TEXT = 63;
    static constexpr size_t MAX_VERSION3_TEXT = 29;
    // Longest type name read from the metadata, in UTF-16 units with the terminator.
    static constexpr clr::ULONG TYPE_NAME_UNITS = 260;
    // Pause between two connection attempts within the budget.
    static constexpr int64_t CONNECT_RETRY_MICROS = 5 * 1000000LL;

    // The construction, in this order: current profiler, configuration, registry settings,
    // environment detection and the agent name, the log file when active.
    explicit Profiler(const clr::GUID& clsid);
    ~Profiler() override;

    static Profiler* getCurrent() { return current_.load(std::memory_order_acquire); }

    // Runtime callbacks. No exception leaves them.
    clr::HRESULT Initialize(clr::IUnknown* pICorProfilerInfoUnk) override;
    clr::HRESULT Shutdown() override;

    // Module loads and compilations (modules::ModuleInstrumentation).
    clr::HRESULT ModuleLoadStarted(clr::ModuleID moduleId) override;
    clr::HRESULT ModuleUnloadStarted(clr::ModuleID moduleId) override;
    clr::HRESULT ModuleUnloadFinished(clr::ModuleID moduleId, clr::HRESULT hrStatus) override;
    clr::HRESULT JITCompilationStarted(clr::FunctionID functionId, clr::BOOL fIsSafeToBlock) override;
    clr::HRESULT JITCachedFunctionSearchStarted(clr::FunctionID functionId, clr::BOOL* pbUseCachedFunction) override;
    clr::HRESULT JITInlining(clr::FunctionID callerId, clr::FunctionID calleeId, clr::BOOL* pfShouldInline) override;

    // AppDomains, assemblies, threads, exceptions and references (runtime::RuntimeEvents).
    clr::HRESULT AppDomainCreationStarted(clr::AppDomainID appDomainId) override;
    clr::HRESULT AppDomainCreationFinished(clr::AppDomainID appDomainId, clr::HRESULT hrStatus) override;
    clr::HRESULT AppDomainShutdownStarted(clr::AppDomainID appDomainId) override;
    clr::HRESULT AppDomainShutdownFinished(clr::AppDomainID appDomainId, clr::HRESULT hrStatus) override;
    clr::HRESULT AssemblyLoadStarted(clr::AssemblyID assemblyId) override;
    clr::HRESULT ThreadCreated(clr::ThreadID threadId) override;
    clr::HRESULT ThreadDestroyed(clr::ThreadID threadId) override;
    clr::HRESULT ThreadAssignedToOSThread(clr::ThreadID managedThreadId, uint32_t osThreadId) override;
    clr::HRESULT ThreadNameChanged(clr::ThreadID threadId, clr::ULONG cchName, clr::WCHAR name[]) override;
    clr::HRESULT ExceptionThrown(clr::ObjectID thrownObjectId) override;
    clr::HRESULT ExceptionSearchFunctionEnter(clr::FunctionID functionId) override;
    clr::HRESULT ObjectReferences(clr::ObjectID objectId, clr::ClassID classId, clr::ULONG cObjectRefs,
                                  clr::ObjectID objectRefIds[]) override;
    clr::HRESULT RootReferences(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[]) override;
    clr::HRESULT RootReferences2(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[],
                                 clr::COR_PRF_GC_ROOT_KIND rootKinds[], clr::COR_PRF_GC_ROOT_FLAGS rootFlags[],
                                 clr::UINT_PTR rootIds[]) override;

    // Runtime suspensions, on the suspending thread.
    clr::HRESULT RuntimeSuspendStarted(clr::COR_PRF_SUSPEND_REASON suspendReason) override;
    clr::HRESULT RuntimeSuspendFinished() override;
    clr::HRESULT RuntimeSuspendAborted() override;
    clr::HRESULT RuntimeResumeFinished() override;
    clr::HRESULT RuntimeThreadResumed(clr::ThreadID threadId) override;
    // From the start of a suspension until it is aborted or the runtime has resumed. Any thread.
    bool isRuntimeSuspended() const { return runtime_->isRuntimeSuspended(); }

    // The parts.
    modules::ModuleInstrumentation& getModuleInstrumentation() const { return *modules_; }
    runtime::RuntimeEvents& getRuntimeEvents() const { return *runtime_; }
    managed::ManagedAgentBridge& getManagedAgentBridge() const { return *managed_; }

    // Heap dumps (runtime::RuntimeEvents).
    int32_t prepareMemoryDump() override;
    bool hasGCCallbacks() const { return (eventMask_.load() & MASK_GC) != 0; }
    void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues) override;
    void createSimpleMemoryDump(bool runGarbageCollection) override;
    std::shared_ptr<runtime::DotNetHeap> getHeapDump() const;

    // Thread dumps with the managed agents (runtime::RuntimeEvents).
    static constexpr int64_t THREAD_DUMP_TIMEOUT_MICROS = runtime::RuntimeEvents::THREAD_DUMP_TIMEOUT_MICROS;
    void createThreadDump(bool flag) override;
    void startThreadDump();
    bool isThreadDumpPending();
    int64_t threadStartValue(int64_t createdMicros, int64_t nowMicros, int64_t nowTicks) const;
    void setThreadDumpClock(std::function<int64_t()> clock);

    static util::String counterNameOf(const util::String& name);
    std::vector<runtime::AppDomainInfo> getAppDomains();
    runtime::DotNetThreadMap* getThreadMap() const;
    // The sampler; null before Initialize made it and after the profiler is destroyed.
    technology::shared::thread::Sampling* getSampling() const { return sampling_.get(); }

    // Test seam: the serial number given next and the string-cache id given last
    // (managed::ManagedAgentBridge).
    void setIdCounters(int32_t serialNumber, int32_t stringCacheId);

    // Whether the map has a body for the function's method (modules::ModuleInstrumentation).
    bool hasTransformedCallee(clr::FunctionID functionId);
    bool isManagedAgentInitializationPossible() const;

    // BaseAgent overrides.
    technology::shared::Environment* getEnvironment() override;
    agent::InstrumentorClient* getInstrumentorClient() override;
    bool runGarbageCollector() override;
    void setInstrumentationEnabled(int32_t state) override;
    util::String getRuntimeVersion() override;
    // A DotNetEventSender.
    agent::communication::EventSender* createEventSender() override;

    // The agent's controller and event sender; null before Initialize made them and after
    // Shutdown.
    managed::DotNetController* getDotNetController() const;
    managed::DotNetEventSender* getDotNetEventSender() const;

    // Starts the controller channel once; whether it runs.
    bool startController();
    // Creates the event sender with its providers and connects it; the connect result.
    int32_t startEventSender();
    // 0 when the forced-collection thread runs, else the runtime's status (logged).
    apr_status_t startGCThread();

    // 2 unless the first and the fourth number are known (never, here); else 0 with the numbers.
    int32_t getRuntimeVersionNumbers(int32_t& major, int32_t& minor, int32_t& build, int32_t& revision) const;
    // v4.0.30319.42000 gives v4.0.30319; other forms stay whole (logged at info).
    util::String StripBaseNetVersion(const util::String& version);
    // The host's runtime properties, then the runtime's version and vendor.
    void setRuntimeProperties();

    // The mask last given to the runtime (0 before Initialize, when inactive and after Shutdown).
    clr::DWORD getEventMask() const { return eventMask_.load(std::memory_order_relaxed); }
    const util::String& getClrVersion() const { return clrVersion_; }
    const util::String& getBaseClrVersion() const { return baseClrVersion_; }
    DotNetConfiguration* getDotNetConfiguration() const { return dotNetConfiguration_; }
    modules::DotNetInstrumentorClient* getDotNetInstrumentorClient() const;
    // Null unless Initialize reached the collector.
    modules::TransformedMethodMap* getTransformedMethodMap() const;
    clr::ICorProfilerInfo* getCorProfilerInfo() const { return corProfilerInfo_; }
    clr::ICorProfilerInfo3* getCorProfilerInfo3() const { return corProfilerInfo3_; }

    // Set by the library's entry point when the process is ending; the destructor then skips
    // Shutdown. Any thread.
    static void setProcessTerminating(bool terminating) { processTerminating_.store(terminating); }
    static bool isProcessTerminating() { return processTerminating_.load(); }

    // Test seams for the connect loop: the clock (microseconds) and the pause between attempts.
    // Set before Initialize.
    void setConnectClock(std::function<int64_t()> clock, std::function<void(int64_t)> sleep);

private:
    // The parts reach the profiler's runtime interface, event mask, log and shut-down count.
    friend class modules::ModuleInstrumentation;
    friend class runtime::RuntimeEvents;
    friend class managed::ManagedAgentBridge;

    static std::atomic<Profiler*> current_;
    static std::atomic<bool> processTerminating_;

    util::AprPool gcThreadPool_;
    clr::ICorProfilerInfo* corProfilerInfo_ = nullptr;    // not owned
    clr::ICorProfilerInfo3* corProfilerInfo3_ = nullptr;  // not owned; set with version 3
    std::atomic<clr::DWORD> eventMask_{0};
    std::unique_ptr<AgentRegSetting> registrySettings_;
    std::unique_ptr<runtime::RuntimeEvents> runtime_;
    std::unique_ptr<managed::ManagedAgentBridge> managed_;
    std::unique_ptr<modules::ModuleInstrumentation> modules_;
    // The forced-collection thread. Initialize and Shutdown start and stop it; the conditions
    // stay until destruction, so a request that races the stop still finds them. gcMutex_ guards
    // gcAccepting_, the two request counters and gcResult_.
    util::Mutex* gcMutex_ = nullptr;
    util::Condition* gcRequest_ = nullptr;
    util::Condition* gcDone_ = nullptr;
    // The thread's body: the collection loop of its owner.
    struct GCLoop : util::Runnable {
        explicit GCLoop(Profiler* owner) : owner(owner) {}
        void* run(apr_thread_t*, void*) override;
        Profiler* owner;
    } gcLoop_{this};
    std::unique_ptr<util::AprThread> gcThread_;  // Initialize's and Shutdown's thread only
    bool gcAccepting_ = false;
    uint64_t gcRequested_ = 0;  // requests taken
    uint64_t gcAnswered_ = 0;   // answers given on gcDone_
    std::atomic<bool> gcKeepRunning_{true};
    bool gcResult_ = false;
    util::String clrVersion_;
    util::String baseClrVersion_;
    std::atomic<int64_t> shutdownCalls_{0};
    int32_t runtimeVersionNumbers_[4] = {0, 0, 0, 0};
    std::unique_ptr<arch::win32::CrashDumpHandler> crashDumpHandler_;
    bool controllerRunning_ = false;
    DotNetConfiguration* dotNetConfiguration_ = nullptr;
    std::unique_ptr<technology::shared::thread::Sampling> sampling_;
    std::unique_ptr<runtime::thread::DotNetSamplingImpl> samplingImpl_;
    std::function<int64_t()> clock_;
    std::function<void(int64_t)> sleep_;

    // Initialize's and Shutdown's steps; the results are theirs.
    clr::HRESULT initializeSteps(clr::IUnknown* info);
    clr::HRESULT shutdownSteps();
    // The runtime's version text; also sets state 16 for the .NET Core runtime.
    util::String detectClrVersion();
    util::String versionFromInfo3();
    util::String versionFromCorLibrary();
    // Connects the instrumentation channel within the budget; the last connect result.
    int32_t connectWithinBudget();
    // The collector's allowed capabilities (or the potential ones without connection); false
    // after a connection error during the exchange.
    bool exchangeCapabilities(bool connected, std::unique_ptr<util::Bitset>& allowed);
    // The mask for the current state and flags, cut to allowed, each withheld bit warned.
    clr::DWORD buildEventMask(uint32_t allowed);
    void runGCLoop();
    // Ends the forced-collection thread; the requests it did not answer fail.
    void stopGCThread();
    bool isDebug() const;
    // The sampler with its .NET implementation; its native thread only with
    // debugEnableNativeDotnetSamplingNative. A failure is logged and leaves no sampler.
    void createSampler();
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
};

}  // namespace technology::dotnet
