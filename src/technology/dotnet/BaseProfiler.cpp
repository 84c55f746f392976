/*
 * Supplies a default answer for the CLR profiling callbacks, so that a profiler built on this
 * class overrides just the events it handles. QueryInterface is the way in: it gives the runtime
 * this object under the callback interfaces of versions 1 to 4 and records whether version 2 or
 * later was asked for. The callbacks of versions 1 and 2 then answer E_NOTIMPL, while those of
 * versions 3 and 4 answer the code given to the constructor. None of these defaults reads its
 * arguments, writes an out parameter or changes the object.
 */
#include "technology/dotnet/BaseProfiler.h"

#include "util/EntryGuard.h"

namespace technology::dotnet {

using namespace platform::host::clr;

// laterCallbacks decides how the version 3 and 4 callbacks answer. With S_OK, for example,
// ProfilerAttachComplete succeeds while Shutdown still returns E_NOTIMPL; with E_NOTIMPL all the
// defaults answer alike.
BaseProfiler::BaseProfiler(const GUID& clsid, HRESULT laterCallbacks)
    : clsid_(clsid), laterCallbacks_(laterCallbacks) {}

BaseProfiler::~BaseProfiler() = default;

// Follows the COM rules: a null out pointer gives E_POINTER, an unknown interface gives
// E_NOINTERFACE with the out pointer set to null, and a success adds one reference that the caller
// has to release. An exception becomes E_FAIL.
HRESULT BaseProfiler::QueryInterface(REFGUID riid, void** ppvObject) {
    return util::guardEntry<HRESULT>(
        {"BaseProfiler::QueryInterface", "src\\technology\\dotnet\\BaseProfiler", __LINE__}, util::noLog, E_FAIL,
        [&]() -> HRESULT {
            if (ppvObject == nullptr) return E_POINTER;
            // One pointer serves all the versions because each callback interface extends the one
            // before it, so the version 4 table begins with the older methods. It also keeps the
            // IUnknown pointer the same on every request, as COM identity demands.
            if (riid == IID_IUnknown || riid == IID_ICorProfilerCallback) {
                *ppvObject = static_cast<ICorProfilerCallback4*>(this);
            } else if (riid == IID_ICorProfilerCallback2 || riid == IID_ICorProfilerCallback3 ||
                       riid == IID_ICorProfilerCallback4) {
                *ppvObject = static_cast<ICorProfilerCallback4*>(this);
                // Set by a request for version 2, 3 or 4, and not by one for IUnknown or version
                // 1. Nothing in QueryInterface clears it, so a later version 1 request leaves it
                // true.
                version2Requested_ = true;
            } else {
                *ppvObject = nullptr;
                // Newer interfaces such as ICorProfilerCallback5 also end here. Accepting one
                // would mean implementing its methods first, since the runtime would call past the
                // end of the version 4 table.
                return E_NOINTERFACE;
            }
            // Reached only on success, so a refused request leaves the reference count unchanged.
            AddRef();
            return S_OK;
        });
}

// A failure code here makes the runtime give up on the profiler, so a working one has to override
// this. The override is also where it obtains its ICorProfilerInfo and chooses its events, as
// nothing here keeps the pointer. Unlike QueryInterface, these defaults need no entry guard
// because they only return a code; an override that can throw needs one of its own.
HRESULT BaseProfiler::Initialize(IUnknown* /*pICorProfilerInfoUnk*/) { return E_NOTIMPL; }
// Nothing to let go of here, because Initialize above takes no reference; an override that keeps
// the info interface has to release it itself.
HRESULT BaseProfiler::Shutdown() { return E_NOTIMPL; }
HRESULT BaseProfiler::AppDomainCreationStarted(AppDomainID /*appDomainId*/) { return E_NOTIMPL; }
// In the Finished callbacks hrStatus carries the outcome, so an override has to check it before
// treating the load or shutdown as done.
HRESULT BaseProfiler::AppDomainCreationFinished(AppDomainID /*appDomainId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AppDomainShutdownStarted(AppDomainID /*appDomainId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AppDomainShutdownFinished(AppDomainID /*appDomainId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AssemblyLoadStarted(AssemblyID /*assemblyId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AssemblyLoadFinished(AssemblyID /*assemblyId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AssemblyUnloadStarted(AssemblyID /*assemblyId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::AssemblyUnloadFinished(AssemblyID /*assemblyId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ModuleLoadStarted(ModuleID /*moduleId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ModuleLoadFinished(ModuleID /*moduleId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ModuleUnloadStarted(ModuleID /*moduleId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ModuleUnloadFinished(ModuleID /*moduleId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ModuleAttachedToAssembly(ModuleID /*moduleId*/, AssemblyID /*assemblyId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ClassLoadStarted(ClassID /*classId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ClassLoadFinished(ClassID /*classId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ClassUnloadStarted(ClassID /*classId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ClassUnloadFinished(ClassID /*classId*/, HRESULT /*hrStatus*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::FunctionUnloadStarted(FunctionID /*functionId*/) { return E_NOTIMPL; }
// An override that replaces a method's IL does it here, before the method is compiled; by
// JITCompilationFinished the native code exists.
HRESULT BaseProfiler::JITCompilationStarted(FunctionID /*functionId*/, BOOL /*fIsSafeToBlock*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::JITCompilationFinished(FunctionID /*functionId*/, HRESULT /*hrStatus*/, BOOL /*fIsSafeToBlock*/) {
    return E_NOTIMPL;
}
// The out flag is left unwritten, so this default makes no choice about precompiled code. An
// override that wants the method compiled afresh has to write FALSE and return S_OK.
HRESULT BaseProfiler::JITCachedFunctionSearchStarted(FunctionID /*functionId*/, BOOL* /*pbUseCachedFunction*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::JITCachedFunctionSearchFinished(FunctionID /*functionId*/, COR_PRF_JIT_CACHE /*result*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::JITFunctionPitched(FunctionID /*functionId*/) { return E_NOTIMPL; }
// As with the cached-function search, the flag is not written. An override that must see each call
// of the callee has to set it to FALSE and succeed, since an inlined method has no call of its
// own.
HRESULT BaseProfiler::JITInlining(FunctionID /*callerId*/, FunctionID /*calleeId*/, BOOL* /*pfShouldInline*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::ThreadCreated(ThreadID /*threadId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ThreadDestroyed(ThreadID /*threadId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ThreadAssignedToOSThread(ThreadID /*managedThreadId*/, uint32_t /*osThreadId*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::RemotingClientInvocationStarted() { return E_NOTIMPL; }
// The cookie is what ties a message to its reply; the Started and Finished callbacks around it
// have no arguments to match by.
HRESULT BaseProfiler::RemotingClientSendingMessage(GUID* /*pCookie*/, BOOL /*fIsAsync*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingClientReceivingReply(GUID* /*pCookie*/, BOOL /*fIsAsync*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingClientInvocationFinished() { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingServerReceivingMessage(GUID* /*pCookie*/, BOOL /*fIsAsync*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingServerInvocationStarted() { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingServerInvocationReturned() { return E_NOTIMPL; }
HRESULT BaseProfiler::RemotingServerSendingReply(GUID* /*pCookie*/, BOOL /*fIsAsync*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::UnmanagedToManagedTransition(FunctionID /*functionId*/, COR_PRF_TRANSITION_REASON /*reason*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::ManagedToUnmanagedTransition(FunctionID /*functionId*/, COR_PRF_TRANSITION_REASON /*reason*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::RuntimeSuspendStarted(COR_PRF_SUSPEND_REASON /*suspendReason*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeSuspendFinished() { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeSuspendAborted() { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeResumeStarted() { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeResumeFinished() { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeThreadSuspended(ThreadID /*threadId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::RuntimeThreadResumed(ThreadID /*threadId*/) { return E_NOTIMPL; }
// The three arrays run in parallel, one entry per moved range. With old start 0x1000, new start
// 0x800 and length 0x200, an object at 0x1040 is now at 0x840. An override that keeps object ids
// has to apply this to each of them.
HRESULT BaseProfiler::MovedReferences(ULONG /*cMovedObjectIDRanges*/, ObjectID /*oldObjectIDRangeStart*/[],
                                      ObjectID /*newObjectIDRangeStart*/[], ULONG /*cObjectIDRangeLength*/[]) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::ObjectAllocated(ObjectID /*objectId*/, ClassID /*classId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ObjectsAllocatedByClass(ULONG /*cClassCount*/, ClassID /*classIds*/[], ULONG /*cObjects*/[]) {
    return E_NOTIMPL;
}
// A failure code makes the runtime stop these calls until the next garbage collection, so an
// override that wants the whole object graph has to return S_OK each time.
HRESULT BaseProfiler::ObjectReferences(ObjectID /*objectId*/, ClassID /*classId*/, ULONG /*cObjectRefs*/,
                                       ObjectID /*objectRefIds*/[]) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::RootReferences(ULONG /*cRootRefs*/, ObjectID /*rootRefIds*/[]) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionThrown(ObjectID /*thrownObjectId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionSearchFunctionEnter(FunctionID /*functionId*/) { return E_NOTIMPL; }
// The Leave callbacks carry no function id, so an override has to remember the id from the
// matching Enter, separately for each thread.
HRESULT BaseProfiler::ExceptionSearchFunctionLeave() { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionSearchFilterEnter(FunctionID /*functionId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionSearchFilterLeave() { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionSearchCatcherFound(FunctionID /*functionId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionOSHandlerEnter(UINT_PTR /*unused*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionOSHandlerLeave(UINT_PTR /*unused*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionUnwindFunctionEnter(FunctionID /*functionId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionUnwindFunctionLeave() { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionUnwindFinallyEnter(FunctionID /*functionId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionUnwindFinallyLeave() { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionCatcherEnter(FunctionID /*functionId*/, ObjectID /*objectId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionCatcherLeave() { return E_NOTIMPL; }
HRESULT BaseProfiler::COMClassicVTableCreated(ClassID /*wrappedClassId*/, REFGUID /*implementedIID*/, void* /*pVTable*/,
                                              ULONG /*cSlots*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::COMClassicVTableDestroyed(ClassID /*wrappedClassId*/, REFGUID /*implementedIID*/,
                                                void* /*pVTable*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::ExceptionCLRCatcherFound() { return E_NOTIMPL; }
HRESULT BaseProfiler::ExceptionCLRCatcherExecute() { return E_NOTIMPL; }

// The name comes with a character count, which an override should go by instead of looking for a
// terminator.
HRESULT BaseProfiler::ThreadNameChanged(ThreadID /*threadId*/, ULONG /*cchName*/, WCHAR /*name*/[]) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::GarbageCollectionStarted(int32_t /*cGenerations*/, BOOL /*generationCollected*/[],
                                               COR_PRF_GC_REASON /*reason*/) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::SurvivingReferences(ULONG /*cSurvivingObjectIDRanges*/, ObjectID /*objectIDRangeStart*/[],
                                          ULONG /*cObjectIDRangeLength*/[]) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::GarbageCollectionFinished() { return E_NOTIMPL; }
HRESULT BaseProfiler::FinalizeableObjectQueued(uint32_t /*finalizerFlags*/, ObjectID /*objectID*/) { return E_NOTIMPL; }
// Extends RootReferences with the kind, flags and id of each root, in arrays parallel to
// rootRefIds. Both are defaults here, so overriding one leaves the other at E_NOTIMPL.
HRESULT BaseProfiler::RootReferences2(ULONG /*cRootRefs*/, ObjectID /*rootRefIds*/[],
                                      COR_PRF_GC_ROOT_KIND /*rootKinds*/[], COR_PRF_GC_ROOT_FLAGS /*rootFlags*/[],
                                      UINT_PTR /*rootIds*/[]) {
    return E_NOTIMPL;
}
HRESULT BaseProfiler::HandleCreated(GCHandleID /*handleId*/, ObjectID /*initialObjectId*/) { return E_NOTIMPL; }
HRESULT BaseProfiler::HandleDestroyed(GCHandleID /*handleId*/) { return E_NOTIMPL; }

// The first of the version 3 callbacks, and the point where the answer changes to laterCallbacks_.
// This is the counterpart of Initialize for a profiler attached to a running process; the default
// does not forward to Initialize, so an override has to do its own setup.
HRESULT BaseProfiler::InitializeForAttach(IUnknown* /*pCorProfilerInfoUnk*/, void* /*pvClientData*/,
                                          ULONG /*cbClientData*/) {
    return laterCallbacks_;
}
HRESULT BaseProfiler::ProfilerAttachComplete() { return laterCallbacks_; }
HRESULT BaseProfiler::ProfilerDetachSucceeded() { return laterCallbacks_; }

// The version 4 callbacks start here and share the constructor's code, so a change of that code
// affects these and the attach callbacks together.
HRESULT BaseProfiler::ReJITCompilationStarted(FunctionID /*functionId*/, ReJITID /*rejitId*/, BOOL /*fIsSafeToBlock*/) {
    return laterCallbacks_;
}
// The function control is not touched, so even when laterCallbacks_ is a success code no
// replacement IL is supplied.
HRESULT BaseProfiler::GetReJITParameters(ModuleID /*moduleId*/, mdMethodDef /*methodId*/,
                                         ICorProfilerFunctionControl* /*pFunctionControl*/) {
    return laterCallbacks_;
}
HRESULT BaseProfiler::ReJITCompilationFinished(FunctionID /*functionId*/, ReJITID /*rejitId*/, HRESULT /*hrStatus*/,
                                               BOOL /*fIsSafeToBlock*/) {
    return laterCallbacks_;
}
// An override has to look at hrStatus for the reason; the value returned here is the profiler's
// own answer and not that error.
HRESULT BaseProfiler::ReJITError(ModuleID /*moduleId*/, mdMethodDef /*methodId*/, FunctionID /*functionId*/,
                                 HRESULT /*hrStatus*/) {
    return laterCallbacks_;
}
// Differs from MovedReferences in its size_t lengths: a range of 5 GiB is 5368709120 bytes, more
// than the 4294967295 a 32-bit ULONG can hold. The default does not forward to the older method.
HRESULT BaseProfiler::MovedReferences2(ULONG /*cMovedObjectIDRanges*/, ObjectID /*oldObjectIDRangeStart*/[],
                                       ObjectID /*newObjectIDRangeStart*/[], size_t /*cObjectIDRangeLength*/[]) {
    return laterCallbacks_;
}
// Has the same wider lengths in place of SurvivingReferences' ULONG ones, and likewise answers on
// its own without calling it.
HRESULT BaseProfiler::SurvivingReferences2(ULONG /*cSurvivingObjectIDRanges*/, ObjectID /*objectIDRangeStart*/[],
                                           size_t /*cObjectIDRangeLength*/[]) {
    return laterCallbacks_;
}
}  // namespace technology::dotnet
