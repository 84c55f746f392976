// The profiler's runtime callbacks besides module loads: AppDomains, threads, exceptions,
// suspensions and collection references, the heap-dump preparation and the managed thread dump.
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
#include "technology/dotnet/DotNetController.h"
#include "technology/dotnet/DotNetHeap.h"
#include "technology/dotnet/DotNetThread.h"
#include "technology/dotnet/DotNetThreadMap.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ThreadDumpData.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"
#include "util/Utf8.h"

namespace technology::dotnet {

using namespace platform::host::clr;

namespace {

// Serves as the file name in the "Caught exception at" log lines; the handlers pair it with
// __LINE__, so the path logged is this fixed text and not the build machine's __FILE__.
constexpr const char* RUNTIME_SOURCE = "src\\technology\\dotnet\\ProfilerRuntime.cpp";
// Counts UTF-16 units including the terminator: readAppDomainName overwrites the last unit with
// zero, so at most 254 units of a name survive.
constexpr ULONG APPDOMAIN_NAME_UNITS = 255;
// Buffer size for method and type names in the stack lines of logStackFrame, again with the last
// unit kept for the terminator.
constexpr ULONG FRAME_NAME_UNITS = 255;
// Most frames and locks one sample may hold; more are cut with a warning.
constexpr int32_t MAX_SAMPLE_FRAMES = 65536;
constexpr int32_t MAX_SAMPLE_LOCKS = 65536;
// Limits the waiters of each single lock, not of the whole sample; unlike the two limits above, a
// longer list is cut without a log line.
constexpr int32_t MAX_LOCK_WAITERS = 65536;

// Takes the text up to the first zero unit, because the source is handed over as a C string with
// length -1. The callers pass fixed-size buffers filled with zeros, and the unused tail is dropped
// here.
util::String utf8Of(const std::u16string& units) { return util::String(util::utf16ToUtf8(units.c_str(), -1).c_str()); }

// The type name of a type-definition token, or false.
bool typeNameOf(IMetaDataImport* import, mdToken type, ULONG units, util::String& name) {
    // The units argument must be at least 1, since the last element is written below and back() on
    // an empty string is undefined.
    std::u16string text(units, u'\0');
    ULONG length = 0;
    // Only S_OK counts. Another success code, such as the one metadata calls use for a truncated
    // name, is also treated as a failure, and name is then left as the caller set it.
    if (import->GetTypeDefProps(type, &text[0], units, &length, nullptr, nullptr) != S_OK) return false;
    text.back() = u'\0';
    name = utf8Of(text);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction of the thread structures

void Profiler::createThreadStructures() {
    // Each structure is built only if it is still null, so a repeated call keeps the existing
    // objects and the data in them. The callbacks below test these pointers and do nothing for a
    // structure that has not been created.
    if (dotNetThread_ == nullptr) {
        dotNetThread_ = std::make_unique<DotNetThread>(this);
        // setThread gets a plain pointer while dotNetThread_ keeps ownership, so the object must
        // not be replaced here without calling setThread again.
        setThread(dotNetThread_.get());
    }
    if (threadMap_ == nullptr) threadMap_ = std::make_unique<DotNetThreadMap>(getPool());
    if (suspensionContexts_ == nullptr) {
        suspensionContexts_ = std::make_unique<RuntimeSuspensionContextProvider>(getPool(), "Profiler_mRTSuspensionCtx");
    }
    if (threadDumpData_ == nullptr) threadDumpData_ = std::make_unique<ThreadDumpData>(getPool());
}

// ---------------------------------------------------------------------------------------------
// AppDomains and assemblies

util::String Profiler::counterNameOf(const util::String& name) {
    std::string counter(name.c_str(), std::min<size_t>(static_cast<size_t>(name.length()), 254));
    for (char& c : counter) {
        if (c == '#' || c == '/' || c == '\\') c = '_';
        if (c == '(') c = '[';
        if (c == ')') c = ']';
    }
    // The prefix is compared after the replacement, so it matches names that began with
    // /LM/W3SVC/. For those, everything from the first dash on is dropped:
    // "/LM/W3SVC/1/ROOT-1-129" becomes "_LM_W3SVC_1_ROOT-1-129" and then "_LM_W3SVC_1_ROOT". Names
    // without the prefix keep their dashes.
    if (counter.compare(0, 10, "_LM_W3SVC_") == 0) {
        const size_t dash = counter.find('-');
        if (dash != std::string::npos) counter.resize(dash);
    }
    return util::String(counter.c_str());
}

// On success fills name and leaves error alone; on failure fills error and leaves name alone. A
// missing corProfilerInfo_ goes the same way as a refused call: it is reported as E_FAIL, so the
// text reads "the runtime answered 0x80004005".
bool Profiler::readAppDomainName(AppDomainID appDomainId, util::String& name, util::String& error) {
    std::u16string text(APPDOMAIN_NAME_UNITS, u'\0');
    ULONG length = 0;
    uint32_t process = 0;
    const HRESULT result = corProfilerInfo_ != nullptr
                               ? corProfilerInfo_->GetAppDomainInfo(appDomainId, APPDOMAIN_NAME_UNITS, &length,
                                                                    &text[0], &process)
                               : E_FAIL;
    if (result != S_OK) {
        error.format("the runtime answered 0x%08X", static_cast<unsigned>(result));
        return false;
    }
    // Forces a terminator even if the runtime filled the whole buffer; a shorter name already ends
    // at one of the zeros the buffer started with.
    text.back() = u'\0';
    name = utf8Of(text);
    return true;
}

HRESULT Profiler::AppDomainCreationStarted(AppDomainID /*appDomainId*/) {
    if (isDebug()) logAt(util::Log::DEBUG, "Profiler::AppDomainCreationStarted - enter");
    return S_OK;
}

// Adds the new domain to appDomains_, the list getAppDomains hands out. The name is asked for here
// and not in AppDomainCreationStarted, because the runtime has no complete information on a domain
// before its creation has finished. The creation status is ignored; a domain whose name cannot be
// read is logged and left out of the list.
HRESULT Profiler::AppDomainCreationFinished(AppDomainID appDomainId, HRESULT /*hrStatus*/) {
    try {
        const bool debug = isDebug();
        if (debug) logAt(util::Log::DEBUG, "Profiler::AppDomainCreationFinished - enter");
        util::String name;
        util::String error;
        if (!readAppDomainName(appDomainId, name, error)) {
            logAt(util::Log::WARNING, "Profiler::AppDomainCreationFinished : Cannot obtain info for appDomainID: 0x%08X - %s",
                  static_cast<unsigned>(appDomainId), error.c_str());
            return S_OK;
        }
        const util::String counter = counterNameOf(name);
        if (appDomainsMutex_ != nullptr) {
            // Held just for the insertion; the runtime call and the name conversion are done
            // before it, so other users of the list are not kept waiting for them.
            util::AutoLock<util::Mutex> hold(*appDomainsMutex_);
            appDomains_.emplace_back(static_cast<uint64_t>(appDomainId), name.c_str(), counter.c_str());
        }
        if (debug) {
            logAt(util::Log::DEBUG, "AppDomainCreationFinished: AppDomain Id 0x%08X : %s (%s)",
                  static_cast<unsigned>(appDomainId), name.c_str(), counter.c_str());
        }
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

HRESULT Profiler::AppDomainShutdownStarted(AppDomainID appDomainId) {
    // This callback only writes debug lines and changes no state, so the name lookup is skipped
    // when debugging is off. The removal itself happens in AppDomainShutdownFinished.
    if (!isDebug()) return S_OK;
    try {
        logAt(util::Log::DEBUG, "Profiler::AppDomainShutdownStarted - enter");
        util::String name;
        util::String error;
        if (!readAppDomainName(appDomainId, name, error)) {
            logAt(util::Log::WARNING, "Profiler::AppDomainShutdownStarted : Cannot obtain info for appDomainID: 0x%08X - %s",
                  static_cast<unsigned>(appDomainId), error.c_str());
        } else {
            logAt(util::Log::DEBUG, "AppDomainShutdownStarted: AppDomain Id 0x%08X : %s",
                  static_cast<unsigned>(appDomainId), name.c_str());
        }
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

// Takes the domain out of the pending thread dump, the domain list and the sampling table. Its
// departure may be what completes a dump, so this is one of the places that can end up sending
// one.
HRESULT Profiler::AppDomainShutdownFinished(AppDomainID appDomainId, HRESULT /*hrStatus*/) {
    try {
        if (isDebug()) logAt(util::Log::DEBUG, "Profiler::AppDomainShutdownFinished - enter");
        std::unique_ptr<ThreadDumpContents> completed;
        if (threadDumpData_ != nullptr && appDomainsMutex_ != nullptr) {
            // Lock order: wherever both mutexes are held, the dump mutex is taken first and the
            // AppDomain mutex second. startThreadDump, addThreadDumpSample and finishThreadDump do
            // the same; reversing it in one place could deadlock.
            util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
            util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
            // A dump never waits for an AppDomain that has gone; one that has reported stays counted.
            ThreadDumpData& data = *threadDumpData_;
            // With 3 domains expected and 2 reported, the loss of the third lowers the expectation
            // to 2 and the dump is complete. If one of the 2 reporters goes instead, the count
            // stays at 3 and the dump still waits for the third. With no dump pending the
            // decrement has no effect, as startThreadDump sets the number afresh.
            if (data.done.count(static_cast<int32_t>(appDomainId)) == 0) --data.expectedAppDomains;
            completed = takeCompletedThreadDump(false);
            for (auto it = appDomains_.begin(); it != appDomains_.end(); ++it) {
                if (it->getId() == static_cast<uint64_t>(appDomainId)) {
                    appDomains_.erase(it);
                    break;
                }
            }
        }
        // Sent after both locks are released, because sending opens a connection and could
        // otherwise block each callback that needs one of these mutexes.
        if (completed != nullptr) sendThreadDump(*completed);
        removeAppDomainSampling(static_cast<uint64_t>(appDomainId));
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

// Returns a copy made under the lock, so a caller can walk it while domains come and go; the copy
// may be out of date as soon as it is returned.
std::vector<AppDomainInfo> Profiler::getAppDomains() {
    if (appDomainsMutex_ == nullptr) return {};
    util::AutoLock<util::Mutex> hold(*appDomainsMutex_);
    return appDomains_;
}

void Profiler::removeAppDomainSampling(uint64_t appDomainId) {
    if (appDomainSamplingMutex_ == nullptr) return;
    util::AutoLock<util::Mutex> hold(*appDomainSamplingMutex_);
    appDomainSampling_.erase(appDomainId);
}

HRESULT Profiler::AssemblyLoadStarted(AssemblyID assemblyId) {
    if (isDebug()) {
        logAt(util::Log::DEBUG, "Profiler::AssemblyLoadStarted - AssemblyID: 0x%" PRIxPTR,
              static_cast<uintptr_t>(assemblyId));
    }
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// Threads

HRESULT Profiler::ThreadCreated(ThreadID threadId) {
    // The four thread callbacks only pass their event on to the thread map and report S_OK even
    // when there is no map.
    if (DotNetThreadMap* map = threadMap_.get()) map->threadCreated(threadId);
    return S_OK;
}

HRESULT Profiler::ThreadDestroyed(ThreadID threadId) {
    if (DotNetThreadMap* map = threadMap_.get()) map->threadDestroyed(threadId);
    return S_OK;
}

HRESULT Profiler::ThreadAssignedToOSThread(ThreadID managedThreadId, uint32_t osThreadId) {
    // Supplies the link from OS thread to managed thread that addThreadDumpSample later looks up,
    // since samples carry OS thread ids.
    if (DotNetThreadMap* map = threadMap_.get()) map->threadAssignedToOSThread(managedThreadId, osThreadId);
    return S_OK;
}

HRESULT Profiler::ThreadNameChanged(ThreadID threadId, ULONG cchName, WCHAR name[]) {
    if (DotNetThreadMap* map = threadMap_.get()) map->threadNameChanged(threadId, cchName, name);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Exceptions

HRESULT Profiler::ExceptionThrown(ObjectID thrownObjectId) {
    try {
        // Logging is the sole purpose of this callback. Whatever goes wrong in it is caught here,
        // because a C++ exception must not leave a callback into the runtime.
        logThrownException(thrownObjectId);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    } catch (...) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, "unknown exception");
    }
    return S_OK;
}

// Goes from the object to its class, from the class to its module and type token, and from the
// module's metadata to the type name. A failed lookup of the class, its module or the metadata
// ends the method with a warning; a failure to read the name alone still logs the exception line,
// with an empty name, and the stack.
void Profiler::logThrownException(ObjectID thrownObjectId) {
    if (corProfilerInfo_ == nullptr) return;
    ClassID classId = 0;
    HRESULT result = corProfilerInfo_->GetClassFromObject(thrownObjectId, &classId);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassIDInfo returns %d", static_cast<int>(result));
        return;
    }
    ModuleID moduleId = 0;
    mdToken type = 0;
    result = corProfilerInfo_->GetClassIDInfo(classId, &moduleId, &type);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "mpICorProfilerInfo->GetClassIDInfo returns %d", static_cast<int>(result));
        return;
    }
    if (moduleId == 0) {
        logAt(util::Log::SEVERE, "Got Module-ID %08" PRIXPTR "; typeDefToken %08X - for objectID %08" PRIXPTR
                                 " and classID %08" PRIXPTR,
              static_cast<uintptr_t>(moduleId), static_cast<unsigned>(type), static_cast<uintptr_t>(thrownObjectId),
              static_cast<uintptr_t>(classId));
    }
    AutoCom<IMetaDataImport> import;
    if (!import.open(corProfilerInfo_, moduleId, ofRead, IID_IMetaDataImport)) {
        logAt(util::Log::WARNING, "Interface MetaDataImport for current module could not be retrieved: %08" PRIXPTR,
              static_cast<uintptr_t>(moduleId));
        return;
    }
    // The low 24 bits of a metadata token are the row number and the high byte is the table. A
    // token such as 0x02000000 has row 0, which means no type, so there is nothing to look up.
    if ((type & 0xFFFFFF) == 0) return;
    util::String name;
    std::u16string text(TYPE_NAME_UNITS, u'\0');
    ULONG length = 0;
    result = import->GetTypeDefProps(type, &text[0], TYPE_NAME_UNITS, &length, nullptr, nullptr);
    if (result != S_OK) {
        logAt(util::Log::WARNING, "pModuleImport->GetTypeDefProps returns %d", static_cast<int>(result));
    } else {
        text.back() = u'\0';
        name = utf8Of(text);
    }
    import.reset();
    if (name.length() > 512) name = name.substring(0, 512);
    logAt(util::Log::DEBUG, "Exception Thrown: %s", name.c_str());
    // The stack is walked only when version 2 of the profiling interface was requested, since
    // DoStackSnapshot belongs to ICorProfilerInfo2.
    if (!isVersion2Requested()) return;
    void* object = nullptr;
    if (corProfilerInfo_->QueryInterface(IID_ICorProfilerInfo2, &object) == S_OK && object != nullptr) {
        AutoCom<ICorProfilerInfo2> info2(static_cast<ICorProfilerInfo2*>(object));
        // Thread id 0 stands for the current thread, which is the one throwing. The call is
        // synchronous: logStackFrame runs once for each reported frame before it returns, with
        // this passed through as clientData.
        info2->DoStackSnapshot(0, &Profiler::logStackFrame, COR_PRF_SNAPSHOT_DEFAULT, this, nullptr, 0);
    }
}

// Static because the runtime takes a plain function pointer; the profiler comes back through
// clientData. S_OK is returned on all paths, since another result would end the stack walk and
// lose the remaining frames.
HRESULT Profiler::logStackFrame(FunctionID funcId, UINT_PTR /*ip*/, UINT_PTR /*frameInfo*/, ULONG /*contextSize*/,
                                uint8_t /*context*/[], void* clientData) {
    auto* self = static_cast<Profiler*>(clientData);
    if (self == nullptr) return S_OK;
    try {
        // Function id 0 marks a run of unmanaged frames. It has no metadata, so it gets a fixed
        // line and no token lookup.
        if (funcId == 0) {
            self->logAt(util::Log::DEBUG, "    <native>");
            return S_OK;
        }
        IUnknown* object = nullptr;
        mdToken method = 0;
        const HRESULT result =
            self->corProfilerInfo_->GetTokenAndMetaDataFromFunction(funcId, IID_IMetaDataImport, &object, &method);
        if (result != S_OK || object == nullptr) {
            self->logAt(util::Log::WARNING, "mpICorProfilerInfo->GetTokenAndMetaDataFromFunction returns %d",
                        static_cast<int>(result));
            return S_OK;
        }
        AutoCom<IMetaDataImport> import(static_cast<IMetaDataImport*>(object));
        std::u16string text(FRAME_NAME_UNITS, u'\0');
        ULONG length = 0;
        mdToken type = 0;
        util::String methodName;
        util::String typeName;
        // GetMethodProps delivers the method name and the token of the declaring type together;
        // that token then leads to the type name. If the first call fails, both names stay empty
        // and the line reads "::".
        if (import->GetMethodProps(method, &type, &text[0], FRAME_NAME_UNITS, &length, nullptr, nullptr, nullptr,
                                   nullptr, nullptr) == S_OK) {
            text.back() = u'\0';
            methodName = utf8Of(text);
            typeNameOf(import.get(), type, FRAME_NAME_UNITS, typeName);
        }
        if (methodName.length() > 255) methodName = methodName.substring(0, 255);
        if (typeName.length() > 255) typeName = typeName.substring(0, 255);
        self->logAt(util::Log::DEBUG, "    %s::%s", typeName.c_str(), methodName.c_str());
    } catch (...) {
        // The walk goes on; only this frame's line is lost.
    }
    return S_OK;
}

HRESULT Profiler::ExceptionSearchFunctionEnter(FunctionID /*functionId*/) { return S_OK; }

// ---------------------------------------------------------------------------------------------
// Collection references: only a heap dump in progress takes them.

namespace {

// True only while a simple or extended dump is running. A null heap is allowed and gives false, so
// callers can pass the result of getHeapDump unchecked and use the heap once this has answered
// true.
bool isCollectionDump(const DotNetHeap* heap) {
    if (heap == nullptr || !heap->isRunning()) return false;
    const int32_t type = heap->getDumpType();
    return type == DotNetHeap::TYPE_SIMPLE || type == DotNetHeap::TYPE_EXTENDED;
}

// Root references are of use to extended dumps only, so a simple dump is refused here although
// isCollectionDump accepts it.
bool isExtendedDump(const DotNetHeap* heap) {
    return heap != nullptr && heap->isRunning() && heap->getDumpType() == DotNetHeap::TYPE_EXTENDED;
}

}  // namespace

HRESULT Profiler::ObjectReferences(ObjectID objectId, ClassID classId, ULONG cObjectRefs, ObjectID objectRefIds[]) {
    try {
        // The local shared_ptr keeps the dump alive for the whole callback, even if
        // releaseHeapDump or setHeapDump drops the member meanwhile on another thread.
        const std::shared_ptr<DotNetHeap> heap = getHeapDump();
        // An error result makes the runtime stop reporting object references until the next
        // collection, which spares the cost of a callback per object when no dump wants them.
        if (!isCollectionDump(heap.get())) return E_ABORT;
        heap->sendObjectReferences(objectId, classId, cObjectRefs, objectRefIds);
        return S_OK;
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return E_ABORT;
}

HRESULT Profiler::RootReferences(ULONG cRootRefs, ObjectID rootRefIds[]) {
    try {
        const std::shared_ptr<DotNetHeap> heap = getHeapDump();
        if (!isExtendedDump(heap.get())) return E_ABORT;
        // The heap answers 0 for success; any other value becomes E_ABORT, as does an exception.
        return heap->rootReferences(cRootRefs, rootRefIds) == 0 ? S_OK : E_ABORT;
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return E_ABORT;
}

HRESULT Profiler::RootReferences2(ULONG cRootRefs, ObjectID rootRefIds[], COR_PRF_GC_ROOT_KIND rootKinds[],
                                  COR_PRF_GC_ROOT_FLAGS /*rootFlags*/[], UINT_PTR /*rootIds*/[]) {
    try {
        const std::shared_ptr<DotNetHeap> heap = getHeapDump();
        if (!isExtendedDump(heap.get())) return E_ABORT;
        // Same contract as RootReferences, but the kind of each root is passed on as well; the
        // flags and root ids are not used.
        return heap->rootReferences2(cRootRefs, rootRefIds, rootKinds) == 0 ? S_OK : E_ABORT;
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return E_ABORT;
}

// ---------------------------------------------------------------------------------------------
// Runtime suspensions

HRESULT Profiler::RuntimeSuspendStarted(COR_PRF_SUSPEND_REASON suspendReason) {
    try {
        // Set first, before anything that may throw. It is cleared again when the suspension is
        // aborted or the resume has finished, so it spans the whole pause and not just the phase
        // of stopping threads.
        runtimeSuspended_.store(true, std::memory_order_release);
        util::TimeProvider* time = getTimeProvider();
        RuntimeSuspensionContext context;
        context.reason = suspendReason;
        // The start time is taken here but used only in RuntimeSuspendFinished, so the pause
        // handed to gcStarted includes the time needed to stop the threads. Without a time
        // provider -1 is stored.
        context.ticks = time != nullptr ? time->getTicks() : -1;
        if (suspensionContexts_ != nullptr) suspensionContexts_->store(context);
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

HRESULT Profiler::RuntimeSuspendFinished() {
    try {
        // Without a stored context there is neither reason nor start time, so neither gcStarted
        // nor the heap dump is notified.
        if (suspensionContexts_ == nullptr || !suspensionContexts_->has()) return S_OK;
        const RuntimeSuspensionContext context = suspensionContexts_->get();
        // Removed before the context is used: if a later step throws, the next suspension does not
        // find this one's reason and ticks.
        suspensionContexts_->remove();
        if (isDebug()) {
            const char* name = suspendReasonName(context.reason);
            if (name != nullptr) {
                logAt(util::Log::DEBUG, "Profiler::RuntimeSuspendStarted() for %s", name);
            } else {
                logAt(util::Log::DEBUG, "Profiler::RuntimeSuspendStarted() for unknown COR_PRF_SUSPEND_REASON %i",
                      static_cast<int>(context.reason));
            }
        }
        gcStarted(gcReasonOf(context.reason), context.ticks);
        // Reason 1 is the runtime's value for a suspension for garbage collection; pauses for
        // other reasons do not concern a heap dump.
        if (context.reason == 1) {
            const std::shared_ptr<DotNetHeap> heap = getHeapDump();
            // A missing dump is mapped to TYPE_NONE, so the type test in the next line also guards
            // the pointer.
            const int32_t type = heap != nullptr ? heap->getDumpType() : DotNetHeap::TYPE_NONE;
            if (type == DotNetHeap::TYPE_SIMPLE || type == DotNetHeap::TYPE_EXTENDED) heap->RuntimeSuspendStarted();
        }
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

HRESULT Profiler::RuntimeSuspendAborted() {
    try {
        // An aborted suspension has no matching resume, so the flag and the stored context are
        // both cleared here.
        runtimeSuspended_.store(false, std::memory_order_release);
        if (suspensionContexts_ != nullptr) suspensionContexts_->remove();
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    return S_OK;
}

HRESULT Profiler::RuntimeResumeFinished() {
    try {
        if (isDebug()) logAt(util::Log::DEBUG, "Profiler::RuntimeResumeFinished()");
        gcFinished();
        const std::shared_ptr<DotNetHeap> heap = getHeapDump();
        if (isCollectionDump(heap.get())) heap->RuntimeResumeFinished();
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
    // Placed after the try block so that the flag is cleared even when gcFinished or the heap dump
    // throws.
    runtimeSuspended_.store(false, std::memory_order_release);
    return S_OK;
}

HRESULT Profiler::RuntimeThreadResumed(ThreadID /*threadId*/) { return S_OK; }

// ---------------------------------------------------------------------------------------------
// Heap-dump preparation

HRESULT Profiler::setGCCallbacks() {
    if (corProfilerInfo_ == nullptr) return E_FAIL;
    // Adds the collection bits to those already in force, because SetEventMask replaces the whole
    // mask. eventMask_ follows only when the runtime has accepted the new value, so it keeps
    // matching what is really set.
    const DWORD mask = eventMask_.load() | MASK_GC;
    const HRESULT result = corProfilerInfo_->SetEventMask(mask);
    if (result == S_OK) eventMask_.store(mask);
    return result;
}

HRESULT Profiler::clearGCCallbacks() {
    if (corProfilerInfo_ == nullptr) return E_FAIL;
    // Removes all bits of MASK_GC and keeps the others. If the runtime refuses, both eventMask_
    // and gcCallbacksSwitchedOn_ stay as they were.
    const DWORD mask = eventMask_.load() & ~MASK_GC;
    const HRESULT result = corProfilerInfo_->SetEventMask(mask);
    if (result == S_OK) {
        eventMask_.store(mask);
        gcCallbacksSwitchedOn_ = false;
    }
    return result;
}

// Returns a shared owner and not a plain pointer, so the caller's dump cannot be destroyed while
// it is in use. The result is null when no dump is set.
std::shared_ptr<DotNetHeap> Profiler::getHeapDump() const {
    std::lock_guard<std::mutex> hold(heapDumpMutex_);
    return heapDumpObj_;
}

void Profiler::setHeapDump(std::shared_ptr<DotNetHeap> heap) {
    {
        // The inner scope ends the lock before the parameter is destroyed, so the destructor of a
        // previous DotNetHeap does not run under heapDumpMutex_.
        std::lock_guard<std::mutex> hold(heapDumpMutex_);
        heapDumpObj_.swap(heap);
    }
    // heap now holds the previous dump, released here.
}

void Profiler::releaseHeapDump(const DotNetHeap* heap) {
    std::shared_ptr<DotNetHeap> previous;
    std::lock_guard<std::mutex> hold(heapDumpMutex_);
    // Clears the member only if it still holds the caller's dump; one that another call has set in
    // the meantime is left in place.
    if (heapDumpObj_.get() == heap) previous.swap(heapDumpObj_);
    // previous is released after the lock (declared before it).
}

void Profiler::createExtendedMemoryDump(bool runGarbageCollection, int32_t captureStrings, int32_t /*captureValues*/) {
    try {
        // A request without a collection cannot be met: the object and root references come from
        // the callbacks of a collection. The dump is made all the same, after this warning.
        if (!runGarbageCollection) logAt(util::Log::WARNING, "Could not disable GC run for the .NET heap dump!");
        auto heap = std::make_shared<DotNetHeap>(this);
        // The heap must be published before the dump starts, because the collection callbacks find
        // it through getHeapDump and answer E_ABORT while there is none.
        setHeapDump(heap);
        heap->startExtendedDump(captureStrings);
        releaseHeapDump(heap.get());
        // The callbacks are switched off only if prepareMemoryDump switched them on; if they were
        // already active for another use, they stay on.
        if (gcCallbacksSwitchedOn_) clearGCCallbacks();
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
}

void Profiler::createSimpleMemoryDump(bool runGarbageCollection) {
    try {
        if (!runGarbageCollection) logAt(util::Log::WARNING, "Could not disable GC run for the .NET heap dump!");
        auto heap = std::make_shared<DotNetHeap>(this);
        // Same order as for the extended dump: publish, run, release, then restore the event mask.
        setHeapDump(heap);
        heap->startSimpleDump();
        releaseHeapDump(heap.get());
        if (gcCallbacksSwitchedOn_) clearGCCallbacks();
    } catch (const std::exception& e) {
        logAt(util::Log::SEVERE, "Caught exception at %s:%i - %s", RUNTIME_SOURCE, __LINE__, e.what());
    }
}

// Answers with HTTP-like codes: 200 when the callbacks are on, 450 when the runtime refuses
// because concurrent collection is enabled, 500 for any other failure. If they were on beforehand,
// gcCallbacksSwitchedOn_ is not set, so the dump will not turn them off afterwards.
int32_t Profiler::prepareMemoryDump() {
    if (hasGCCallbacks()) return 200;
    const HRESULT result = setGCCallbacks();
    if (result != S_OK) {
        logAt(util::Log::WARNING, "Failed to turn on the GC callbacks");
        return result == CORPROF_E_CONCURRENT_GC_NOT_PROFILABLE ? 450 : 500;
    }
    gcCallbacksSwitchedOn_ = true;
    return 200;
}

// ---------------------------------------------------------------------------------------------
// Thread dumps

void Profiler::setThreadDumpClock(std::function<int64_t()> clock) { threadDumpClock_ = std::move(clock); }

// Maps the state numbers of the managed samples to those used in the dump records. Several inputs
// share one output, so it cannot be reversed; unknown numbers are treated like 3 and 4 and give 2.
int32_t Profiler::threadDumpState(int32_t state) {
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

// Converts a creation time in microseconds to the tick scale of the time provider by counting back
// from now. With 10,000,000 ticks per second, a thread created 2,500,000 microseconds ago gives
// 20,000,000 + 5,000,000 ticks, so nowTicks 100,000,000 yields 75,000,000. Without a provider the
// rate is 0 and nowTicks comes back unchanged.
int64_t Profiler::threadStartValue(int64_t createdMicros, int64_t nowMicros, int64_t nowTicks) const {
    util::TimeProvider* time = getTimeProvider();
    const int64_t perSecond = time != nullptr ? static_cast<int64_t>(time->getFrequency()) : 0;
    int64_t elapsed = nowMicros - createdMicros;
    // A wall clock set back can make the creation time lie in the future; the thread then counts
    // as just started.
    if (elapsed < 0) elapsed = 0;
    // Whole seconds and the rest apart, so that neither product overflows.
    const int64_t ticks = (elapsed / 1000000) * perSecond + (elapsed % 1000000) * perSecond / 1000000;
    return nowTicks - ticks;
}

bool Profiler::isThreadDumpPending() {
    if (threadDumpData_ == nullptr) return false;
    util::AutoLock<util::Mutex> hold(*threadDumpData_->mutex);
    return threadDumpData_->pending;
}

void Profiler::createThreadDump(bool /*flag*/) { startThreadDump(); }

// Begins a new collection round. At most one dump is pending: a second request is refused until
// the first is older than THREAD_DUMP_TIMEOUT_MICROS, and then the overdue one is closed and sent
// with whatever has arrived.
void Profiler::startThreadDump() {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    std::unique_ptr<ThreadDumpContents> overdue;
    {
        util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
        // The clock can be replaced through setThreadDumpClock and must count in microseconds like
        // apr_time_now, because the result is compared with the timeout.
        const int64_t now = threadDumpClock_ ? threadDumpClock_() : apr_time_now();
        ThreadDumpData& data = *threadDumpData_;
        if (data.pending) {
            if (now - data.requestedMicros < THREAD_DUMP_TIMEOUT_MICROS) {
                logAt(util::Log::WARNING, ".NET thread dump cannot start while previous thread dump is still pending");
                return;
            }
            logAt(util::Log::WARNING,
                  ".NET thread dump timed out: %d of %d AppDomains reported; sending what was collected",
                  static_cast<int>(data.done.size()), static_cast<int>(data.expectedAppDomains));
            util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
            // Forced, so it returns the contents although some domains have not reported. It must
            // come before the clearing below, which would otherwise discard them.
            overdue = takeCompletedThreadDump(true);
        }
        logAt(util::Log::INFO, ".NET thread dump start");
        // Nothing of an earlier dump counts towards this one.
        data.collected.appDomains.clear();
        data.done.clear();
        DotNetController* controller = getDotNetController();
        // One report is expected per registered callback. All fields are set before the mutex is
        // released, and the agents are asked only afterwards, so the first answer already meets a
        // pending dump with the right count.
        data.expectedAppDomains = controller != nullptr ? controller->getCallbackCount() : 0;
        data.pending = true;
        data.requestedMicros = now;
    }
    if (overdue != nullptr) sendThreadDump(*overdue);
    // The agents answer on their own threads, which take the dump mutex.
    if (DotNetController* controller = getDotNetController()) controller->requestThreadDump();
}

// Stores one thread of one domain in the pending dump. The arrays belong to the caller and are
// copied in full, so they need to stay valid only during the call. Nothing is sent from here;
// finishThreadDump decides when the domain is done.
void Profiler::addThreadDumpSample(int32_t appDomainId, int32_t threadId, const char* name, const char* group,
                                   int32_t index, int32_t state, int64_t time, int32_t frameCount,
                                   const char* const* frames, int32_t lockCount, const int64_t* lockIds,
                                   const int32_t* waiterCounts, const int64_t* const* waiterIds) {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
    util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
    ThreadDumpData& data = *threadDumpData_;
    // Samples arriving when no dump is pending are dropped, for example after the last one has
    // been sent or ended.
    if (!data.pending) return;
    // The index operator creates the domain's entry even if this sample is rejected by one of the
    // next two tests.
    std::map<int32_t, ThreadSample>& threads = data.collected.appDomains[appDomainId];
    if (frameCount <= 0 || frames == nullptr) return;
    // The first sample of a thread wins; a repeated one for the same domain is ignored.
    if (threads.find(threadId) != threads.end()) return;
    if (frameCount > MAX_SAMPLE_FRAMES || lockCount > MAX_SAMPLE_LOCKS) {
        logAt(util::Log::WARNING, ".NET thread dump: thread %d has %d frames and %d locks; keeping at most %d and %d",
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
    // Needs two steps, OS thread to managed thread and then to its entry with the creation time.
    // If either fails, sample.start keeps its initial value and the sample is stored anyway.
    if (threadMap_ != nullptr && threadMap_->getThreadOfOSThread(static_cast<uint32_t>(threadId), runtimeThreadId) &&
        threadMap_->getThreadEntry(runtimeThreadId, entry)) {
        util::TimeProvider* provider = getTimeProvider();
        sample.start = threadStartValue(entry.created, apr_time_now(), provider != nullptr ? provider->getTicks() : 0);
    }
    const int32_t frameTotal = std::min(frameCount, MAX_SAMPLE_FRAMES);
    sample.frames.reserve(static_cast<size_t>(frameTotal));
    for (int32_t f = 0; f < frameTotal; ++f) {
        // The frames array is flat, with five slots per frame, of which the first three are read:
        // frame 2 starts at slot 10 and uses 10, 11 and 12. A null slot becomes an empty text.
        // Changing the stride requires the same change in whatever fills the array.
        const char* const* slots = frames + 5 * static_cast<size_t>(f);
        ThreadSample::Frame frame;
        frame.className = slots[0] != nullptr ? slots[0] : "";
        frame.methodName = slots[1] != nullptr ? slots[1] : "";
        frame.signature = slots[2] != nullptr ? slots[2] : "";
        sample.frames.push_back(frame);
    }
    // A null array or a negative count gives no locks; a large count is cut to the limit.
    const int32_t locks = lockIds != nullptr ? std::max(0, std::min(lockCount, MAX_SAMPLE_LOCKS)) : 0;
    for (int32_t l = 0; l < locks; ++l) {
        sample.lockIds.push_back(lockIds[l]);
        std::vector<int64_t> waiters;
        const int32_t count = waiterCounts != nullptr ? std::max(0, std::min(waiterCounts[l], MAX_LOCK_WAITERS)) : 0;
        if (waiterIds != nullptr && waiterIds[l] != nullptr) waiters.assign(waiterIds[l], waiterIds[l] + count);
        // Pushed for each lock, even with no waiters, so that lockIds and waiterIds keep the same
        // length; sendThreadDumpRecords reads both with one index.
        sample.waiterIds.push_back(std::move(waiters));
    }
    threads.emplace(threadId, std::move(sample));
}

// Called when a domain has delivered its threads. The report that brings the count up to the
// expected number takes the contents out under the locks and sends them after their release, so
// just one caller sends a given dump.
void Profiler::finishThreadDump(int32_t appDomainId) {
    if (threadDumpData_ == nullptr || appDomainsMutex_ == nullptr) return;
    std::unique_ptr<ThreadDumpContents> completed;
    {
        util::AutoLock<util::Mutex> dump(*threadDumpData_->mutex);
        util::AutoLock<util::Mutex> domains(*appDomainsMutex_);
        ThreadDumpData& data = *threadDumpData_;
        if (!data.pending) return;
        // Makes sure that a domain which delivered no samples still has an entry, though an empty
        // one.
        data.collected.appDomains[appDomainId];
        data.done.insert(appDomainId);
        completed = takeCompletedThreadDump(false);
    }
    if (completed != nullptr) sendThreadDump(*completed);
}

// The caller must hold the dump mutex. Returns null unless a dump is pending and either force is
// set or enough domains have reported. With 3 expected, 2 reports give null and the third gives
// the contents.
std::unique_ptr<ThreadDumpContents> Profiler::takeCompletedThreadDump(bool force) {
    ThreadDumpData& data = *threadDumpData_;
    if (!data.pending) return nullptr;
    if (!force && static_cast<int64_t>(data.done.size()) < static_cast<int64_t>(data.expectedAppDomains)) return nullptr;
    auto completed = std::make_unique<ThreadDumpContents>();
    // Swapping moves the samples out without copying and leaves the collection empty. Together
    // with clearing pending, it ensures that a second call returns null and cannot send the same
    // dump again.
    completed->appDomains.swap(data.collected.appDomains);
    data.done.clear();
    data.pending = false;
    return completed;
}

void Profiler::sendThreadDump(const ThreadDumpContents& contents) {
    // A failed transmission is logged and goes no further. The contents were already taken out of
    // the shared data, so the dump is lost and not retried.
    try {
        sendThreadDumpRecords(contents);
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", e.what());
    }
}

void Profiler::sendThreadDumpRecords(const ThreadDumpContents& contents) {
    util::TimeProvider* time = getTimeProvider();
    agent::thread::ThreadDumpClient client(this, getConfiguration());
    if (client.connect(2) != 0) {
        logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", client.getLastError().what());
        return;
    }
    // The order of records is start, then each thread followed directly by its stack, then the
    // locks, then the end. The start and end ticks become 0 without a time provider.
    client.sendDumpStart(false, time != nullptr ? time->getTicks() : 0);
    for (const auto& domain : contents.appDomains) {
        for (const auto& entry : domain.second) {
            const ThreadSample& sample = entry.second;
            agent::thread::ThreadDumpClient::ThreadInfo info;
            info.number = sample.threadId;
            info.name = sample.name;
            info.groupName = sample.group;
            info.value = sample.start;
            // The factor 1,000,000 turns milliseconds into nanoseconds: a sample time of 15 is
            // sent as 15,000,000.
            info.cpuTimeNanos = sample.time * 1000000;
            info.state = threadDumpState(sample.state);
            info.secondValue = sample.index;
            client.sendThreadInfo(info);
            // Announces the number of frames that follow, so it must equal the number of
            // sendStackFrame calls in the loop below.
            client.sendStackTraceHeader(sample.threadId, static_cast<int32_t>(sample.frames.size()));
            for (const ThreadSample::Frame& frame : sample.frames) {
                agent::thread::ThreadDumpClient::StackFrame record;
                record.className = frame.className;
                record.methodName = frame.methodName;
                record.signature = frame.signature;
                record.lineNumber = 0;
                client.sendStackFrame(record);
            }
        }
    }
    // A second pass over the same samples, so that all threads have been sent before a lock names
    // one of them as its owner.
    for (const auto& domain : contents.appDomains) {
        for (const auto& entry : domain.second) {
            const ThreadSample& sample = entry.second;
            for (size_t l = 0; l < sample.lockIds.size(); ++l) {
                agent::thread::ThreadDumpClient::MonitorInfo monitor;
                // Lock ids and waiter ids go through the same foldId, so equal 64-bit ids remain
                // equal in the records.
                monitor.id = foldId(sample.lockIds[l]);
                monitor.className = "Lock";
                monitor.owned = true;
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

// Sends an end record without any samples and then abandons the dump in progress. The state is
// reset even when connecting or sending fails, so a lost connection does not keep later dumps
// blocked until the timeout.
void Profiler::sendThreadDumpEnd() {
    if (threadDumpData_ == nullptr) return;
    try {
        util::TimeProvider* time = getTimeProvider();
        agent::thread::ThreadDumpClient client(this, getConfiguration());
        if (client.connect(2) == 0) {
            client.sendDumpEnd(time != nullptr ? time->getTicks() : 0);
        } else {
            logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", client.getLastError().what());
        }
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Thread::createThreadDump(): %s", e.what());
    }
    // Taken only after the transmission, so the mutex is not held during network traffic. Once
    // pending is false, late samples and reports are ignored.
    util::AutoLock<util::Mutex> hold(*threadDumpData_->mutex);
    threadDumpData_->pending = false;
    threadDumpData_->collected.appDomains.clear();
    threadDumpData_->done.clear();
}

}  // namespace technology::dotnet
