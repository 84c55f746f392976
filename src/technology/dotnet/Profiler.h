// The .NET agent: one object per process that is both the runtime's profiler callback object
// (through BaseProfiler) and the technology agent (a SharedAgent of technology type 2).
//
// The class factory creates it; the runtime calls Initialize once, the other callbacks while the
// process runs, and Shutdown at the end. Initialize detects the runtime's version, connects the
// instrumentation channel within the "wait" budget, exchanges the capabilities with the
// collector, sets the runtime's event mask and starts the agent's threads, controller and event
// sender. Without a collector the agent runs uninstrumented (state 1) with the reduced mask.
//
// Profiler::getCurrent is how the exports and callbacks reach the agent: set by the constructor,
// cleared when Initialize fails early, when the agent is inactive, and at destruction.
//
// Threads: the runtime calls Initialize and Shutdown on its own threads; Shutdown runs once
// (an atomic counter). The forced-collection thread takes one request at a time through two
// counting conditions. "AppDomainShutdownMutex" serialises the log-off with module releases.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "technology/dotnet/AppDomainInfo.h"
#include "technology/dotnet/BaseProfiler.h"
#include "technology/dotnet/RuntimeSuspension.h"
#include "technology/shared/SharedAgent.h"
#include "util/AprPool.h"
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
namespace technology::dotnet::thread {
class DotNetSamplingImpl;
}

namespace technology::dotnet {

class AgentRegSetting;
class DotNetThread;
class DotNetThreadMap;
struct ThreadDumpContents;
struct ThreadDumpData;
class DotNetController;
class DotNetEventSender;
class DotNetHeap;
class DotNetConfiguration;
class DotNetInstrumentorClient;
class TransformedMethodMap;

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

    // Module loads and compilations, on the runtime's loading and compiling threads (any number
    // at once). A module is offered to the collector while it loads and the delta that comes back
    // is applied at once; its rewritten bodies wait in the transformed-method map until each
    // method's first compilation installs its body once.
    clr::HRESULT ModuleLoadStarted(clr::ModuleID moduleId) override;
    clr::HRESULT ModuleUnloadStarted(clr::ModuleID moduleId) override;
    clr::HRESULT ModuleUnloadFinished(clr::ModuleID moduleId, clr::HRESULT hrStatus) override;
    clr::HRESULT JITCompilationStarted(clr::FunctionID functionId, clr::BOOL fIsSafeToBlock) override;
    clr::HRESULT JITCachedFunctionSearchStarted(clr::FunctionID functionId, clr::BOOL* pbUseCachedFunction) override;
    clr::HRESULT JITInlining(clr::FunctionID callerId, clr::FunctionID calleeId, clr::BOOL* pfShouldInline) override;

    // AppDomains, assemblies, threads, exceptions and references, on any runtime thread.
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
    clr::HRESULT RootReferences2(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[], clr::COR_PRF_GC_ROOT_KIND rootKinds[],
                                 clr::COR_PRF_GC_ROOT_FLAGS rootFlags[], clr::UINT_PTR rootIds[]) override;

    // Runtime suspensions, on the suspending thread: a collection is measured from the start of
    // its suspension to the runtime's resumption.
    clr::HRESULT RuntimeSuspendStarted(clr::COR_PRF_SUSPEND_REASON suspendReason) override;
    clr::HRESULT RuntimeSuspendFinished() override;
    clr::HRESULT RuntimeSuspendAborted() override;
    clr::HRESULT RuntimeResumeFinished() override;
    clr::HRESULT RuntimeThreadResumed(clr::ThreadID threadId) override;
    // From the start of a suspension until it is aborted or the runtime has resumed. Any thread.
    bool isRuntimeSuspended() const { return runtimeSuspended_.load(std::memory_order_acquire); }

    // Heap-dump preparation: 200 when the runtime delivers collection callbacks, 450 when its
    // concurrent collection keeps it from that, 500 on another refusal.
    int32_t prepareMemoryDump() override;
    bool hasGCCallbacks() const { return (eventMask_.load() & MASK_GC) != 0; }
    // Sets or clears the collection-callback bit of the event mask; the runtime's status (the
    // old mask stays on a refusal).
    clr::HRESULT setGCCallbacks();
    clr::HRESULT clearGCCallbacks();
    // One heap dump with a forced collection, on the controller thread; they return when the
    // dump has ended (or its bounded wait ran out).
    void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t captureValues) override;
    void createSimpleMemoryDump(bool runGarbageCollection) override;
    // The current heap dump, shared: a holder keeps it alive while another thread replaces or
    // forgets it. Null when there is none. Any thread.
    std::shared_ptr<DotNetHeap> getHeapDump() const;
    // Makes heap the current dump; the previous one is released outside the lock.
    void setHeapDump(std::shared_ptr<DotNetHeap> heap);
    // Forgets heap when it is still the current dump.
    void releaseHeapDump(const DotNetHeap* heap);

    // Thread dumps with the managed agents (one per AppDomain): the request asks each registered
    // agent for its samples; the dump goes out when every expected AppDomain has said it is done,
    // or when one that it waits for unloads. A dump still pending after THREAD_DUMP_TIMEOUT_MICROS
    // goes out with what it has at the next request, which then starts.
    static constexpr int64_t THREAD_DUMP_TIMEOUT_MICROS = 30 * 1000000LL;
    void createThreadDump(bool flag) override;
    void startThreadDump();
    // One managed thread's sample; frames holds five text pointers per frame (class, method and
    // signature are read), waiterIds one array of waiterCounts[i] ids per lock.
    void addThreadDumpSample(int32_t appDomainId, int32_t threadId, const char* name, const char* group, int32_t index,
                             int32_t state, int64_t time, int32_t frameCount, const char* const* frames,
                             int32_t lockCount, const int64_t* lockIds, const int32_t* waiterCounts,
                             const int64_t* const* waiterIds);
    // The AppDomain's agent has sent all its samples.
    void finishThreadDump(int32_t appDomainId);
    // Sends a dump end alone and ends the pending dump; its samples stay.
    void sendThreadDumpEnd();
    bool isThreadDumpPending();
    // The thread record's start: the tick count at the thread's creation (0 for an unknown one).
    int64_t threadStartValue(int64_t createdMicros, int64_t nowMicros, int64_t nowTicks) const;
    // The wire state of a managed agent's thread state.
    static int32_t threadDumpState(int32_t state);
    // A lock id folded to the 32 bits of a monitor id.
    static int32_t foldId(int64_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id >> 32) ^ static_cast<uint32_t>(id)); }
    // Test seam: the clock (microseconds) that times a pending dump out.
    void setThreadDumpClock(std::function<int64_t()> clock);

    // The AppDomain's counter name: '#', '/' and '\' become '_', '(' '[' and ')' ']', and a
    // name then starting with "_LM_W3SVC_" is cut at its first '-'.
    static util::String counterNameOf(const util::String& name);
    // A copy of the live AppDomains in creation order.
    std::vector<AppDomainInfo> getAppDomains();
    void removeAppDomainSampling(uint64_t appDomainId);
    DotNetThreadMap* getThreadMap() const { return threadMap_.get(); }
    // The sampler; null before Initialize made it and after the profiler is destroyed.
    technology::shared::thread::Sampling* getSampling() const { return sampling_.get(); }

    // Identifiers for the managed agents; any thread.
    // The next serial number (1 to 0x7FFFFFFE, then 1 again); -1 without controller or while the
    // collector's capture flag is off (the counter stays).
    int32_t createSerialNumber();
    // 0 first, then 1, 2, ...
    int64_t nextInstanceId();
    // 3 first, then 4, ... up to 0x7FFFFFFA, then 2, 3, ...
    int32_t nextStringCacheId();
    // Test seam: the serial number given next and the string-cache id given last.
    void setIdCounters(int32_t serialNumber, int32_t stringCacheId);
    // 1 first.
    int32_t nextNativePoolId() { return nativePoolId_.fetch_add(1) + 1; }
    // 0 first.
    int32_t nextNativeTagId() { return nextTagId_.fetch_add(1); }
    // A count of 0 or less forgets the AppDomain, a positive one stores it.
    void notifyAppDomainSampling(uint64_t appDomainId, int32_t count);
    int32_t getAppDomainSamplingCount();
    // Stores the managed agent's shut-down function once (never called by the agent).
    void setShutdownCallback(void* callback);
    void setTestCallback(void* callback) { testCallback_.store(callback); }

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
    DotNetController* getDotNetController() const;
    DotNetEventSender* getDotNetEventSender() const;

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
    DotNetInstrumentorClient* getDotNetInstrumentorClient() const { return dotNetInstrumentorClient_.get(); }
    // Null unless Initialize reached the collector.
    TransformedMethodMap* getTransformedMethodMap() const { return transformedMethodMap_.get(); }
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
    static std::atomic<Profiler*> current_;
    static std::atomic<bool> processTerminating_;

    util::AprPool gcThreadPool_;
    clr::ICorProfilerInfo* corProfilerInfo_ = nullptr;    // not owned
    clr::ICorProfilerInfo3* corProfilerInfo3_ = nullptr;  // not owned; set with version 3
    std::atomic<clr::DWORD> eventMask_{0};
    std::unique_ptr<AgentRegSetting> registrySettings_;
    std::unique_ptr<DotNetInstrumentorClient> dotNetInstrumentorClient_;
    std::unique_ptr<TransformedMethodMap> transformedMethodMap_;
    // The forced-collection thread. Initialize and Shutdown start and stop it; the conditions
    // stay until destruction, so a request that races the stop still finds them. gcMutex_ guards
    // gcAccepting_, the two request counters and gcResult_.
    util::Mutex* gcMutex_ = nullptr;
    util::Condition* gcRequest_ = nullptr;
    util::Condition* gcDone_ = nullptr;
    apr_thread_t* gcThread_ = nullptr;  // Initialize's and Shutdown's thread only
    bool gcAccepting_ = false;
    uint64_t gcRequested_ = 0;  // requests taken
    uint64_t gcAnswered_ = 0;   // answers given on gcDone_
    util::Mutex* instanceIdMutex_ = nullptr;
    std::atomic<bool> gcKeepRunning_{true};
    bool gcResult_ = false;
    int32_t serialNumber_ = 1;
    util::String clrVersion_;
    util::String baseClrVersion_;
    std::atomic<bool> runtimeSuspended_{false};
    util::Mutex* serialNoMutex_ = nullptr;
    util::Mutex* stringCacheIdMutex_ = nullptr;
    util::Mutex* appDomainsMutex_ = nullptr;
    util::Mutex* appDomainShutdownMutex_ = nullptr;
    util::Mutex* appDomainSamplingMutex_ = nullptr;
    std::atomic<int64_t> shutdownCalls_{0};
    std::atomic<int32_t> nativePoolId_{0};
    int32_t stringCacheId_ = 2;
    int32_t runtimeVersionNumbers_[4] = {0, 0, 0, 0};
    std::unique_ptr<arch::win32::CrashDumpHandler> crashDumpHandler_;
    bool controllerRunning_ = false;
    DotNetConfiguration* dotNetConfiguration_ = nullptr;
    std::atomic<int32_t> nextTagId_{0};
    int32_t instanceId_ = -1;
    std::atomic<bool> managedAgentInitializationPossible_{false};
    std::atomic<void*> shutdownCallback_{nullptr};
    std::atomic<void*> testCallback_{nullptr};
    std::unique_ptr<DotNetThread> dotNetThread_;
    std::unique_ptr<DotNetThreadMap> threadMap_;
    std::unique_ptr<RuntimeSuspensionContextProvider> suspensionContexts_;
    std::vector<AppDomainInfo> appDomains_;              // under appDomainsMutex_
    std::map<uint64_t, int32_t> appDomainSampling_;      // under appDomainSamplingMutex_
    bool gcCallbacksSwitchedOn_ = false;
    std::unique_ptr<technology::shared::thread::Sampling> sampling_;
    std::unique_ptr<thread::DotNetSamplingImpl> samplingImpl_;
    mutable std::mutex heapDumpMutex_;
    std::shared_ptr<DotNetHeap> heapDumpObj_;  // under heapDumpMutex_
    std::unique_ptr<ThreadDumpData> threadDumpData_;
    std::function<int64_t()> threadDumpClock_;
    std::atomic<bool> unauthenticatedCodeWarningGiven_{false};
    std::function<int64_t()> clock_;
    std::function<void(int64_t)> sleep_;

    // Initialize's steps; the result is Initialize's.
    clr::HRESULT initializeSteps(clr::IUnknown* info);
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
    static void* APR_THREAD_FUNC runGCThread(apr_thread_t* thread, void* data);
    void runGCLoop();
    // Ends the forced-collection thread; the requests it did not answer fail.
    void stopGCThread();
    bool isDebug() const;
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
    void logThrownException(clr::ObjectID thrownObjectId);
    static clr::HRESULT logStackFrame(clr::FunctionID funcId, clr::UINT_PTR ip, clr::UINT_PTR frameInfo,
                                      clr::ULONG contextSize, uint8_t context[], void* clientData);
    // The AppDomain's name, or false with the warning's text in error.
    bool readAppDomainName(clr::AppDomainID appDomainId, util::String& name, util::String& error);
    // Caller holds the dump mutex and "AppDomainsMutex": when every expected AppDomain is done
    // (or force), the dump's samples, which the dump no longer holds; else null. The caller sends
    // them after releasing both locks.
    std::unique_ptr<ThreadDumpContents> takeCompletedThreadDump(bool force);
    // A warning for any failure; never throws.
    void sendThreadDump(const ThreadDumpContents& contents);
    void sendThreadDumpRecords(const ThreadDumpContents& contents);
    // The sampler with its .NET implementation; its native thread only with
    // debugEnableNativeDotnetSamplingNative. A failure is logged and leaves no sampler.
    void createSampler();
    // The runtime's threads and suspension state; made after the event mask is accepted.
    void createThreadStructures();
    // The one warning when code from the collector is first installed over a connection that
    // does not authenticate the collector.
    void noteCodeFromCollector();
    void logAt(int32_t level, const char* format, ...) __attribute__((__format__(__printf__, 3, 4)));
};

}  // namespace technology::dotnet
