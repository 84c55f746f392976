/*
 * Turns the runtime's profiling callbacks into log lines, collection reports, heap-dump input and
 * thread dumps. A heap dump is published in a mutex-guarded shared pointer, and the reference and
 * suspension callbacks copy that pointer before they feed it. A thread dump starts with a request
 * to the managed agents; their samples gather in shared data until every expected AppDomain has
 * reported, has gone or has run out of time, and whoever completes the dump sends it. Code that
 * needs both the dump mutex and the AppDomain mutex takes the dump mutex first, and completed
 * dumps are sent after both are released. createThreadStructures must run before thread dumps and
 * suspension reports can work, since those paths do nothing while their structures are null.
 */
#include "technology/dotnet/runtime/RuntimeEvents.h"

#include <apr_time.h>

#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/thread/ThreadDumpClient.h"
#include "platform/host/Clr.h"
#include "technology/dotnet/AutoCom.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/managed/DotNetController.h"
#include "technology/dotnet/managed/ManagedAgentBridge.h"
#include "technology/dotnet/runtime/DotNetHeap.h"
#include "technology/dotnet/runtime/DotNetThread.h"
#include "technology/dotnet/runtime/DotNetThreadMap.h"
#include "technology/dotnet/runtime/ThreadDumpData.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet::runtime {

using namespace platform::host::clr;

namespace {

// Names the source in guard and catch messages, together with __LINE__.
constexpr const char* RUNTIME_SOURCE = "src\\technology\\dotnet\\runtime\\RuntimeEvents.cpp";
// Counts the terminator too: the last unit of the buffer is overwritten with zero, so at most 254
// units of a name survive.
constexpr ULONG APPDOMAIN_NAME_UNITS = 255;
constexpr ULONG FRAME_NAME_UNITS = 255;
// Most frames and locks one sample may hold; more are cut with a warning.
constexpr int32_t MAX_SAMPLE_FRAMES = 65536;
constexpr int32_t MAX_SAMPLE_LOCKS = 65536;
// Applies to each lock separately; longer waiter lists are cut without a warning, unlike frames
// and locks.
constexpr int32_t MAX_LOCK_WAITERS = 65536;

// Gets the whole fixed-size buffer and passes -1 instead of a length, so callers put a zero into
// the last unit before they call it.
util::String utf8Of(const std::u16string& units) { return util::String(util::utf16ToUtf8(units.c_str(), -1).c_str()); }

// The type name of a type-definition token, or false.
bool typeNameOf(IMetaDataImport* import, mdToken type, ULONG units, util::String& name) {
    // The buffer is filled with zeros, so whatever the call writes is followed by a terminator as
    // long as it does not fill the buffer.
    std::u16string text(units, u'\0');
    ULONG length = 0;
    // Anything but S_OK counts as failure, other success codes included, and name then keeps its
    // old value.
    if (import->GetTypeDefProps(type, &text[0], units, &length, nullptr, nullptr) != S_OK) return false;
    text.back() = u'\0';
    name = utf8Of(text);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction of the thread structures

RuntimeEvents::RuntimeEvents(Profiler& profiler)
    : profiler_(profiler), appDomainsMutex_(std::make_unique<util::Mutex>(profiler.getPool(), "AppDomainsMutex")) {}

// Defined here because the types held by unique_ptr members must be complete where they are
// deleted.
RuntimeEvents::~RuntimeEvents() = default;

// Makes whichever structures are still absent, so a repeated call keeps the existing ones and
// their contents. The result is non-null only when this call made the DotNetThread, which lets the
// caller act on it once; dotNetThread_ keeps ownership.
DotNetThread* RuntimeEvents::createThreadStructures() {
    DotNetThread* created = nullptr;
    if (dotNetThread_ == nullptr) {
        dotNetThread_ = std::make_unique<DotNetThread>(&profiler_);
        created = dotNetThread_.get();
    }
    apr_pool_t* pool = profiler_.getPool();
    if (threadMap_ == nullptr) threadMap_ = std::make_unique<DotNetThreadMap>(pool);
    if (suspensionContexts_ == nullptr) {
        suspensionContexts_ = std::make_unique<RuntimeSuspensionContextProvider>(pool, "Profiler_mRTSuspensionCtx");
    }
    if (threadDumpData_ == nullptr) threadDumpData_ = std::make_unique<ThreadDumpData>(pool);
    return created;
}

// ---------------------------------------------------------------------------------------------
// AppDomains and assemblies

util::String RuntimeEvents::counterNameOf(const util::String& name) {
    // Cuts the name to 254 before the replacements, which swap one character for one and so never
    // lengthen it.
    std::string counter(name.c_str(), std::min<size_t>(static_cast<size_t>(name.length()), 254));
    for (char& c : counter) {
        // Replaces characters that have a meaning in performance counter paths: "Shop(2)/a#1"
        // becomes "Shop[2]_a_1".
        if (c == '#' || c == '/' || c == '\\') c = '_';
        if (c == '(') c = '[';
        if (c == ')') c = ']';
    }
    // Runs after the replacement, so the prefix is compared in its underscore form.
    // "/LM/W3SVC/1/ROOT-1-99" has become "_LM_W3SVC_1_ROOT-1-99" by now and is cut at the first
    // dash to "_LM_W3SVC_1_ROOT", so that the changing tail does not give the same site a new
    // counter name. Other names keep their dashes.
    if (counter.compare(0, 10, "_LM_W3SVC_") == 0) {
        const size_t dash = counter.find('-');
        if (dash != std::string::npos) counter.resize(dash);
    }
    return util::String(counter.c_str());
}

// On failure it logs a warning under the name of the calling event, leaves name as it was and
// returns false. A missing profiler interface is treated like a failed call, through E_FAIL.
bool RuntimeEvents::readAppDomainName(const char* event, AppDomainID appDomainId, util::String& name) {
    std::u16string text(APPDOMAIN_NAME_UNITS, u'\0');
    ULONG length = 0;
    uint32_t process = 0;
    const HRESULT result = profiler_.getCorProfilerInfo() != nullptr
                               ? profiler_.getCorProfilerInfo()->GetAppDomainInfo(appDomainId, APPDOMAIN_NAME_UNITS,
                                                                                  &length, &text[0], &process)
                               : E_FAIL;
    if (result != S_OK) {
        util::String error;
        error.format("the runtime answered 0x%08X", static_cast<unsigned>(result));
        profiler_.logAt(util::Log::WARNING, "Profiler::%s : Cannot obtain info for appDomainID: 0x%08X - %s", event,
                        static_cast<unsigned>(appDomainId), error.c_str());
        return false;
    }
    // Guarantees a terminator even if the runtime filled the whole buffer.
    text.back() = u'\0';
    name = utf8Of(text);
    return true;
}

HRESULT RuntimeEvents::appDomainCreationFinished(AppDomainID appDomainId) {
    const bool debug = profiler_.isDebug();
    if (debug) profiler_.logAt(util::Log::DEBUG, "Profiler::AppDomainCreationFinished - enter");
    util::String name;
    // An AppDomain whose name cannot be read is not listed, yet the callback still answers S_OK.
    if (!readAppDomainName("AppDomainCreationFinished", appDomainId, name)) return S_OK;
    const util::String counter = counterNameOf(name);
    if (appDomainsMutex_ != nullptr) {
        // Guards the list against getAppDomains and the shutdown callback; both names are computed
        // before the lock to keep it short.
        util::AutoLock<util::Mutex> hold(*appDomainsMutex_);
        appDomains_.emplace_back(static_cast<uint64_t>(appDomainId), name.c_str(), counter.c_str());
    }
    if (debug) {
        profiler_.logAt(util::Log::DEBUG, "AppDomainCreationFinished: AppDomain Id 0x%08X : %s (%s)",
                        static_cast<unsigned>(appDomainId), name.c_str(), counter.c_str());
    }
    return S_OK;
}

// Only writes debug lines. The AppDomain stays in the list until appDomainShutdownFinished, so
// nothing may be removed here.
HRESULT RuntimeEvents::appDomainShutdownStarted(AppDomainID appDomainId) {
    if (!profiler_.isDebug()) return S_OK;
    profiler_.logAt(util::Log::DEBUG, "Profiler::AppDomainShutdownStarted - enter");
    util::String name;
    if (readAppDomainName("AppDomainShutdownStarted", appDomainId, name)) {
        profiler_.logAt(util::Log::DEBUG, "AppDomainShutdownStarted: AppDomain Id 0x%08X : %s",
                        static_cast<unsigned>(appDomainId), name.c_str());
    }
    return S_OK;
}

HRESULT RuntimeEvents::appDomainShutdownFinished(AppDomainID appDomainId) {
    if (profiler_.isDebug()) profiler_.logAt(util::Log::DEBUG, "Profiler::AppDomainShutdownFinished - enter");
    // Declared outside the locked block so that a dump completed under the mutexes can be sent
    // after they are released.
    std::unique_ptr<ThreadDumpContents> completed;
    if (threadDumpData_ != nullptr && appDomainsMutex_ != nullptr) {
        // The dump mutex comes before the AppDomain mutex, as in startThreadDump,
        // addThreadDumpSample and finishThreadDump; the reverse order could deadlock with them.
        util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
        util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
        // A dump never waits for an AppDomain that has gone; one that has reported stays counted.
        ThreadDumpData& data = *threadDumpData_;
        // With 3 expected and 2 reported, the end of the silent third lowers the expectation to 2
        // and the dump is complete. If the ending one had already reported, it is part of done, so
        // lowering the count as well would complete the dump one AppDomain too early. The id is
        // narrowed to 32 bits because done holds the ids in that form.
        if (data.done.count(static_cast<int32_t>(appDomainId)) == 0) --data.expectedAppDomains;
        // Yields null when no dump is pending or others are still awaited; otherwise this callback
        // becomes the sender.
        completed = takeCompletedThreadDump(false);
        for (auto it = appDomains_.begin(); it != appDomains_.end(); ++it) {
            if (it->getId() == static_cast<uint64_t>(appDomainId)) {
                appDomains_.erase(it);
                break;
            }
        }
    }
    // Sending connects to a receiver and may take long, so it happens without the mutexes that
    // sampling threads need.
    if (completed != nullptr) sendThreadDump(*completed);
    profiler_.getManagedAgentBridge().removeAppDomainSampling(static_cast<uint64_t>(appDomainId));
    return S_OK;
}

std::vector<AppDomainInfo> RuntimeEvents::getAppDomains() {
    if (appDomainsMutex_ == nullptr) return {};
    util::AutoLock<util::Mutex> hold(*appDomainsMutex_);
    // Returns a copy made under the mutex, so callers can walk it while AppDomains come and go.
    return appDomains_;
}

// ---------------------------------------------------------------------------------------------
// Exceptions

void RuntimeEvents::exceptionThrown(ObjectID thrownObjectId) { logThrownException(thrownObjectId); }

// Resolves the object step by step: object to class, class to module and type token, module to
// metadata, token to name. A failure before the name lookup ends the whole report, the stack
// included.
void RuntimeEvents::logThrownException(ObjectID thrownObjectId) {
    if (profiler_.getCorProfilerInfo() == nullptr) return;
    ClassID classId = 0;
    HRESULT result = profiler_.getCorProfilerInfo()->GetClassFromObject(thrownObjectId, &classId);
    if (result != S_OK) {
        profiler_.logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassIDInfo returns %d", static_cast<int>(result));
        return;
    }
    ModuleID moduleId = 0;
    mdToken type = 0;
    result = profiler_.getCorProfilerInfo()->GetClassIDInfo(classId, &moduleId, &type);
    if (result != S_OK) {
        profiler_.logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassIDInfo returns %d", static_cast<int>(result));
        return;
    }
    // Only logged; the metadata lookup below then decides whether there is anything to go on with.
    if (moduleId == 0) {
        profiler_.logAt(util::Log::SEVERE,
                        "Got Module-ID %08" PRIXPTR "; typeDefToken %08X - for objectID %08" PRIXPTR
                        " and classID %08" PRIXPTR,
                        static_cast<uintptr_t>(moduleId), static_cast<unsigned>(type),
                        static_cast<uintptr_t>(thrownObjectId), static_cast<uintptr_t>(classId));
    }
    AutoCom<IMetaDataImport> import;
    if (!import.open(profiler_.getCorProfilerInfo(), moduleId, ofRead, IID_IMetaDataImport)) {
        profiler_.logAt(util::Log::WARNING,
                        "Interface MetaDataImport for current module could not be retrieved: %08" PRIXPTR,
                        static_cast<uintptr_t>(moduleId));
        return;
    }
    // The low 24 bits of a metadata token are its row number, and row 0 is the nil token, such as
    // 0x02000000. There is no type to name, so neither the name nor the stack is logged.
    if ((type & 0xFFFFFF) == 0) return;
    util::String name;
    std::u16string text(Profiler::TYPE_NAME_UNITS, u'\0');
    ULONG length = 0;
    result = import->GetTypeDefProps(type, &text[0], Profiler::TYPE_NAME_UNITS, &length, nullptr, nullptr);
    // A failed lookup leaves name empty, and the exception line and the stack are still written.
    if (result != S_OK) {
        profiler_.logAt(util::Log::WARNING, "pModuleImport->GetTypeDefProps returns %d", static_cast<int>(result));
    } else {
        text.back() = u'\0';
        name = utf8Of(text);
    }
    import.reset();
    if (name.length() > 512) name = name.substring(0, 512);
    profiler_.logAt(util::Log::DEBUG, "Exception Thrown: %s", name.c_str());
    if (!profiler_.isVersion2Requested()) return;
    void* object = nullptr;
    // DoStackSnapshot belongs to ICorProfilerInfo2, so that interface is asked for first; a
    // runtime without it just gives no stack.
    if (profiler_.getCorProfilerInfo()->QueryInterface(IID_ICorProfilerInfo2, &object) == S_OK && object != nullptr) {
        AutoCom<ICorProfilerInfo2> info2(static_cast<ICorProfilerInfo2*>(object));
        // Thread id 0 means the calling thread, which is the one that threw. The this pointer
        // comes back as clientData in logStackFrame.
        info2->DoStackSnapshot(0, &RuntimeEvents::logStackFrame, COR_PRF_SNAPSHOT_DEFAULT, this, nullptr, 0);
    }
}

// Called by DoStackSnapshot once per frame. Any result but S_OK would stop the walk, so each path
// returns S_OK, and the guard is given S_OK as its answer for a failure.
HRESULT RuntimeEvents::logStackFrame(FunctionID funcId, UINT_PTR /*ip*/, UINT_PTR /*frameInfo*/, ULONG /*contextSize*/,
                                     uint8_t /*context*/[], void* clientData) {
    auto* self = static_cast<RuntimeEvents*>(clientData);
    if (self == nullptr) return S_OK;
    // The walk goes on whatever one frame's line meets.
    return util::guardEntry(
        {"logStackFrame", RUNTIME_SOURCE, __LINE__}, [self] { return self->profiler_.getLog(); }, S_OK,
        [&]() -> HRESULT {
            // The runtime reports a run of unmanaged frames with function id 0, for which no
            // metadata can be looked up.
            if (funcId == 0) {
                self->profiler_.logAt(util::Log::DEBUG, "    <native>");
                return S_OK;
            }
            IUnknown* object = nullptr;
            mdToken method = 0;
            const HRESULT result = self->profiler_.getCorProfilerInfo()->GetTokenAndMetaDataFromFunction(
                funcId, IID_IMetaDataImport, &object, &method);
            if (result != S_OK || object == nullptr) {
                self->profiler_.logAt(util::Log::WARNING,
                                      "mpICorProfilerInfo->GetTokenAndMetaDataFromFunction returns %d",
                                      static_cast<int>(result));
                return S_OK;
            }
            // The cast holds because the call above asked for IID_IMetaDataImport, although the
            // pointer it fills is typed IUnknown.
            AutoCom<IMetaDataImport> import(static_cast<IMetaDataImport*>(object));
            std::u16string text(FRAME_NAME_UNITS, u'\0');
            ULONG length = 0;
            mdToken type = 0;
            util::String methodName;
            util::String typeName;
            // Besides the method's name this yields the token of its declaring type, which the
            // next lookup needs. If it fails, both names stay empty and the frame is logged as
            // "::" alone.
            if (import->GetMethodProps(method, &type, &text[0], FRAME_NAME_UNITS, &length, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == S_OK) {
                text.back() = u'\0';
                methodName = utf8Of(text);
                // The result is ignored on purpose of the line format: without a type name the
                // method is still logged, with nothing before the colons.
                typeNameOf(import.get(), type, FRAME_NAME_UNITS, typeName);
            }
            if (methodName.length() > 255) methodName = methodName.substring(0, 255);
            if (typeName.length() > 255) typeName = typeName.substring(0, 255);
            self->profiler_.logAt(util::Log::DEBUG, "    %s::%s", typeName.c_str(), methodName.c_str());
            return S_OK;
        });
}

// ---------------------------------------------------------------------------------------------
// Collection references: only a heap dump in progress takes them.

namespace {

// True for both dump types, but only while the dump runs; a null heap is allowed.
bool isCollectionDump(const DotNetHeap* heap) {
    if (heap == nullptr || !heap->isRunning()) return false;
    const int32_t type = heap->getDumpType();
    return type == DotNetHeap::TYPE_SIMPLE || type == DotNetHeap::TYPE_EXTENDED;
}

// Root references are wanted by the extended type alone, hence the narrower test.
bool isExtendedDump(const DotNetHeap* heap) {
    return heap != nullptr && heap->isRunning() && heap->getDumpType() == DotNetHeap::TYPE_EXTENDED;
}

}  // namespace

HRESULT RuntimeEvents::objectReferences(ObjectID objectId, ClassID classId, ULONG cObjectRefs,
                                        ObjectID objectRefIds[]) {
    // The local copy of the shared pointer keeps the dump alive for the whole call, even if
    // releaseHeapDump clears the slot on another thread meanwhile.
    const std::shared_ptr<DotNetHeap> heap = getHeapDump();
    // A failure result tells the runtime to stop this callback for the current collection, which
    // spares the cost of walking objects that no dump wants.
    if (!isCollectionDump(heap.get())) return E_ABORT;
    heap->sendObjectReferences(objectId, classId, cObjectRefs, objectRefIds);
    return S_OK;
    return E_ABORT;
}

HRESULT RuntimeEvents::rootReferences(ULONG cRootRefs, ObjectID rootRefIds[]) {
    const std::shared_ptr<DotNetHeap> heap = getHeapDump();
    if (!isExtendedDump(heap.get())) return E_ABORT;
    // The heap answers 0 for success; any other answer is passed to the runtime as E_ABORT.
    return heap->rootReferences(cRootRefs, rootRefIds) == 0 ? S_OK : E_ABORT;
    return E_ABORT;
}

// Same rules as rootReferences, with the kind of each root handed on as well.
HRESULT RuntimeEvents::rootReferences2(ULONG cRootRefs, ObjectID rootRefIds[], COR_PRF_GC_ROOT_KIND rootKinds[]) {
    const std::shared_ptr<DotNetHeap> heap = getHeapDump();
    if (!isExtendedDump(heap.get())) return E_ABORT;
    return heap->rootReferences2(cRootRefs, rootRefIds, rootKinds) == 0 ? S_OK : E_ABORT;
    return E_ABORT;
}

// ---------------------------------------------------------------------------------------------
// Runtime suspensions

void RuntimeEvents::runtimeSuspendStarted(COR_PRF_SUSPEND_REASON suspendReason) {
    // Set before anything else and cleared by an abort or at the end of a resume, so it covers the
    // whole suspension.
    runtimeSuspended_.store(true, std::memory_order_release);
    util::TimeProvider* time = profiler_.getTimeProvider();
    RuntimeSuspensionContext context;
    context.reason = suspendReason;
    // The start time is taken here because the report is only made in runtimeSuspendFinished; -1
    // marks a missing time provider.
    context.ticks = time != nullptr ? time->getTicks() : -1;
    if (suspensionContexts_ != nullptr) suspensionContexts_->store(context);
}

void RuntimeEvents::runtimeSuspendFinished() {
    // Without a stored context there is no reason or start time to report, for instance after
    // runtimeSuspendAborted removed it.
    if (suspensionContexts_ == nullptr || !suspensionContexts_->has()) return;
    const RuntimeSuspensionContext context = suspensionContexts_->get();
    // Removed before the work below, so that one suspension is reported once.
    suspensionContexts_->remove();
    if (profiler_.isDebug()) {
        const char* name = suspendReasonName(context.reason);
        if (name != nullptr) {
            profiler_.logAt(util::Log::DEBUG, "Profiler::RuntimeSuspendStarted() for %s", name);
        } else {
            profiler_.logAt(util::Log::DEBUG, "Profiler::RuntimeSuspendStarted() for unknown COR_PRF_SUSPEND_REASON %i",
                            static_cast<int>(context.reason));
        }
    }
    // The ticks are those of the suspension's start, so the time needed to stop the threads counts
    // as part of the pause.
    profiler_.gcStarted(gcReasonOf(context.reason), context.ticks);
    if (context.reason == 1) {
        const std::shared_ptr<DotNetHeap> heap = getHeapDump();
        const int32_t type = heap != nullptr ? heap->getDumpType() : DotNetHeap::TYPE_NONE;
        // Looks at the dump type alone, not at isRunning, so a dump with its type set is told of
        // the suspension even if it is not yet running.
        if (type == DotNetHeap::TYPE_SIMPLE || type == DotNetHeap::TYPE_EXTENDED) heap->RuntimeSuspendStarted();
    }
}

// Undoes runtimeSuspendStarted: the flag is lowered and the context dropped, so no collection is
// reported for it.
void RuntimeEvents::runtimeSuspendAborted() {
    runtimeSuspended_.store(false, std::memory_order_release);
    if (suspensionContexts_ != nullptr) suspensionContexts_->remove();
}

void RuntimeEvents::runtimeResumeFinished() {
    // The runtime runs again whatever the steps below do.
    struct Resumed {
        std::atomic<bool>& suspended;
        // The destructor runs on every way out of the function, an exception included, and after
        // the heap has been told, since resumed is declared first.
        ~Resumed() { suspended.store(false, std::memory_order_release); }
    } resumed{runtimeSuspended_};
    if (profiler_.isDebug()) profiler_.logAt(util::Log::DEBUG, "Profiler::RuntimeResumeFinished()");
    // Counterpart of gcStarted in runtimeSuspendFinished; it runs before the heap dump hears of
    // the resume.
    profiler_.gcFinished();
    const std::shared_ptr<DotNetHeap> heap = getHeapDump();
    if (isCollectionDump(heap.get())) heap->RuntimeResumeFinished();
}

// ---------------------------------------------------------------------------------------------
// Heap-dump preparation

HRESULT RuntimeEvents::setGCCallbacks() {
    // Adds the collection bits to the current mask and leaves the others as they are, because
    // SetEventMask replaces the whole mask.
    if (profiler_.getCorProfilerInfo() == nullptr) return E_FAIL;
    const DWORD mask = profiler_.eventMask_.load() | Profiler::MASK_GC;
    const HRESULT result = profiler_.getCorProfilerInfo()->SetEventMask(mask);
    // Stored only once the runtime has accepted it, so eventMask_ keeps describing what is in
    // force.
    if (result == S_OK) profiler_.eventMask_.store(mask);
    return result;
}

HRESULT RuntimeEvents::clearGCCallbacks() {
    if (profiler_.getCorProfilerInfo() == nullptr) return E_FAIL;
    // Removes all bits of MASK_GC; callers therefore check gcCallbacksSwitchedOn_ first, to keep
    // callbacks that were on before the dump.
    const DWORD mask = profiler_.eventMask_.load() & ~Profiler::MASK_GC;
    const HRESULT result = profiler_.getCorProfilerInfo()->SetEventMask(mask);
    if (result == S_OK) {
        profiler_.eventMask_.store(mask);
        // Lowered only on success, so after a refusal the next dump's end tries again.
        gcCallbacksSwitchedOn_ = false;
    }
    return result;
}

std::shared_ptr<DotNetHeap> RuntimeEvents::getHeapDump() const {
    std::lock_guard<std::mutex> hold(heapDumpMutex_);
    return heapDumpObj_;
}

// Replaces the published dump. Callbacks that copied the previous pointer keep that dump alive
// until they return.
void RuntimeEvents::setHeapDump(std::shared_ptr<DotNetHeap> heap) {
    {
        std::lock_guard<std::mutex> hold(heapDumpMutex_);
        heapDumpObj_.swap(heap);
    }
    // heap now holds the previous dump, released here.
}

// Clears the slot only if it still holds this dump: when dump B was published while A ran, the
// release of A leaves B in place.
void RuntimeEvents::releaseHeapDump(const DotNetHeap* heap) {
    std::shared_ptr<DotNetHeap> previous;
    std::lock_guard<std::mutex> hold(heapDumpMutex_);
    if (heapDumpObj_.get() == heap) previous.swap(heapDumpObj_);
    // previous is released after the lock (declared before it).
}

// The collection runs in any case; runGarbageCollection false only produces a warning. Exceptions
// derived from std::exception end here as a log line.
void RuntimeEvents::createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings) {
    try {
        if (!runGarbageCollection)
            profiler_.logAt(util::Log::WARNING, "Could not disable GC run for the .NET heap dump!");
        auto heap = std::make_shared<DotNetHeap>(&profiler_);
        // Must precede the start, because the reference callbacks find the dump through
        // getHeapDump and answer E_ABORT while the slot is empty.
        setHeapDump(heap);
        heap->startExtendedDump(captureStrings);
        releaseHeapDump(heap.get());
        // True only if prepareMemoryDump turned the callbacks on for this purpose; they go off
        // after the dump is released.
        if (gcCallbacksSwitchedOn_) clearGCCallbacks();
    } catch (const std::exception& e) {
        profiler_.logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
}

// Follows the same order as the extended dump: publish, run, release, then restore the callbacks.
void RuntimeEvents::createSimpleMemoryDump(bool runGarbageCollection) {
    try {
        if (!runGarbageCollection)
            profiler_.logAt(util::Log::WARNING, "Could not disable GC run for the .NET heap dump!");
        auto heap = std::make_shared<DotNetHeap>(&profiler_);
        setHeapDump(heap);
        heap->startSimpleDump();
        // Compares by address, so the local shared pointer must still be held here.
        releaseHeapDump(heap.get());
        if (gcCallbacksSwitchedOn_) clearGCCallbacks();
    } catch (const std::exception& e) {
        profiler_.logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
}

// To be called before a dump is created. Answers 200 when the callbacks are on, 450 when the
// runtime refuses because its concurrent collection cannot be profiled, and 500 for any other
// failure.
int32_t RuntimeEvents::prepareMemoryDump() {
    // Callbacks that were already on do not set gcCallbacksSwitchedOn_, so the dump leaves them on
    // when it ends.
    if (profiler_.hasGCCallbacks()) return 200;
    const HRESULT result = setGCCallbacks();
    if (result != S_OK) {
        profiler_.logAt(util::Log::WARNING, "Failed to turn on the GC callbacks");
        return result == CORPROF_E_CONCURRENT_GC_NOT_PROFILABLE ? 450 : 500;
    }
    gcCallbacksSwitchedOn_ = true;
    return 200;
}

// ---------------------------------------------------------------------------------------------
// Thread dumps

void RuntimeEvents::setThreadDumpClock(std::function<int64_t()> clock) { threadDumpClock_ = std::move(clock); }

// Translates the managed agent's state numbers into those of the dump protocol: 5 becomes 6, 8
// becomes 4. Unlisted values, 0 and negatives included, become 2.
int32_t RuntimeEvents::threadDumpState(int32_t state) {
    switch (state) {
        case 1:
        case 2:
        case 5:
        case 6:
            return 6;
        case 3:
        case 4:
            return 2;
        case 7:
        case 8:
        case 10:
            return 4;
        case 9:
            return 1;
        default:
            return 2;
    }
}

// Converts a creation time in microseconds into the tick scale by counting back from now. At
// 10,000,000 ticks a second, a thread made 2,500,000 microseconds ago gives 20,000,000 + 5,000,000
// ticks, so nowTicks 100,000,000 yields 75,000,000. Without a time provider the frequency is 0 and
// the result is nowTicks.
int64_t RuntimeEvents::threadStartValue(int64_t createdMicros, int64_t nowMicros, int64_t nowTicks) const {
    util::TimeProvider* time = profiler_.getTimeProvider();
    const int64_t perSecond = time != nullptr ? static_cast<int64_t>(time->getFrequency()) : 0;
    int64_t elapsed = nowMicros - createdMicros;
    // The wall clock can be set back, which would otherwise put the start in the future.
    if (elapsed < 0) elapsed = 0;
    // Whole seconds and the rest apart, so that neither product overflows.
    const int64_t ticks = (elapsed / 1000000) * perSecond + (elapsed % 1000000) * perSecond / 1000000;
    return nowTicks - ticks;
}

// Reads the flag under the dump mutex; the answer may be outdated as soon as it is returned.
bool RuntimeEvents::isThreadDumpPending() {
    if (threadDumpData_ == nullptr) return false;
    util::AutoLock<util::Mutex> hold(*threadDumpData_->mutex);
    return threadDumpData_->pending;
}

// Refuses while a recent dump is pending, but lets an overdue one go out incomplete, so an
// AppDomain that never answers cannot block dumps for good.
void RuntimeEvents::startThreadDump() {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    std::unique_ptr<ThreadDumpContents> overdue;
    {
        util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
        // A clock set through setThreadDumpClock replaces the wall clock for the timeout.
        const int64_t now = threadDumpClock_ ? threadDumpClock_() : apr_time_now();
        ThreadDumpData& data = *threadDumpData_;
        if (data.pending) {
            // A dump exactly as old as the timeout already counts as overdue.
            if (now - data.requestedMicros < THREAD_DUMP_TIMEOUT_MICROS) {
                profiler_.logAt(util::Log::WARNING,
                                ".NET thread dump cannot start while previous thread dump is still pending");
                return;
            }
            profiler_.logAt(util::Log::WARNING,
                            ".NET thread dump timed out: %d of %d AppDomains reported; sending what was collected",
                            static_cast<int>(data.done.size()), static_cast<int>(data.expectedAppDomains));
            util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
            // Forced, since not all AppDomains have reported. It also empties the shared data
            // before the new dump fills it.
            overdue = takeCompletedThreadDump(true);
        }
        profiler_.logAt(util::Log::INFO, ".NET thread dump start");
        // Nothing of an earlier dump counts towards this one.
        data.collected.appDomains.clear();
        data.done.clear();
        managed::DotNetController* controller = profiler_.getDotNetController();
        // One answer is expected per registered callback; later shutdowns lower this number.
        data.expectedAppDomains = controller != nullptr ? controller->getCallbackCount() : 0;
        // Must be set before the agents are asked, because samples that arrive while no dump is
        // pending are dropped.
        data.pending = true;
        data.requestedMicros = now;
    }
    // Sent outside the mutex and before the new request, so the old dump's records go out first.
    if (overdue != nullptr) sendThreadDump(*overdue);
    // The agents answer on their own threads, which take the dump mutex.
    if (managed::DotNetController* controller = profiler_.getDotNetController()) controller->requestThreadDump();
}

// Stores one thread's sample, copying all strings and arrays so that the caller may free them
// afterwards. Samples are dropped when no dump is pending, when they have no frames, or when the
// thread already has one in the same AppDomain: the first wins.
void RuntimeEvents::addThreadDumpSample(int32_t appDomainId, int32_t threadId, const char* name, const char* group,
                                        int32_t index, int32_t state, int64_t time, int32_t frameCount,
                                        const char* const* frames, int32_t lockCount, const int64_t* lockIds,
                                        const int32_t* waiterCounts, const int64_t* const* waiterIds) {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
    util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
    ThreadDumpData& data = *threadDumpData_;
    if (!data.pending) return;
    // The lookup creates the AppDomain's entry, even if the sample is then dropped.
    std::map<int32_t, ThreadSample>& threads = data.collected.appDomains[appDomainId];
    if (frameCount <= 0 || frames == nullptr) return;
    if (threads.find(threadId) != threads.end()) return;
    if (frameCount > MAX_SAMPLE_FRAMES || lockCount > MAX_SAMPLE_LOCKS) {
        profiler_.logAt(util::Log::WARNING,
                        ".NET thread dump: thread %d has %d frames and %d locks; keeping at most %d and %d",
                        static_cast<int>(threadId), static_cast<int>(frameCount), static_cast<int>(lockCount),
                        static_cast<int>(MAX_SAMPLE_FRAMES), static_cast<int>(MAX_SAMPLE_LOCKS));
    }
    ThreadSample sample;
    sample.threadId = threadId;
    sample.name = name != nullptr ? name : "";
    sample.group = group != nullptr ? group : "";
    sample.time = time;
    sample.index = index;
    sample.state = state;
    // The managed agent names its threads by their OS thread ids.
    uint64_t runtimeThreadId = 0;
    DotNetThreadMap::ThreadEntry entry;
    // Two separate lookups, each under the map's own mutex, so the thread may vanish between them;
    // sample.start then keeps its initial value, as it does for unknown threads.
    if (threadMap_ != nullptr && threadMap_->getThreadOfOSThread(static_cast<uint32_t>(threadId), runtimeThreadId) &&
        threadMap_->getThreadEntry(runtimeThreadId, entry)) {
        util::TimeProvider* provider = profiler_.getTimeProvider();
        sample.start = threadStartValue(entry.created, apr_time_now(), provider != nullptr ? provider->getTicks() : 0);
    }
    // Positive here, since counts of zero or less have returned above; the conversion to size_t
    // relies on that.
    const int32_t frameTotal = std::min(frameCount, MAX_SAMPLE_FRAMES);
    sample.frames.reserve(static_cast<size_t>(frameTotal));
    for (int32_t f = 0; f < frameTotal; ++f) {
        // Each frame takes five slots, of which the first three are read. Frame 2 starts at slot
        // 10: class in 10, method in 11, signature in 12. Null slots become empty strings.
        const char* const* slots = frames + 5 * static_cast<size_t>(f);
        ThreadSample::Frame frame;
        frame.className = slots[0] != nullptr ? slots[0] : "";
        frame.methodName = slots[1] != nullptr ? slots[1] : "";
        frame.signature = slots[2] != nullptr ? slots[2] : "";
        sample.frames.push_back(frame);
    }
    // A null array or a negative count means no locks.
    const int32_t locks = lockIds != nullptr ? std::max(0, std::min(lockCount, MAX_SAMPLE_LOCKS)) : 0;
    for (int32_t l = 0; l < locks; ++l) {
        sample.lockIds.push_back(lockIds[l]);
        std::vector<int64_t> waiters;
        // Without counts the number of waiters is unknown, so none are read.
        const int32_t count = waiterCounts != nullptr ? std::max(0, std::min(waiterCounts[l], MAX_LOCK_WAITERS)) : 0;
        if (waiterIds != nullptr && waiterIds[l] != nullptr) waiters.assign(waiterIds[l], waiterIds[l] + count);
        // Added even when empty, because sendThreadDumpRecords uses the same index for lockIds and
        // waiterIds.
        sample.waiterIds.push_back(std::move(waiters));
    }
    threads.emplace(threadId, std::move(sample));
}

// Marks one AppDomain as finished. The call that completes the set takes the dump and sends it
// from its own thread.
void RuntimeEvents::finishThreadDump(int32_t appDomainId) {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    std::unique_ptr<ThreadDumpContents> completed;
    {
        util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
        util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
        ThreadDumpData& data = *threadDumpData_;
        if (!data.pending) return;
        // Creates an empty entry if the AppDomain delivered no samples.
        data.collected.appDomains[appDomainId];
        data.done.insert(appDomainId);
        completed = takeCompletedThreadDump(false);
    }
    if (completed != nullptr) sendThreadDump(*completed);
}

// Needs threadDumpData_ to exist and the caller to hold its mutex. Taking the contents also ends
// the pending state, so exactly one caller gets a given dump and the others get null. With 2 of 3
// reported it returns null unless force is set.
std::unique_ptr<ThreadDumpContents> RuntimeEvents::takeCompletedThreadDump(bool force) {
    ThreadDumpData& data = *threadDumpData_;
    if (!data.pending) return nullptr;
    // Both sides are signed 64-bit values; compared as size_t, an expectation below zero would
    // turn into a huge number and never be met.
    if (!force && static_cast<int64_t>(data.done.size()) < static_cast<int64_t>(data.expectedAppDomains))
        return nullptr;
    auto completed = std::make_unique<ThreadDumpContents>();
    // The swap hands over the samples without copying them and leaves the shared map empty.
    completed->appDomains.swap(data.collected.appDomains);
    data.done.clear();
    data.pending = false;
    return completed;
}

// Keeps a failed transfer from reaching the callback or export that happened to complete the dump;
// the contents are then lost apart from what was already sent.
void RuntimeEvents::sendThreadDump(const ThreadDumpContents& contents) {
    try {
        sendThreadDumpRecords(contents);
    } catch (const std::exception& e) {
        profiler_.logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", e.what());
    }
}

void RuntimeEvents::sendThreadDumpRecords(const ThreadDumpContents& contents) {
    util::TimeProvider* time = profiler_.getTimeProvider();
    agent::thread::ThreadDumpClient client(&profiler_, profiler_.getConfiguration());
    // Without a connection the dump is dropped after a warning; it is not kept for a retry.
    if (client.connect(2) != 0) {
        profiler_.logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", client.getLastError().what());
        return;
    }
    client.sendDumpStart(false, time != nullptr ? time->getTicks() : 0);
    // First pass: each thread's record is followed directly by its stack header and frames.
    for (const auto& domain : contents.appDomains) {
        for (const auto& entry : domain.second) {
            const ThreadSample& sample = entry.second;
            agent::thread::ThreadDumpClient::ThreadInfo info;
            info.number = sample.threadId;
            info.name = sample.name;
            info.groupName = sample.group;
            info.value = sample.start;
            // The factor turns milliseconds into the nanoseconds the record carries: 15 becomes
            // 15,000,000.
            info.cpuTimeNanos = sample.time * 1000000;
            info.state = threadDumpState(sample.state);
            info.secondValue = sample.index;
            client.sendThreadInfo(info);
            // Announces the number of frames that the loop below then sends, so both must use the
            // same vector.
            client.sendStackTraceHeader(sample.threadId, static_cast<int32_t>(sample.frames.size()));
            for (const ThreadSample::Frame& frame : sample.frames) {
                agent::thread::ThreadDumpClient::StackFrame record;
                record.className = frame.className;
                record.methodName = frame.methodName;
                record.signature = frame.signature;
                // The samples carry no line numbers.
                record.lineNumber = 0;
                client.sendStackFrame(record);
            }
        }
    }
    // Second pass, so that all threads have been sent before any lock refers to one as its owner.
    for (const auto& domain : contents.appDomains) {
        for (const auto& entry : domain.second) {
            const ThreadSample& sample = entry.second;
            for (size_t l = 0; l < sample.lockIds.size(); ++l) {
                agent::thread::ThreadDumpClient::MonitorInfo monitor;
                // Lock and waiter ids go through the same function, so equal ids stay equal.
                monitor.id = foldId(sample.lockIds[l]);
                monitor.className = "Lock";
                monitor.owned = true;
                // A lock is listed in the sample of the thread that holds it, so that thread is
                // the owner.
                monitor.owner = sample.threadId;
                monitor.entryCount = 0;
                monitor.value = 0;
                for (int64_t waiter : sample.waiterIds[l]) monitor.waiters.add(foldId(waiter));
                client.sendMonitorInfo(monitor);
            }
        }
    }
    client.sendDumpEnd(time != nullptr ? time->getTicks() : 0);
}

// Sends just an end record over a connection of its own and discards whatever had been collected.
// The discarding also happens when the connection fails or a std::exception is caught.
void RuntimeEvents::sendThreadDumpEnd() {
    if (threadDumpData_ == nullptr) return;
    try {
        util::TimeProvider* time = profiler_.getTimeProvider();
        agent::thread::ThreadDumpClient client(&profiler_, profiler_.getConfiguration());
        if (client.connect(2) == 0) {
            client.sendDumpEnd(time != nullptr ? time->getTicks() : 0);
        } else {
            profiler_.logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", client.getLastError().what());
        }
    } catch (const std::exception& e) {
        profiler_.logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", e.what());
    }
    // Taken only after the transfer, so the network never holds up threads waiting for the mutex.
    util::AutoLock<util::Mutex> hold(*threadDumpData_->mutex);
    // From here on late samples and finish calls are ignored until startThreadDump raises the flag
    // again.
    threadDumpData_->pending = false;
    threadDumpData_->collected.appDomains.clear();
    threadDumpData_->done.clear();
}

}  // namespace technology::dotnet::runtime
