// What the .NET profiler sees of the .NET runtime and of COM: HRESULTs, GUIDs, IUnknown, the class
// factory, the profiler callback interfaces (versions 1 to 4) and the task allocator. There is no
// .NET runtime on this platform and no header that gives these interfaces' binary form: these are
// this project's own declarations of what the profiler calls and implements. A runtime (or the
// test driver that plays one) calls the callbacks through these tables.
//
// Slot order: IUnknown's three operations, then each callback interface's operations in the order
// declared here, each version extending the one before; the runtime calls every slot by position.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace platform::host::clr {

using HRESULT = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

// A class or interface identifier: 16 bytes in the registry's textual order.
struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i]) return false;
    }
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

using REFGUID = const GUID&;

constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_ICorProfilerCallback{0x176FBED1, 0xA55C, 0x4796, {0x98, 0xCA, 0xA9, 0xDA, 0x0E, 0xF8, 0x83, 0xE7}};
constexpr GUID IID_ICorProfilerCallback2{0x8A8CC829, 0xCCF2, 0x49FE, {0xBB, 0xAE, 0x0F, 0x02, 0x22, 0x28, 0x07, 0x1A}};
constexpr GUID IID_ICorProfilerCallback3{0x4FD2ED52, 0x7731, 0x4B8D, {0x94, 0x69, 0x03, 0xD2, 0xCC, 0x30, 0x86, 0xC5}};
constexpr GUID IID_ICorProfilerCallback4{0x7B63B2E3, 0x107D, 0x4D48, {0xB2, 0xF6, 0xF6, 0x1E, 0x22, 0x94, 0x70, 0xD2}};

// Identifiers the runtime hands out: opaque values, valid as the runtime says.
using AppDomainID = uintptr_t;
using AssemblyID = uintptr_t;
using ModuleID = uintptr_t;
using ClassID = uintptr_t;
using FunctionID = uintptr_t;
using ThreadID = uintptr_t;
using ContextID = uintptr_t;
using ObjectID = uintptr_t;
using GCHandleID = uintptr_t;
using ReJITID = uintptr_t;
using mdMethodDef = uint32_t;
using UINT_PTR = uintptr_t;
using WCHAR = char16_t;

// The runtime's reasons and kinds, passed through as numbers.
using COR_PRF_JIT_CACHE = int32_t;
using COR_PRF_TRANSITION_REASON = int32_t;
using COR_PRF_SUSPEND_REASON = int32_t;
using COR_PRF_GC_REASON = int32_t;
using COR_PRF_GC_ROOT_KIND = int32_t;
using COR_PRF_GC_ROOT_FLAGS = int32_t;
using CorElementType = int32_t;

// The root kinds of RootReferences2.
constexpr COR_PRF_GC_ROOT_KIND COR_PRF_GC_ROOT_STACK = 1;
constexpr COR_PRF_GC_ROOT_KIND COR_PRF_GC_ROOT_FINALIZER = 2;
constexpr COR_PRF_GC_ROOT_KIND COR_PRF_GC_ROOT_HANDLE = 3;
constexpr COR_PRF_GC_ROOT_KIND COR_PRF_GC_ROOT_OTHER = 0;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFGUID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFGUID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

// The reader of rewritten method bodies' parameters (version 4's GetReJITParameters); no operation
// of it is called yet.
class ICorProfilerFunctionControl : public IUnknown {
protected:
    ~ICorProfilerFunctionControl() = default;
};

class ICorProfilerCallback : public IUnknown {
public:
    virtual HRESULT Initialize(IUnknown* pICorProfilerInfoUnk) = 0;
    virtual HRESULT Shutdown() = 0;
    virtual HRESULT AppDomainCreationStarted(AppDomainID appDomainId) = 0;
    virtual HRESULT AppDomainCreationFinished(AppDomainID appDomainId, HRESULT hrStatus) = 0;
    virtual HRESULT AppDomainShutdownStarted(AppDomainID appDomainId) = 0;
    virtual HRESULT AppDomainShutdownFinished(AppDomainID appDomainId, HRESULT hrStatus) = 0;
    virtual HRESULT AssemblyLoadStarted(AssemblyID assemblyId) = 0;
    virtual HRESULT AssemblyLoadFinished(AssemblyID assemblyId, HRESULT hrStatus) = 0;
    virtual HRESULT AssemblyUnloadStarted(AssemblyID assemblyId) = 0;
    virtual HRESULT AssemblyUnloadFinished(AssemblyID assemblyId, HRESULT hrStatus) = 0;
    virtual HRESULT ModuleLoadStarted(ModuleID moduleId) = 0;
    virtual HRESULT ModuleLoadFinished(ModuleID moduleId, HRESULT hrStatus) = 0;
    virtual HRESULT ModuleUnloadStarted(ModuleID moduleId) = 0;
    virtual HRESULT ModuleUnloadFinished(ModuleID moduleId, HRESULT hrStatus) = 0;
    virtual HRESULT ModuleAttachedToAssembly(ModuleID moduleId, AssemblyID assemblyId) = 0;
    virtual HRESULT ClassLoadStarted(ClassID classId) = 0;
    virtual HRESULT ClassLoadFinished(ClassID classId, HRESULT hrStatus) = 0;
    virtual HRESULT ClassUnloadStarted(ClassID classId) = 0;
    virtual HRESULT ClassUnloadFinished(ClassID classId, HRESULT hrStatus) = 0;
    virtual HRESULT FunctionUnloadStarted(FunctionID functionId) = 0;
    virtual HRESULT JITCompilationStarted(FunctionID functionId, BOOL fIsSafeToBlock) = 0;
    virtual HRESULT JITCompilationFinished(FunctionID functionId, HRESULT hrStatus, BOOL fIsSafeToBlock) = 0;
    virtual HRESULT JITCachedFunctionSearchStarted(FunctionID functionId, BOOL* pbUseCachedFunction) = 0;
    virtual HRESULT JITCachedFunctionSearchFinished(FunctionID functionId, COR_PRF_JIT_CACHE result) = 0;
    virtual HRESULT JITFunctionPitched(FunctionID functionId) = 0;
    virtual HRESULT JITInlining(FunctionID callerId, FunctionID calleeId, BOOL* pfShouldInline) = 0;
    virtual HRESULT ThreadCreated(ThreadID threadId) = 0;
    virtual HRESULT ThreadDestroyed(ThreadID threadId) = 0;
    virtual HRESULT ThreadAssignedToOSThread(ThreadID managedThreadId, uint32_t osThreadId) = 0;
    virtual HRESULT RemotingClientInvocationStarted() = 0;
    virtual HRESULT RemotingClientSendingMessage(GUID* pCookie, BOOL fIsAsync) = 0;
    virtual HRESULT RemotingClientReceivingReply(GUID* pCookie, BOOL fIsAsync) = 0;
    virtual HRESULT RemotingClientInvocationFinished() = 0;
    virtual HRESULT RemotingServerReceivingMessage(GUID* pCookie, BOOL fIsAsync) = 0;
    virtual HRESULT RemotingServerInvocationStarted() = 0;
    virtual HRESULT RemotingServerInvocationReturned() = 0;
    virtual HRESULT RemotingServerSendingReply(GUID* pCookie, BOOL fIsAsync) = 0;
    virtual HRESULT UnmanagedToManagedTransition(FunctionID functionId, COR_PRF_TRANSITION_REASON reason) = 0;
    virtual HRESULT ManagedToUnmanagedTransition(FunctionID functionId, COR_PRF_TRANSITION_REASON reason) = 0;
    virtual HRESULT RuntimeSuspendStarted(COR_PRF_SUSPEND_REASON suspendReason) = 0;
    virtual HRESULT RuntimeSuspendFinished() = 0;
    virtual HRESULT RuntimeSuspendAborted() = 0;
    virtual HRESULT RuntimeResumeStarted() = 0;
    virtual HRESULT RuntimeResumeFinished() = 0;
    virtual HRESULT RuntimeThreadSuspended(ThreadID threadId) = 0;
    virtual HRESULT RuntimeThreadResumed(ThreadID threadId) = 0;
    virtual HRESULT MovedReferences(ULONG cMovedObjectIDRanges, ObjectID oldObjectIDRangeStart[],
                                    ObjectID newObjectIDRangeStart[], ULONG cObjectIDRangeLength[]) = 0;
    virtual HRESULT ObjectAllocated(ObjectID objectId, ClassID classId) = 0;
    virtual HRESULT ObjectsAllocatedByClass(ULONG cClassCount, ClassID classIds[], ULONG cObjects[]) = 0;
    virtual HRESULT ObjectReferences(ObjectID objectId, ClassID classId, ULONG cObjectRefs,
                                     ObjectID objectRefIds[]) = 0;
    virtual HRESULT RootReferences(ULONG cRootRefs, ObjectID rootRefIds[]) = 0;
    virtual HRESULT ExceptionThrown(ObjectID thrownObjectId) = 0;
    virtual HRESULT ExceptionSearchFunctionEnter(FunctionID functionId) = 0;
    virtual HRESULT ExceptionSearchFunctionLeave() = 0;
    virtual HRESULT ExceptionSearchFilterEnter(FunctionID functionId) = 0;
    virtual HRESULT ExceptionSearchFilterLeave() = 0;
    virtual HRESULT ExceptionSearchCatcherFound(FunctionID functionId) = 0;
    virtual HRESULT ExceptionOSHandlerEnter(UINT_PTR unused) = 0;
    virtual HRESULT ExceptionOSHandlerLeave(UINT_PTR unused) = 0;
    virtual HRESULT ExceptionUnwindFunctionEnter(FunctionID functionId) = 0;
    virtual HRESULT ExceptionUnwindFunctionLeave() = 0;
    virtual HRESULT ExceptionUnwindFinallyEnter(FunctionID functionId) = 0;
    virtual HRESULT ExceptionUnwindFinallyLeave() = 0;
    virtual HRESULT ExceptionCatcherEnter(FunctionID functionId, ObjectID objectId) = 0;
    virtual HRESULT ExceptionCatcherLeave() = 0;
    virtual HRESULT COMClassicVTableCreated(ClassID wrappedClassId, REFGUID implementedIID, void* pVTable,
                                            ULONG cSlots) = 0;
    virtual HRESULT COMClassicVTableDestroyed(ClassID wrappedClassId, REFGUID implementedIID, void* pVTable) = 0;
    virtual HRESULT ExceptionCLRCatcherFound() = 0;
    virtual HRESULT ExceptionCLRCatcherExecute() = 0;

protected:
    ~ICorProfilerCallback() = default;
};

class ICorProfilerCallback2 : public ICorProfilerCallback {
public:
    virtual HRESULT ThreadNameChanged(ThreadID threadId, ULONG cchName, WCHAR name[]) = 0;
    virtual HRESULT GarbageCollectionStarted(int32_t cGenerations, BOOL generationCollected[],
                                             COR_PRF_GC_REASON reason) = 0;
    virtual HRESULT SurvivingReferences(ULONG cSurvivingObjectIDRanges, ObjectID objectIDRangeStart[],
                                        ULONG cObjectIDRangeLength[]) = 0;
    virtual HRESULT GarbageCollectionFinished() = 0;
    virtual HRESULT FinalizeableObjectQueued(uint32_t finalizerFlags, ObjectID objectID) = 0;
    virtual HRESULT RootReferences2(ULONG cRootRefs, ObjectID rootRefIds[], COR_PRF_GC_ROOT_KIND rootKinds[],
                                    COR_PRF_GC_ROOT_FLAGS rootFlags[], UINT_PTR rootIds[]) = 0;
    virtual HRESULT HandleCreated(GCHandleID handleId, ObjectID initialObjectId) = 0;
    virtual HRESULT HandleDestroyed(GCHandleID handleId) = 0;

protected:
    ~ICorProfilerCallback2() = default;
};

class ICorProfilerCallback3 : public ICorProfilerCallback2 {
public:
    virtual HRESULT InitializeForAttach(IUnknown* pCorProfilerInfoUnk, void* pvClientData, ULONG cbClientData) = 0;
    virtual HRESULT ProfilerAttachComplete() = 0;
    virtual HRESULT ProfilerDetachSucceeded() = 0;

protected:
    ~ICorProfilerCallback3() = default;
};

class ICorProfilerCallback4 : public ICorProfilerCallback3 {
public:
    virtual HRESULT ReJITCompilationStarted(FunctionID functionId, ReJITID rejitId, BOOL fIsSafeToBlock) = 0;
    virtual HRESULT GetReJITParameters(ModuleID moduleId, mdMethodDef methodId,
                                       ICorProfilerFunctionControl* pFunctionControl) = 0;
    virtual HRESULT ReJITCompilationFinished(FunctionID functionId, ReJITID rejitId, HRESULT hrStatus,
                                             BOOL fIsSafeToBlock) = 0;
    virtual HRESULT ReJITError(ModuleID moduleId, mdMethodDef methodId, FunctionID functionId, HRESULT hrStatus) = 0;
    virtual HRESULT MovedReferences2(ULONG cMovedObjectIDRanges, ObjectID oldObjectIDRangeStart[],
                                     ObjectID newObjectIDRangeStart[], size_t cObjectIDRangeLength[]) = 0;
    virtual HRESULT SurvivingReferences2(ULONG cSurvivingObjectIDRanges, ObjectID objectIDRangeStart[],
                                         size_t cObjectIDRangeLength[]) = 0;

protected:
    ~ICorProfilerCallback4() = default;
};

// The runtime's information interfaces, as far as the profiler calls them. Version 3 extends
// version 2, which extends version 1. These identifiers are this layer's own.
constexpr GUID IID_ICorProfilerInfo{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x1A, 0x01}};
constexpr GUID IID_ICorProfilerInfo2{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x1A, 0x02}};
constexpr GUID IID_ICorProfilerInfo3{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x1A, 0x03}};

using DWORD = uint32_t;
using USHORT = uint16_t;

// The runtime kinds GetRuntimeInformation reports; 2 is the .NET Core runtime.
using COR_PRF_RUNTIME_TYPE = int32_t;
constexpr COR_PRF_RUNTIME_TYPE COR_PRF_DESKTOP_CLR = 1;
constexpr COR_PRF_RUNTIME_TYPE COR_PRF_CORE_CLR = 2;

// Metadata tokens: the table in the high byte, the row in the low 24 bits.
using mdToken = uint32_t;

// One instance field of a class: its field token and its byte offset in the object.
struct COR_FIELD_OFFSET {
    mdToken ridOfField;
    ULONG ulOffset;
};

// Type flags: the visibility in the low three bits; 2 and above are nested types.
constexpr DWORD tdVisibilityMask = 0x7;
constexpr DWORD tdNestedPublic = 0x2;
// Field flags: the access in the low three bits, static and init-only.
constexpr DWORD fdFieldAccessMask = 0x7;
constexpr DWORD fdPrivate = 0x1;
constexpr DWORD fdFamily = 0x4;
constexpr DWORD fdPublic = 0x6;
constexpr DWORD fdStatic = 0x10;
constexpr DWORD fdInitOnly = 0x20;

// The metadata interfaces of one module, as far as the profiler emits into it. These identifiers
// are this layer's own.
constexpr GUID IID_IMetaDataImport{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x2A, 0x01}};
constexpr GUID IID_IMetaDataEmit{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x2A, 0x02}};
constexpr GUID IID_IMetaDataEmit2{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x2A, 0x03}};
constexpr GUID IID_IMetaDataAssemblyEmit{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x2A, 0x04}};

constexpr GUID IID_IMetaDataAssemblyImport{0x3A3F9C5E, 0x60B1, 0x4C8A, {0x9E, 0x21, 0x5D, 0x0C, 0x7B, 0x44, 0x2A, 0x05}};

// GetModuleMetaData's open flags.
constexpr DWORD ofRead = 0x0;
constexpr DWORD ofWrite = 0x1;
// The assembly reference flag that marks a full public key (not a key token).
constexpr DWORD afPublicKey = 0x1;

class IMetaDataImport : public IUnknown {
public:
    // Whether the module already has the row that token names.
    virtual BOOL IsValidToken(mdToken tk) = 0;
    // The type's name (at most cchTypeDef units with the terminator; *pchTypeDef the units it
    // needs), flags and base type; any out-pointer may be null.
    virtual HRESULT GetTypeDefProps(mdToken td, WCHAR* szTypeDef, ULONG cchTypeDef, ULONG* pchTypeDef,
                                    DWORD* pdwTypeDefFlags, mdToken* ptkExtends) = 0;
    // The method's type and name (as GetTypeDefProps), flags, signature, code address and
    // implementation flags; any out-pointer may be null.
    virtual HRESULT GetMethodProps(mdToken mb, mdToken* pClass, WCHAR* szMethod, ULONG cchMethod, ULONG* pchMethod,
                                   DWORD* pdwAttr, const uint8_t** ppvSigBlob, ULONG* pcbSigBlob, ULONG* pulCodeRVA,
                                   DWORD* pdwImplFlags) = 0;
    // The type that encloses a nested type.
    virtual HRESULT GetNestedClassProps(mdToken tdNestedClass, mdToken* ptdEnclosingClass) = 0;
    // The field's type, name (as GetTypeDefProps) and flags; any out-pointer may be null.
    virtual HRESULT GetFieldProps(mdToken mb, mdToken* pClass, WCHAR* szField, ULONG cchField, ULONG* pchField,
                                  DWORD* pdwAttr) = 0;

protected:
    ~IMetaDataImport() = default;
};

// Each Define operation adds a row and returns its token in the last argument. Texts are
// zero-terminated UTF-16; blobs are pointer and length.
class IMetaDataEmit : public IUnknown {
public:
    virtual HRESULT DefineTypeRefByName(mdToken tkResolutionScope, const WCHAR* szName, mdToken* ptr) = 0;
    // rtkImplements: the interface tokens ending with 0, or null for none.
    virtual HRESULT DefineTypeDef(const WCHAR* szTypeDef, DWORD dwTypeDefFlags, mdToken tkExtends,
                                  const mdToken rtkImplements[], mdToken* ptd) = 0;
    virtual HRESULT DefineNestedType(const WCHAR* szTypeDef, DWORD dwTypeDefFlags, mdToken tkExtends,
                                     const mdToken rtkImplements[], mdToken tdEncloser, mdToken* ptd) = 0;
    virtual HRESULT SetTypeDefProps(mdToken td, DWORD dwTypeDefFlags, mdToken tkExtends,
                                    const mdToken rtkImplements[]) = 0;
    virtual HRESULT DefineField(mdToken td, const WCHAR* szName, DWORD dwFieldFlags, const uint8_t* pvSigBlob,
                                ULONG cbSigBlob, DWORD dwCPlusTypeFlag, const void* pValue, ULONG cchValue,
                                mdToken* pmd) = 0;
    virtual HRESULT DefineMethod(mdToken td, const WCHAR* szName, DWORD dwMethodFlags, const uint8_t* pvSigBlob,
                                 ULONG cbSigBlob, ULONG ulCodeRVA, DWORD dwImplFlags, mdToken* pmd) = 0;
    virtual HRESULT DefineParam(mdToken md, ULONG ulParamSeq, const WCHAR* szName, DWORD dwParamFlags,
                                DWORD dwCPlusTypeFlag, const void* pValue, ULONG cchValue, mdToken* ppd) = 0;
    virtual HRESULT DefineMemberRef(mdToken tkImport, const WCHAR* szName, const uint8_t* pvSigBlob, ULONG cbSigBlob,
                                    mdToken* pmr) = 0;
    virtual HRESULT DefineCustomAttribute(mdToken tkOwner, mdToken tkCtor, const void* pCustomAttribute,
                                          ULONG cbCustomAttribute, mdToken* pcv) = 0;
    virtual HRESULT SetFieldMarshal(mdToken tk, const uint8_t* pvNativeType, ULONG cbNativeType) = 0;
    virtual HRESULT GetTokenFromSig(const uint8_t* pvSig, ULONG cbSig, mdToken* pmsig) = 0;
    virtual HRESULT DefineMethodImpl(mdToken td, mdToken tkBody, mdToken tkDecl) = 0;
    virtual HRESULT DefineModuleRef(const WCHAR* szName, mdToken* pmur) = 0;
    virtual HRESULT GetTokenFromTypeSpec(const uint8_t* pvSig, ULONG cbSig, mdToken* ptypespec) = 0;
    virtual HRESULT DefinePinvokeMap(mdToken tk, DWORD dwMappingFlags, const WCHAR* szImportName,
                                     mdToken mrImportDLL) = 0;
    // cchString characters (no terminator needed).
    virtual HRESULT DefineUserString(const WCHAR* szString, ULONG cchString, mdToken* pstk) = 0;

protected:
    ~IMetaDataEmit() = default;
};

class IMetaDataEmit2 : public IMetaDataEmit {
public:
    virtual HRESULT DefineMethodSpec(mdToken tkParent, const uint8_t* pvSigBlob, ULONG cbSigBlob, mdToken* pmi) = 0;
    // rtkConstraints: the constraint tokens ending with 0, or null for none.
    virtual HRESULT DefineGenericParam(mdToken tk, ULONG ulParamSeq, DWORD dwParamFlags, const WCHAR* szName,
                                       DWORD reserved, const mdToken rtkConstraints[], mdToken* pgp) = 0;

protected:
    ~IMetaDataEmit2() = default;
};

// An assembly's version and culture data; the profiler passes the version only.
struct ASSEMBLYMETADATA {
    USHORT usMajorVersion;
    USHORT usMinorVersion;
    USHORT usBuildNumber;
    USHORT usRevisionNumber;
    WCHAR* szLocale;
    ULONG cbLocale;
    DWORD* rProcessor;
    ULONG ulProcessor;
    void* rOS;
    ULONG ulOS;
};

class IMetaDataAssemblyEmit : public IUnknown {
public:
    virtual HRESULT DefineAssemblyRef(const void* pbPublicKeyOrToken, ULONG cbPublicKeyOrToken, const WCHAR* szName,
                                      const ASSEMBLYMETADATA* pMetaData, const void* pbHashValue, ULONG cbHashValue,
                                      DWORD dwAssemblyRefFlags, mdToken* pmdar) = 0;
    virtual HRESULT SetAssemblyRefProps(mdToken ar, const void* pbPublicKeyOrToken, ULONG cbPublicKeyOrToken,
                                        const WCHAR* szName, const ASSEMBLYMETADATA* pMetaData,
                                        const void* pbHashValue, ULONG cbHashValue, DWORD dwAssemblyRefFlags) = 0;

protected:
    ~IMetaDataAssemblyEmit() = default;
};

// The module's assembly, as far as the profiler reads it.
class IMetaDataAssemblyImport : public IUnknown {
public:
    // The assembly token of the module's scope.
    virtual HRESULT GetAssemblyFromScope(mdToken* ptkAssembly) = 0;
    // The public key (pointer into the metadata and length), hash algorithm, name (at most
    // cchName units with the terminator; *pchName the units it needs), version and culture
    // (pMetaData's szLocale, rProcessor and rOS are buffers of the caller with their capacities
    // in cbLocale, ulProcessor and ulOS, which receive the lengths), and flags. Any out-pointer
    // may be null.
    virtual HRESULT GetAssemblyProps(mdToken mda, const void** ppbPublicKey, ULONG* pcbPublicKey, ULONG* pulHashAlgId,
                                     WCHAR* szName, ULONG cchName, ULONG* pchName, ASSEMBLYMETADATA* pMetaData,
                                     DWORD* pdwAssemblyFlags) = 0;

protected:
    ~IMetaDataAssemblyImport() = default;
};

// The runtime's allocator for method bodies of one module.
class IMethodMalloc : public IUnknown {
public:
    // cb bytes that the runtime owns, or null.
    virtual void* Alloc(ULONG cb) = 0;

protected:
    ~IMethodMalloc() = default;
};

class ICorProfilerInfo : public IUnknown {
public:
    // The callbacks the runtime raises from now on; a refused mask is a failing HRESULT.
    virtual HRESULT SetEventMask(DWORD dwEvents) = 0;
    // A full garbage collection, on the calling thread.
    virtual HRESULT ForceGC() = 0;
    // The class (when pClassId is not null), module and token of a compiled function.
    virtual HRESULT GetFunctionInfo(FunctionID functionId, ClassID* pClassId, ModuleID* pModuleId,
                                    mdToken* pToken) = 0;
    // One of the module's metadata interfaces (riid), opened with dwOpenFlags; the caller releases.
    virtual HRESULT GetModuleMetaData(ModuleID moduleId, DWORD dwOpenFlags, REFGUID riid, IUnknown** ppOut) = 0;
    // The body allocator of the module; the caller releases.
    virtual HRESULT GetILFunctionBodyAllocator(ModuleID moduleId, IMethodMalloc** ppMalloc) = 0;
    // Makes the body at pbNewILMethodHeader (allocated by the module's allocator) the method's code.
    virtual HRESULT SetILFunctionBody(ModuleID moduleId, mdToken methodid, const uint8_t* pbNewILMethodHeader) = 0;
    // The runtime's id of the calling thread.
    virtual HRESULT GetCurrentThreadID(ThreadID* pThreadId) = 0;
    // The context a runtime thread runs in.
    virtual HRESULT GetThreadContext(ThreadID threadId, ContextID* pContextId) = 0;
    // The class of a live object.
    virtual HRESULT GetClassFromObject(ObjectID objectId, ClassID* pClassId) = 0;
    // The module and type-definition token of a class; any out-pointer may be null.
    virtual HRESULT GetClassIDInfo(ClassID classId, ModuleID* pModuleId, mdToken* pTypeDefToken) = 0;
    // The metadata interface riid of the function's module (the caller releases) and its token.
    virtual HRESULT GetTokenAndMetaDataFromFunction(FunctionID functionId, REFGUID riid, IUnknown** ppImport,
                                                    mdToken* pToken) = 0;
    // The AppDomain's name (at most cchName units with the terminator; *pcchName the units it
    // needs) and its process.
    virtual HRESULT GetAppDomainInfo(AppDomainID appDomainId, ULONG cchName, ULONG* pcchName, WCHAR szName[],
                                     uint32_t* pProcessId) = 0;
    // The module's base address, file path (at most cchName units with the terminator; *pcchName
    // the units written, the terminator included) and assembly; any out-pointer may be null.
    virtual HRESULT GetModuleInfo(ModuleID moduleId, const uint8_t** ppBaseLoadAddress, ULONG cchName,
                                  ULONG* pcchName, WCHAR szName[], AssemblyID* pAssemblyId) = 0;
    // The bytes a live object takes.
    virtual HRESULT GetObjectSize(ObjectID objectId, ULONG* pcSize) = 0;
    // S_OK for an array class with its element type, element class and rank; S_FALSE for any
    // other class. Any out-pointer may be null.
    virtual HRESULT IsArrayClass(ClassID classId, CorElementType* pBaseElemType, ClassID* pBaseClassId,
                                 ULONG* pcRank) = 0;

protected:
    ~ICorProfilerInfo() = default;
};

// One frame of a stack walk: the managed function (0 for native code) and the instruction
// pointer. Any other result than S_OK ends the walk.
using StackSnapshotCallback = HRESULT (*)(FunctionID funcId, UINT_PTR ip, UINT_PTR frameInfo, ULONG contextSize,
                                          uint8_t context[], void* clientData);
// DoStackSnapshot's default flags.
constexpr DWORD COR_PRF_SNAPSHOT_DEFAULT = 0x0;
// The runtime's status when concurrent collection keeps it from delivering collection callbacks.
constexpr HRESULT CORPROF_E_CONCURRENT_GC_NOT_PROFILABLE = static_cast<HRESULT>(0x80131376);

class ICorProfilerInfo2 : public ICorProfilerInfo {
public:
    // Walks thread's stack (0: the calling thread) from the top, calling callback per frame.
    virtual HRESULT DoStackSnapshot(ThreadID thread, StackSnapshotCallback callback, DWORD infoFlags,
                                    void* clientData, const uint8_t context[], ULONG contextSize) = 0;
    // The module, type token and parent class (0 for none) of a class; any out-pointer may be
    // null.
    virtual HRESULT GetClassIDInfo2(ClassID classId, ModuleID* pModuleId, mdToken* pTypeDefToken,
                                    ClassID* pParentClassId) = 0;
    // The instance fields the class itself declares: with cFieldOffset 0 only their number in
    // *pcFieldOffset; else at most cFieldOffset records and the number written. Any out-pointer
    // may be null.
    virtual HRESULT GetClassLayout(ClassID classId, COR_FIELD_OFFSET rFieldOffset[], ULONG cFieldOffset,
                                   ULONG* pcFieldOffset, ULONG* pulClassSize) = 0;
    // Where a string object keeps its buffer length, its length (32-bit) and its first character.
    virtual HRESULT GetStringLayout(ULONG* pBufferLengthOffset, ULONG* pStringLengthOffset, ULONG* pBufferOffset) = 0;

protected:
    ~ICorProfilerInfo2() = default;
};

class ICorProfilerInfo3 : public ICorProfilerInfo2 {
public:
    // The runtime's instance, kind and version numbers; any pointer may be null.
    virtual HRESULT GetRuntimeInformation(USHORT* pClrInstanceId, COR_PRF_RUNTIME_TYPE* pRuntimeType,
                                          USHORT* pMajorVersion, USHORT* pMinorVersion, USHORT* pBuildNumber,
                                          USHORT* pQFEVersion) = 0;

protected:
    ~ICorProfilerInfo3() = default;
};

// The version-1 runtime's version text: the export "GetCORVersion" of the library "mscoree.dll".
// Writes at most size units including the terminator; *length receives the units written.
using GetCORVersionFunction = HRESULT (*)(WCHAR* buffer, DWORD size, DWORD* length);

// The task allocator: memory handed across the interface, freed by the receiver.
inline void* CoTaskMemAlloc(size_t size) { return std::malloc(size); }
inline void CoTaskMemFree(void* memory) { std::free(memory); }

}  // namespace platform::host::clr
