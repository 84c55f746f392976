// The profiler's COM part: the object the runtime holds and calls. It answers IUnknown and the
// callback interfaces of versions 1 to 4 in one object and gives every callback a default, so that
// the profiler overrides only what it handles: versions 1 and 2 answer E_NOTIMPL, versions 3
// and 4 the answer given at construction (S_OK by default).
//
// The runtime calls QueryInterface, AddRef and Release on its start-up thread; the reference
// count (ComObject) starts at 0.
#pragma once

#include "platform/host/Clr.h"
#include "technology/dotnet/ComObject.h"

namespace technology::dotnet {

namespace clr = platform::host::clr;

// The count starts at 0, so whoever creates a profiler takes a reference before anything can
// release one. ULONG is unsigned: a Release at count 0 would wrap to its largest value and the
// object would not be deleted. DummyClassFactory::CreateInstance shows the order: AddRef makes it
// 1, an accepted QueryInterface 2, the closing Release 1.
class BaseProfiler : public ComObject<clr::ICorProfilerCallback4, 0> {
public:
    // laterCallbacks is kept in a const member, so the answer cannot change while the runtime
    // holds the object. DummyProfiler passes E_NOTIMPL here; Profiler leaves S_OK.
    explicit BaseProfiler(const clr::GUID& clsid, clr::HRESULT laterCallbacks = clr::S_OK);

    // version2Requested_ is private to this class, so an override that does not call this method,
    // such as DummyProfiler's, leaves isVersion2Requested at false.
    clr::HRESULT QueryInterface(clr::REFGUID riid, void** ppvObject) override;

    // ICorProfilerCallback
    clr::HRESULT Initialize(clr::IUnknown* pICorProfilerInfoUnk) override;
    // An override has to bear a second call: the Profiler's destructor calls Shutdown as well,
    // whether or not the runtime did so before.
    clr::HRESULT Shutdown() override;
    clr::HRESULT AppDomainCreationStarted(clr::AppDomainID appDomainId) override;
    clr::HRESULT AppDomainCreationFinished(clr::AppDomainID appDomainId, clr::HRESULT hrStatus) override;
    clr::HRESULT AppDomainShutdownStarted(clr::AppDomainID appDomainId) override;
    clr::HRESULT AppDomainShutdownFinished(clr::AppDomainID appDomainId, clr::HRESULT hrStatus) override;
    clr::HRESULT AssemblyLoadStarted(clr::AssemblyID assemblyId) override;
    clr::HRESULT AssemblyLoadFinished(clr::AssemblyID assemblyId, clr::HRESULT hrStatus) override;
    clr::HRESULT AssemblyUnloadStarted(clr::AssemblyID assemblyId) override;
    clr::HRESULT AssemblyUnloadFinished(clr::AssemblyID assemblyId, clr::HRESULT hrStatus) override;
    clr::HRESULT ModuleLoadStarted(clr::ModuleID moduleId) override;
    // hrStatus is the outcome of the load itself, a negative value meaning failure; an override
    // tests it before it works with moduleId.
    clr::HRESULT ModuleLoadFinished(clr::ModuleID moduleId, clr::HRESULT hrStatus) override;
    clr::HRESULT ModuleUnloadStarted(clr::ModuleID moduleId) override;
    clr::HRESULT ModuleUnloadFinished(clr::ModuleID moduleId, clr::HRESULT hrStatus) override;
    clr::HRESULT ModuleAttachedToAssembly(clr::ModuleID moduleId, clr::AssemblyID assemblyId) override;
    clr::HRESULT ClassLoadStarted(clr::ClassID classId) override;
    clr::HRESULT ClassLoadFinished(clr::ClassID classId, clr::HRESULT hrStatus) override;
    clr::HRESULT ClassUnloadStarted(clr::ClassID classId) override;
    clr::HRESULT ClassUnloadFinished(clr::ClassID classId, clr::HRESULT hrStatus) override;
    clr::HRESULT FunctionUnloadStarted(clr::FunctionID functionId) override;
    // When fIsSafeToBlock is false, an override must not wait for anything that could hold this
    // thread up, because the runtime may need it for a collection.
    clr::HRESULT JITCompilationStarted(clr::FunctionID functionId, clr::BOOL fIsSafeToBlock) override;
    clr::HRESULT JITCompilationFinished(clr::FunctionID functionId, clr::HRESULT hrStatus,
                                        clr::BOOL fIsSafeToBlock) override;
    // The decision leaves through pbUseCachedFunction, not through the HRESULT; an override that
    // wants the method compiled afresh writes FALSE there.
    clr::HRESULT JITCachedFunctionSearchStarted(clr::FunctionID functionId, clr::BOOL* pbUseCachedFunction) override;
    clr::HRESULT JITCachedFunctionSearchFinished(clr::FunctionID functionId, clr::COR_PRF_JIT_CACHE result) override;
    clr::HRESULT JITFunctionPitched(clr::FunctionID functionId) override;
    // callerId is the method that would take in the body of calleeId. As with the cache search,
    // the decision is written through the pointer and the HRESULT only reports success.
    clr::HRESULT JITInlining(clr::FunctionID callerId, clr::FunctionID calleeId, clr::BOOL* pfShouldInline) override;
    clr::HRESULT ThreadCreated(clr::ThreadID threadId) override;
    clr::HRESULT ThreadDestroyed(clr::ThreadID threadId) override;
    // A ThreadID is the runtime's own handle and not the system's thread number; this callback is
    // what ties the two together.
    clr::HRESULT ThreadAssignedToOSThread(clr::ThreadID managedThreadId, uint32_t osThreadId) override;
    clr::HRESULT RemotingClientInvocationStarted() override;
    clr::HRESULT RemotingClientSendingMessage(clr::GUID* pCookie, clr::BOOL fIsAsync) override;
    clr::HRESULT RemotingClientReceivingReply(clr::GUID* pCookie, clr::BOOL fIsAsync) override;
    clr::HRESULT RemotingClientInvocationFinished() override;
    clr::HRESULT RemotingServerReceivingMessage(clr::GUID* pCookie, clr::BOOL fIsAsync) override;
    clr::HRESULT RemotingServerInvocationStarted() override;
    clr::HRESULT RemotingServerInvocationReturned() override;
    clr::HRESULT RemotingServerSendingReply(clr::GUID* pCookie, clr::BOOL fIsAsync) override;
    clr::HRESULT UnmanagedToManagedTransition(clr::FunctionID functionId,
                                              clr::COR_PRF_TRANSITION_REASON reason) override;
    clr::HRESULT ManagedToUnmanagedTransition(clr::FunctionID functionId,
                                              clr::COR_PRF_TRANSITION_REASON reason) override;
    clr::HRESULT RuntimeSuspendStarted(clr::COR_PRF_SUSPEND_REASON suspendReason) override;
    clr::HRESULT RuntimeSuspendFinished() override;
    clr::HRESULT RuntimeSuspendAborted() override;
    clr::HRESULT RuntimeResumeStarted() override;
    clr::HRESULT RuntimeResumeFinished() override;
    clr::HRESULT RuntimeThreadSuspended(clr::ThreadID threadId) override;
    clr::HRESULT RuntimeThreadResumed(clr::ThreadID threadId) override;
    // The three arrays run in parallel with cMovedObjectIDRanges entries. An object at old[i] + d,
    // with d below length[i], is now at new[i] + d: for old 0x1000, new 0x800 and length 0x40, the
    // object at 0x1010 moves to 0x810.
    clr::HRESULT MovedReferences(clr::ULONG cMovedObjectIDRanges, clr::ObjectID oldObjectIDRangeStart[],
                                 clr::ObjectID newObjectIDRangeStart[], clr::ULONG cObjectIDRangeLength[]) override;
    clr::HRESULT ObjectAllocated(clr::ObjectID objectId, clr::ClassID classId) override;
    // cObjects[i] is the number for classIds[i]; both arrays have cClassCount entries.
    clr::HRESULT ObjectsAllocatedByClass(clr::ULONG cClassCount, clr::ClassID classIds[],
                                         clr::ULONG cObjects[]) override;
    clr::HRESULT ObjectReferences(clr::ObjectID objectId, clr::ClassID classId, clr::ULONG cObjectRefs,
                                  clr::ObjectID objectRefIds[]) override;
    // Entries of rootRefIds can be null, so an override checks an ID before it uses it.
    clr::HRESULT RootReferences(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[]) override;
    clr::HRESULT ExceptionThrown(clr::ObjectID thrownObjectId) override;
    clr::HRESULT ExceptionSearchFunctionEnter(clr::FunctionID functionId) override;
    clr::HRESULT ExceptionSearchFunctionLeave() override;
    clr::HRESULT ExceptionSearchFilterEnter(clr::FunctionID functionId) override;
    clr::HRESULT ExceptionSearchFilterLeave() override;
    clr::HRESULT ExceptionSearchCatcherFound(clr::FunctionID functionId) override;
    clr::HRESULT ExceptionOSHandlerEnter(clr::UINT_PTR unused) override;
    clr::HRESULT ExceptionOSHandlerLeave(clr::UINT_PTR unused) override;
    clr::HRESULT ExceptionUnwindFunctionEnter(clr::FunctionID functionId) override;
    clr::HRESULT ExceptionUnwindFunctionLeave() override;
    clr::HRESULT ExceptionUnwindFinallyEnter(clr::FunctionID functionId) override;
    clr::HRESULT ExceptionUnwindFinallyLeave() override;
    clr::HRESULT ExceptionCatcherEnter(clr::FunctionID functionId, clr::ObjectID objectId) override;
    clr::HRESULT ExceptionCatcherLeave() override;
    clr::HRESULT COMClassicVTableCreated(clr::ClassID wrappedClassId, clr::REFGUID implementedIID, void* pVTable,
                                         clr::ULONG cSlots) override;
    clr::HRESULT COMClassicVTableDestroyed(clr::ClassID wrappedClassId, clr::REFGUID implementedIID,
                                           void* pVTable) override;
    clr::HRESULT ExceptionCLRCatcherFound() override;
    clr::HRESULT ExceptionCLRCatcherExecute() override;

    // ICorProfilerCallback2
    clr::HRESULT ThreadNameChanged(clr::ThreadID threadId, clr::ULONG cchName, clr::WCHAR name[]) override;
    // generationCollected is indexed by generation and has cGenerations entries; an index from
    // elsewhere is checked against that count first.
    clr::HRESULT GarbageCollectionStarted(int32_t cGenerations, clr::BOOL generationCollected[],
                                          clr::COR_PRF_GC_REASON reason) override;
    // Ranges are given as start and length: start 0x2000 with length 0x30 covers the addresses
    // from 0x2000 up to, but not including, 0x2030.
    clr::HRESULT SurvivingReferences(clr::ULONG cSurvivingObjectIDRanges, clr::ObjectID objectIDRangeStart[],
                                     clr::ULONG cObjectIDRangeLength[]) override;
    clr::HRESULT GarbageCollectionFinished() override;
    clr::HRESULT FinalizeableObjectQueued(uint32_t finalizerFlags, clr::ObjectID objectID) override;
    // Entry i of the four arrays describes one root, so they are read with the same index, below
    // cRootRefs.
    clr::HRESULT RootReferences2(clr::ULONG cRootRefs, clr::ObjectID rootRefIds[],
                                 clr::COR_PRF_GC_ROOT_KIND rootKinds[], clr::COR_PRF_GC_ROOT_FLAGS rootFlags[],
                                 clr::UINT_PTR rootIds[]) override;
    clr::HRESULT HandleCreated(clr::GCHandleID handleId, clr::ObjectID initialObjectId) override;
    clr::HRESULT HandleDestroyed(clr::GCHandleID handleId) override;

    // ICorProfilerCallback3
    clr::HRESULT InitializeForAttach(clr::IUnknown* pCorProfilerInfoUnk, void* pvClientData,
                                     clr::ULONG cbClientData) override;
    // With the default S_OK an attach is accepted even by a profiler that does not override this;
    // one that must not be attached passes a failure code to the constructor.
    clr::HRESULT ProfilerAttachComplete() override;
    clr::HRESULT ProfilerDetachSucceeded() override;

    // ICorProfilerCallback4
    clr::HRESULT ReJITCompilationStarted(clr::FunctionID functionId, clr::ReJITID rejitId,
                                         clr::BOOL fIsSafeToBlock) override;
    clr::HRESULT GetReJITParameters(clr::ModuleID moduleId, clr::mdMethodDef methodId,
                                    clr::ICorProfilerFunctionControl* pFunctionControl) override;
    clr::HRESULT ReJITCompilationFinished(clr::FunctionID functionId, clr::ReJITID rejitId, clr::HRESULT hrStatus,
                                          clr::BOOL fIsSafeToBlock) override;
    clr::HRESULT ReJITError(clr::ModuleID moduleId, clr::mdMethodDef methodId, clr::FunctionID functionId,
                            clr::HRESULT hrStatus) override;
    // Lengths are size_t here and 32-bit ULONG in MovedReferences, so on a 64-bit system a range
    // of 4 GB or more fits only in this form. The array types differ, so one override cannot serve
    // both.
    clr::HRESULT MovedReferences2(clr::ULONG cMovedObjectIDRanges, clr::ObjectID oldObjectIDRangeStart[],
                                  clr::ObjectID newObjectIDRangeStart[], size_t cObjectIDRangeLength[]) override;
    // The same widening of the lengths to size_t for ranges that stayed where they were.
    clr::HRESULT SurvivingReferences2(clr::ULONG cSurvivingObjectIDRanges, clr::ObjectID objectIDRangeStart[],
                                      size_t cObjectIDRangeLength[]) override;
    // Reached through ComObject's virtual destructor when the last Release deletes the object by
    // its base type.
    ~BaseProfiler() override;

    // Whether the runtime asked for the version-2 interface or a later one.
    bool isVersion2Requested() const { return version2Requested_; }
    // Refers to the member itself, so the result is valid only as long as the profiler lives.
    const clr::GUID& getClassId() const { return clsid_; }

private:
    bool version2Requested_ = false;
    clr::GUID clsid_;
    // Being const, it can be read by callbacks on several threads without a lock.
    const clr::HRESULT laterCallbacks_;  // the answer of the version 3 and 4 callbacks
};

}  // namespace technology::dotnet
