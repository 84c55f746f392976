// The profiler's COM part: the object the runtime holds and calls. It answers IUnknown and the
// callback interfaces of versions 1 to 4 in one object and gives every callback a default, so that
// the profiler overrides only what it handles: versions 1 and 2 answer E_NOTIMPL, versions 3
// and 4 S_OK.
//
// The runtime calls QueryInterface, AddRef and Release on its start-up thread; the reference
// count is a plain integer. The last Release deletes the object through its virtual destructor.
#pragma once

#include "platform/host/Clr.h"

namespace technology::dotnet {

using namespace platform::host::clr;

class BaseProfiler : public ICorProfilerCallback4 {
public:
    explicit BaseProfiler(const GUID& clsid);
    BaseProfiler(const BaseProfiler&) = delete;
    BaseProfiler& operator=(const BaseProfiler&) = delete;

    HRESULT QueryInterface(REFGUID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ICorProfilerCallback
    HRESULT Initialize(IUnknown* pICorProfilerInfoUnk) override;
    HRESULT Shutdown() override;
    HRESULT AppDomainCreationStarted(AppDomainID appDomainId) override;
    HRESULT AppDomainCreationFinished(AppDomainID appDomainId, HRESULT hrStatus) override;
    HRESULT AppDomainShutdownStarted(AppDomainID appDomainId) override;
    HRESULT AppDomainShutdownFinished(AppDomainID appDomainId, HRESULT hrStatus) override;
    HRESULT AssemblyLoadStarted(AssemblyID assemblyId) override;
    HRESULT AssemblyLoadFinished(AssemblyID assemblyId, HRESULT hrStatus) override;
    HRESULT AssemblyUnloadStarted(AssemblyID assemblyId) override;
    HRESULT AssemblyUnloadFinished(AssemblyID assemblyId, HRESULT hrStatus) override;
    HRESULT ModuleLoadStarted(ModuleID moduleId) override;
    HRESULT ModuleLoadFinished(ModuleID moduleId, HRESULT hrStatus) override;
    HRESULT ModuleUnloadStarted(ModuleID moduleId) override;
    HRESULT ModuleUnloadFinished(ModuleID moduleId, HRESULT hrStatus) override;
    HRESULT ModuleAttachedToAssembly(ModuleID moduleId, AssemblyID assemblyId) override;
    HRESULT ClassLoadStarted(ClassID classId) override;
    HRESULT ClassLoadFinished(ClassID classId, HRESULT hrStatus) override;
    HRESULT ClassUnloadStarted(ClassID classId) override;
    HRESULT ClassUnloadFinished(ClassID classId, HRESULT hrStatus) override;
    HRESULT FunctionUnloadStarted(FunctionID functionId) override;
    HRESULT JITCompilationStarted(FunctionID functionId, BOOL fIsSafeToBlock) override;
    HRESULT JITCompilationFinished(FunctionID functionId, HRESULT hrStatus, BOOL fIsSafeToBlock) override;
    HRESULT JITCachedFunctionSearchStarted(FunctionID functionId, BOOL* pbUseCachedFunction) override;
    HRESULT JITCachedFunctionSearchFinished(FunctionID functionId, COR_PRF_JIT_CACHE result) override;
    HRESULT JITFunctionPitched(FunctionID functionId) override;
    HRESULT JITInlining(FunctionID callerId, FunctionID calleeId, BOOL* pfShouldInline) override;
    HRESULT ThreadCreated(ThreadID threadId) override;
    HRESULT ThreadDestroyed(ThreadID threadId) override;
    HRESULT ThreadAssignedToOSThread(ThreadID managedThreadId, uint32_t osThreadId) override;
    HRESULT RemotingClientInvocationStarted() override;
    HRESULT RemotingClientSendingMessage(GUID* pCookie, BOOL fIsAsync) override;
    HRESULT RemotingClientReceivingReply(GUID* pCookie, BOOL fIsAsync) override;
    HRESULT RemotingClientInvocationFinished() override;
    HRESULT RemotingServerReceivingMessage(GUID* pCookie, BOOL fIsAsync) override;
    HRESULT RemotingServerInvocationStarted() override;
    HRESULT RemotingServerInvocationReturned() override;
    HRESULT RemotingServerSendingReply(GUID* pCookie, BOOL fIsAsync) override;
    HRESULT UnmanagedToManagedTransition(FunctionID functionId, COR_PRF_TRANSITION_REASON reason) override;
    HRESULT ManagedToUnmanagedTransition(FunctionID functionId, COR_PRF_TRANSITION_REASON reason) override;
    HRESULT RuntimeSuspendStarted(COR_PRF_SUSPEND_REASON suspendReason) override;
    HRESULT RuntimeSuspendFinished() override;
    HRESULT RuntimeSuspendAborted() override;
    HRESULT RuntimeResumeStarted() override;
    HRESULT RuntimeResumeFinished() override;
    HRESULT RuntimeThreadSuspended(ThreadID threadId) override;
    HRESULT RuntimeThreadResumed(ThreadID threadId) override;
    HRESULT MovedReferences(ULONG cMovedObjectIDRanges, ObjectID oldObjectIDRangeStart[],
                            ObjectID newObjectIDRangeStart[], ULONG cObjectIDRangeLength[]) override;
    HRESULT ObjectAllocated(ObjectID objectId, ClassID classId) override;
    HRESULT ObjectsAllocatedByClass(ULONG cClassCount, ClassID classIds[], ULONG cObjects[]) override;
    HRESULT ObjectReferences(ObjectID objectId, ClassID classId, ULONG cObjectRefs, ObjectID objectRefIds[]) override;
    HRESULT RootReferences(ULONG cRootRefs, ObjectID rootRefIds[]) override;
    HRESULT ExceptionThrown(ObjectID thrownObjectId) override;
    HRESULT ExceptionSearchFunctionEnter(FunctionID functionId) override;
    HRESULT ExceptionSearchFunctionLeave() override;
    HRESULT ExceptionSearchFilterEnter(FunctionID functionId) override;
    HRESULT ExceptionSearchFilterLeave() override;
    HRESULT ExceptionSearchCatcherFound(FunctionID functionId) override;
    HRESULT ExceptionOSHandlerEnter(UINT_PTR unused) override;
    HRESULT ExceptionOSHandlerLeave(UINT_PTR unused) override;
    HRESULT ExceptionUnwindFunctionEnter(FunctionID functionId) override;
    HRESULT ExceptionUnwindFunctionLeave() override;
    HRESULT ExceptionUnwindFinallyEnter(FunctionID functionId) override;
    HRESULT ExceptionUnwindFinallyLeave() override;
    HRESULT ExceptionCatcherEnter(FunctionID functionId, ObjectID objectId) override;
    HRESULT ExceptionCatcherLeave() override;
    HRESULT COMClassicVTableCreated(ClassID wrappedClassId, REFGUID implementedIID, void* pVTable,
                                    ULONG cSlots) override;
    HRESULT COMClassicVTableDestroyed(ClassID wrappedClassId, REFGUID implementedIID, void* pVTable) override;
    HRESULT ExceptionCLRCatcherFound() override;
    HRESULT ExceptionCLRCatcherExecute() override;

    // ICorProfilerCallback2
    HRESULT ThreadNameChanged(ThreadID threadId, ULONG cchName, WCHAR name[]) override;
    HRESULT GarbageCollectionStarted(int32_t cGenerations, BOOL generationCollected[],
                                     COR_PRF_GC_REASON reason) override;
    HRESULT SurvivingReferences(ULONG cSurvivingObjectIDRanges, ObjectID objectIDRangeStart[],
                                ULONG cObjectIDRangeLength[]) override;
    HRESULT GarbageCollectionFinished() override;
    HRESULT FinalizeableObjectQueued(uint32_t finalizerFlags, ObjectID objectID) override;
    HRESULT RootReferences2(ULONG cRootRefs, ObjectID rootRefIds[], COR_PRF_GC_ROOT_KIND rootKinds[],
                            COR_PRF_GC_ROOT_FLAGS rootFlags[], UINT_PTR rootIds[]) override;
    HRESULT HandleCreated(GCHandleID handleId, ObjectID initialObjectId) override;
    HRESULT HandleDestroyed(GCHandleID handleId) override;

    // ICorProfilerCallback3
    HRESULT InitializeForAttach(IUnknown* pCorProfilerInfoUnk, void* pvClientData, ULONG cbClientData) override;
    HRESULT ProfilerAttachComplete() override;
    HRESULT ProfilerDetachSucceeded() override;

    // ICorProfilerCallback4
    HRESULT ReJITCompilationStarted(FunctionID functionId, ReJITID rejitId, BOOL fIsSafeToBlock) override;
    HRESULT GetReJITParameters(ModuleID moduleId, mdMethodDef methodId,
                               ICorProfilerFunctionControl* pFunctionControl) override;
    HRESULT ReJITCompilationFinished(FunctionID functionId, ReJITID rejitId, HRESULT hrStatus,
                                     BOOL fIsSafeToBlock) override;
    HRESULT ReJITError(ModuleID moduleId, mdMethodDef methodId, FunctionID functionId, HRESULT hrStatus) override;
    HRESULT MovedReferences2(ULONG cMovedObjectIDRanges, ObjectID oldObjectIDRangeStart[],
                             ObjectID newObjectIDRangeStart[], size_t cObjectIDRangeLength[]) override;
    HRESULT SurvivingReferences2(ULONG cSurvivingObjectIDRanges, ObjectID objectIDRangeStart[],
                                 size_t cObjectIDRangeLength[]) override;
    virtual ~BaseProfiler();

    // Whether the runtime asked for the version-2 interface or a later one.
    bool isVersion2Requested() const { return version2Requested_; }
    const GUID& getClassId() const { return clsid_; }

private:
    ULONG refCount_ = 0;
    bool version2Requested_ = false;
    GUID clsid_;
};

}  // namespace technology::dotnet
