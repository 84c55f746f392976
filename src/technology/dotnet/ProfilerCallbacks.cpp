// The profiler's runtime callbacks: each runs through the entry guard with the answer the runtime
// gets when its part throws, and delegates to the part that owns the concern.
#include <cinttypes>
#include <utility>

#include "platform/host/Clr.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/modules/ModuleInstrumentation.h"
#include "technology/dotnet/runtime/DotNetThreadMap.h"
#include "technology/dotnet/runtime/RuntimeEvents.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::dotnet {

using namespace platform::host::clr;

namespace {

// A fixed text rather than a compiler-supplied path, so the site handed to the guard reads the
// same wherever the file is built.
constexpr const char* CALLBACKS_SOURCE = "src\\technology\\dotnet\\ProfilerCallbacks.cpp";

// Adds the elapsed ticks of one callback to the transformation-time statistic on every way out.
class CallbackTime {
public:
    // Without a time provider start_ stays 0 and the destructor adds nothing, so a callback may be
    // timed before a clock exists.
    explicit CallbackTime(agent::BaseAgent& agent) : agent_(agent), time_(agent.getTimeProvider()) {
        if (time_ != nullptr) start_ = time_->getTicks();
    }
    ~CallbackTime() {
        // Only the difference counts: entering at tick 1000 and leaving at 1250 adds 250.
        if (time_ != nullptr) agent_.addClassHookTime(time_->getTicks() - start_);
    }
    // A copy would be destroyed too and add the same interval a second time.
    CallbackTime(const CallbackTime&) = delete;
    CallbackTime& operator=(const CallbackTime&) = delete;

private:
    agent::BaseAgent& agent_;
    util::TimeProvider* time_;
    int64_t start_ = 0;
};

// Runs the body of the callback name (at line of this file); fallback answers the runtime when
// the body throws.
template <typename Body>
HRESULT guardCallback(const Profiler& profiler, const char* name, int line, HRESULT fallback, Body&& body) noexcept {
    // The log is passed as a callable, so the guard gets the one the profiler holds when it asks,
    // not one read before the body ran. The function is noexcept: an exception that got past the
    // guard would end the process instead of unwinding into the runtime.
    return util::guardEntry(
        {name, CALLBACKS_SOURCE, line}, [&profiler] { return profiler.getLog(); }, fallback, std::forward<Body>(body));
}

}  // namespace

HRESULT Profiler::Initialize(IUnknown* pICorProfilerInfoUnk) {
    // A throw during start-up becomes E_FAIL, and a failed Initialize makes the runtime go on
    // without this profiler.
    return guardCallback(*this, "Initialize", __LINE__, E_FAIL,
                         [&]() -> HRESULT { return initializeSteps(pICorProfilerInfoUnk); });
}

HRESULT Profiler::Shutdown() {
    // Shut-down never fails towards the runtime.
    return guardCallback(*this, "Shutdown", __LINE__, S_OK, [&]() -> HRESULT { return shutdownSteps(); });
}

// ---------------------------------------------------------------------------------------------
// Module loads and compilations

HRESULT Profiler::ModuleLoadStarted(ModuleID moduleId) {
    // Declared outside the guarded body, so the time the guard spends on an exception is counted
    // as well.
    CallbackTime timed(*this);
    return guardCallback(*this, "ModuleLoadStarted", __LINE__, E_FAIL,
                         [&]() -> HRESULT { return modules_->moduleLoadStarted(moduleId); });
}

// Nothing is dropped while the unload is still under way; ModuleUnloadFinished does the work, when
// the status is known.
HRESULT Profiler::ModuleUnloadStarted(ModuleID /*moduleId*/) { return S_OK; }

HRESULT Profiler::ModuleUnloadFinished(ModuleID moduleId, HRESULT hrStatus) {
    return guardCallback(*this, "ModuleUnloadFinished", __LINE__, S_OK,
                         [&]() -> HRESULT { return modules_->moduleUnloadFinished(moduleId, hrStatus); });
}

// The runtime gets S_OK whether or not a rewritten body was installed: a failure here must not
// keep the method from being compiled.
HRESULT Profiler::JITCompilationStarted(FunctionID functionId, BOOL /*fIsSafeToBlock*/) {
    CallbackTime timed(*this);
    return guardCallback(*this, "JITCompilationStarted", __LINE__, S_OK, [&]() -> HRESULT {
        modules_->jitCompilationStarted(functionId);
        return S_OK;
    });
}

HRESULT Profiler::JITCachedFunctionSearchStarted(FunctionID /*functionId*/, BOOL* pbUseCachedFunction) {
    // The runtime's cached code never has the rewritten bodies.
    if (pbUseCachedFunction != nullptr) *pbUseCachedFunction = 0;
    return S_OK;
}

HRESULT Profiler::JITInlining(FunctionID /*callerId*/, FunctionID calleeId, BOOL* pfShouldInline) {
    CallbackTime timed(*this);
    return guardCallback(*this, "JITInlining", __LINE__, S_OK, [&]() -> HRESULT {
        // An inlined callee is compiled as part of its caller and gets no JITCompilationStarted of
        // its own for that copy, so a rewritten body would be bypassed there. If this call throws,
        // *pfShouldInline is not written and the runtime's preset value stands.
        const bool mayInline = modules_->mayInline(calleeId);
        if (pfShouldInline != nullptr) *pfShouldInline = mayInline ? 1 : 0;
        return S_OK;
    });
}

// ---------------------------------------------------------------------------------------------
// AppDomains, assemblies, threads, exceptions and references

HRESULT Profiler::AppDomainCreationStarted(AppDomainID /*appDomainId*/) {
    return guardCallback(*this, "AppDomainCreationStarted", __LINE__, S_OK, [&]() -> HRESULT {
        if (isDebug()) logAt(util::Log::DEBUG, "Profiler::AppDomainCreationStarted - enter");
        return S_OK;
    });
}

HRESULT Profiler::AppDomainCreationFinished(AppDomainID appDomainId, HRESULT /*hrStatus*/) {
    // Only the ID is passed on, so the runtime part is called whatever status the creation ended
    // with.
    return guardCallback(*this, "AppDomainCreationFinished", __LINE__, S_OK,
                         [&]() -> HRESULT { return runtime_->appDomainCreationFinished(appDomainId); });
}

HRESULT Profiler::AppDomainShutdownStarted(AppDomainID appDomainId) {
    return guardCallback(*this, "AppDomainShutdownStarted", __LINE__, S_OK,
                         [&]() -> HRESULT { return runtime_->appDomainShutdownStarted(appDomainId); });
}

HRESULT Profiler::AppDomainShutdownFinished(AppDomainID appDomainId, HRESULT /*hrStatus*/) {
    return guardCallback(*this, "AppDomainShutdownFinished", __LINE__, S_OK,
                         [&]() -> HRESULT { return runtime_->appDomainShutdownFinished(appDomainId); });
}

HRESULT Profiler::AssemblyLoadStarted(AssemblyID assemblyId) {
    // The fallback equals the normal answer, so the runtime can't tell a failed log line from a
    // successful call.
    return guardCallback(*this, "AssemblyLoadStarted", __LINE__, E_NOTIMPL, [&]() -> HRESULT {
        if (isDebug()) {
            logAt(util::Log::DEBUG, "Profiler::AssemblyLoadStarted - AssemblyID: 0x%" PRIxPTR,
                  static_cast<uintptr_t>(assemblyId));
        }
        return E_NOTIMPL;
    });
}

HRESULT Profiler::ThreadCreated(ThreadID threadId) {
    return guardCallback(*this, "ThreadCreated", __LINE__, S_OK, [&]() -> HRESULT {
        // The map may be absent; the event is then dropped and still answered with S_OK. The other
        // thread callbacks follow the same rule and fetch the map anew for each event.
        if (runtime::DotNetThreadMap* map = getThreadMap()) map->threadCreated(threadId);
        return S_OK;
    });
}

HRESULT Profiler::ThreadDestroyed(ThreadID threadId) {
    return guardCallback(*this, "ThreadDestroyed", __LINE__, S_OK, [&]() -> HRESULT {
        if (runtime::DotNetThreadMap* map = getThreadMap()) map->threadDestroyed(threadId);
        return S_OK;
    });
}

HRESULT Profiler::ThreadAssignedToOSThread(ThreadID managedThreadId, uint32_t osThreadId) {
    return guardCallback(*this, "ThreadAssignedToOSThread", __LINE__, S_OK, [&]() -> HRESULT {
        // Both IDs are needed: the managed one is pointer-sized and chosen by the runtime, the
        // other is the operating system's 32-bit number.
        if (runtime::DotNetThreadMap* map = getThreadMap()) map->threadAssignedToOSThread(managedThreadId, osThreadId);
        return S_OK;
    });
}

HRESULT Profiler::ThreadNameChanged(ThreadID threadId, ULONG cchName, WCHAR name[]) {
    return guardCallback(*this, "ThreadNameChanged", __LINE__, S_OK, [&]() -> HRESULT {
        // The length goes along with the text because the runtime need not end the name with a
        // null.
        if (runtime::DotNetThreadMap* map = getThreadMap()) map->threadNameChanged(threadId, cchName, name);
        return S_OK;
    });
}

HRESULT Profiler::ExceptionThrown(ObjectID thrownObjectId) {
    return guardCallback(*this, "ExceptionThrown", __LINE__, S_OK, [&]() -> HRESULT {
        runtime_->exceptionThrown(thrownObjectId);
        return S_OK;
    });
}

// Exceptions are reported through ExceptionThrown; the search through the stack frames adds
// nothing to that.
HRESULT Profiler::ExceptionSearchFunctionEnter(FunctionID /*functionId*/) { return S_OK; }

HRESULT Profiler::ObjectReferences(ObjectID objectId, ClassID classId, ULONG cObjectRefs, ObjectID objectRefIds[]) {
    // A failure answer ends the delivery of object references for the current collection, so
    // E_ABORT stops a walk whose handler threw instead of continuing it with a gap.
    return guardCallback(*this, "ObjectReferences", __LINE__, E_ABORT, [&]() -> HRESULT {
        return runtime_->objectReferences(objectId, classId, cObjectRefs, objectRefIds);
    });
}

HRESULT Profiler::RootReferences(ULONG cRootRefs, ObjectID rootRefIds[]) {
    return guardCallback(*this, "RootReferences", __LINE__, E_ABORT,
                         [&]() -> HRESULT { return runtime_->rootReferences(cRootRefs, rootRefIds); });
}

HRESULT Profiler::RootReferences2(ULONG cRootRefs, ObjectID rootRefIds[], COR_PRF_GC_ROOT_KIND rootKinds[],
                                  COR_PRF_GC_ROOT_FLAGS /*rootFlags*/[], UINT_PTR /*rootIds*/[]) {
    // The arrays run in parallel: rootKinds[i] belongs to rootRefIds[i], and cRootRefs is the
    // length of both. Flags and root IDs are not used.
    return guardCallback(*this, "RootReferences2", __LINE__, E_ABORT,
                         [&]() -> HRESULT { return runtime_->rootReferences2(cRootRefs, rootRefIds, rootKinds); });
}

// ---------------------------------------------------------------------------------------------
// Runtime suspensions

HRESULT Profiler::RuntimeSuspendStarted(COR_PRF_SUSPEND_REASON suspendReason) {
    // A suspension that starts is followed by either RuntimeSuspendFinished or
    // RuntimeSuspendAborted, so the runtime part has to be told of both outcomes.
    return guardCallback(*this, "RuntimeSuspendStarted", __LINE__, S_OK, [&]() -> HRESULT {
        runtime_->runtimeSuspendStarted(suspendReason);
        return S_OK;
    });
}

HRESULT Profiler::RuntimeSuspendFinished() {
    return guardCallback(*this, "RuntimeSuspendFinished", __LINE__, S_OK, [&]() -> HRESULT {
        runtime_->runtimeSuspendFinished();
        return S_OK;
    });
}

HRESULT Profiler::RuntimeSuspendAborted() {
    return guardCallback(*this, "RuntimeSuspendAborted", __LINE__, S_OK, [&]() -> HRESULT {
        runtime_->runtimeSuspendAborted();
        return S_OK;
    });
}

HRESULT Profiler::RuntimeResumeFinished() {
    // This event closes the pause, since all threads may run again.
    return guardCallback(*this, "RuntimeResumeFinished", __LINE__, S_OK, [&]() -> HRESULT {
        runtime_->runtimeResumeFinished();
        return S_OK;
    });
}

// Resumption is followed for the runtime as a whole, not thread by thread.
HRESULT Profiler::RuntimeThreadResumed(ThreadID /*threadId*/) { return S_OK; }

}  // namespace technology::dotnet
