// The profiler's runtime events besides module loads: AppDomains, threads, exceptions, runtime
// suspensions and collection references, the heap dumps' preparation and the managed thread dump.
//
// Threads: any runtime thread. "AppDomainsMutex" guards the AppDomains; the thread dump's own
// mutex is taken before it. A collection is measured from the start of its suspension to the
// runtime's resumption, on the suspending thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/Clr.h"
#include "technology/dotnet/runtime/AppDomainInfo.h"
#include "technology/dotnet/runtime/RuntimeSuspension.h"
#include "util/String.h"

namespace util {
class Mutex;
}

namespace technology::dotnet {
class Profiler;
}

namespace technology::dotnet::runtime {

namespace clr = platform::host::clr;

class DotNetHeap;
class DotNetThread;
class DotNetThreadMap;
struct ThreadDumpContents;
struct ThreadDumpData;

class RuntimeEvents {
public:
    explicit RuntimeEvents(Profiler& profiler);
    ~RuntimeEvents();
    RuntimeEvents(const RuntimeEvents&) = delete;
    RuntimeEvents& operator=(const RuntimeEvents&) = delete;

    // The runtime's threads, its suspension state and the thread dump's data; made once, after
    // the event mask is accepted. The new thread object, or null when it was there already.
    DotNetThread* createThreadStructures();
    // Initialize's reset.
    void clearSuspended() { runtimeSuspended_.store(false); }

    // The runtime's callbacks, their results.
    clr::HRESULT appDomainCreationFinished(clr::AppDomainID appDomainId);
    clr::HRESULT appDomainShutdownStarted(clr::AppDomainID appDomainId);
    clr::HRESULT appDomainShutdownFinished(clr::AppDomainID appDomainId);
    void exceptionThrown(clr::ObjectID thrownObjectId);
    clr::HRESULT objectReferences(clr::ObjectID objectId, clr::ClassID classId, clr::ULONG cObjectRefs,
                                  clr::ObjectID objectRefIds[]);
    clr::HRESULT rootReferences(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[]);
    clr::HRESULT rootReferences2(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[],
                                 clr::COR_PRF_GC_ROOT_KIND rootKinds[]);
    void runtimeSuspendStarted(clr::COR_PRF_SUSPEND_REASON suspendReason);
    void runtimeSuspendFinished();
    void runtimeSuspendAborted();
    void runtimeResumeFinished();
    // From the start of a suspension until it is aborted or the runtime has resumed. Any thread.
    bool isRuntimeSuspended() const { return runtimeSuspended_.load(std::memory_order_acquire); }

    // The AppDomain's counter name: '#', '/' and '\' become '_', '(' '[' and ')' ']', and a
    // name then starting with "_LM_W3SVC_" is cut at its first '-'.
    static util::String counterNameOf(const util::String& name);
    // A copy of the live AppDomains in creation order.
    std::vector<AppDomainInfo> getAppDomains();
    DotNetThreadMap* getThreadMap() const { return threadMap_.get(); }

    // Heap-dump preparation: 200 when the runtime delivers collection callbacks, 450 when its
    // concurrent collection keeps it from that, 500 on another refusal.
    int32_t prepareMemoryDump();
    // Sets or clears the collection-callback bit of the event mask; the runtime's status (the
    // old mask stays on a refusal).
    clr::HRESULT setGCCallbacks();
    clr::HRESULT clearGCCallbacks();
    // One heap dump with a forced collection; they return when the dump has ended (or its
    // bounded wait ran out).
    void createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings);
    void createSimpleMemoryDump(bool runGarbageCollection);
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
    static int32_t foldId(int64_t id) {
        return static_cast<int32_t>(static_cast<uint32_t>(id >> 32) ^ static_cast<uint32_t>(id));
    }
    // Test seam: the clock (microseconds) that times a pending dump out.
    void setThreadDumpClock(std::function<int64_t()> clock);

private:
    // The AppDomain's name, or false after the event's warning that the runtime has none.
    bool readAppDomainName(const char* event, clr::AppDomainID appDomainId, util::String& name);
    void logThrownException(clr::ObjectID thrownObjectId);
    static clr::HRESULT logStackFrame(clr::FunctionID funcId, clr::UINT_PTR ip, clr::UINT_PTR frameInfo,
                                      clr::ULONG contextSize, uint8_t context[], void* clientData);
    // Caller holds the dump mutex and "AppDomainsMutex": when every expected AppDomain is done
    // (or force), the dump's samples, which the dump no longer holds; else null. The caller sends
    // them after releasing both locks.
    std::unique_ptr<ThreadDumpContents> takeCompletedThreadDump(bool force);
    // A warning for any failure; never throws.
    void sendThreadDump(const ThreadDumpContents& contents);
    void sendThreadDumpRecords(const ThreadDumpContents& contents);

    Profiler& profiler_;
    std::unique_ptr<util::Mutex> appDomainsMutex_;  // "AppDomainsMutex"
    std::vector<AppDomainInfo> appDomains_;         // under appDomainsMutex_
    std::unique_ptr<DotNetThread> dotNetThread_;
    std::unique_ptr<DotNetThreadMap> threadMap_;
    std::unique_ptr<RuntimeSuspensionContextProvider> suspensionContexts_;
    std::atomic<bool> runtimeSuspended_{false};
    bool gcCallbacksSwitchedOn_ = false;
    mutable std::mutex heapDumpMutex_;
    std::shared_ptr<DotNetHeap> heapDumpObj_;  // under heapDumpMutex_
    std::unique_ptr<ThreadDumpData> threadDumpData_;
    std::function<int64_t()> threadDumpClock_;
};

}  // namespace technology::dotnet::runtime
