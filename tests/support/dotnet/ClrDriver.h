// A .NET runtime for the profiler's tests, as far as the runtime loads and asks for a profiler:
// it loads a private copy of libqvagentcore.so (so that each driver starts with the library's
// process-wide state fresh: the CreateInstance count, the current profiler), resolves the COM
// exports, gets the class factory from DllGetClassObject, creates the profiler with
// CreateInstance and asks it for each callback interface version. It is a test double that
// plays what the runtime does, not a runtime: it raises callbacks only when a test tells it to.
//
// The driver's own view of the callback tables (callbackSlots) names every slot with its number
// and interface version; slotOf reads where the compiler put a slot, so a test can check the
// declared order against the numbering.
//
// One thread: the test's. The loaded copy stays loaded until the process ends (its file is
// removed with the driver) unless the test unloads it.
#pragma once

#include <qvdotnetagent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/Clr.h"
#include "support/base/BuildPaths.h"
#include "support/base/Gate.h"
#include "support/base/ScratchDirectory.h"

namespace testsupport {

// One module's metadata as the runtime hands it out: it answers the import, emit, emit-2,
// assembly-emit and assembly-import interfaces (each can be withheld), gives each new row the
// next token of its table, and records every emit call as one line of text: the operation, its
// arguments in order (texts in double quotes, blobs as hex, tokens as 0x%08X) and, after "->",
// the token it produced. Reads (type, method and assembly properties) are not recorded.
class ClrModuleMetadata {
public:
    using HRESULT = platform::host::clr::HRESULT;
    using mdToken = platform::host::clr::mdToken;
    using USHORT = platform::host::clr::USHORT;
    using DWORD = platform::host::clr::DWORD;
    using ULONG = platform::host::clr::ULONG;

    ClrModuleMetadata();
    ~ClrModuleMetadata();
    ClrModuleMetadata(const ClrModuleMetadata&) = delete;
    ClrModuleMetadata& operator=(const ClrModuleMetadata&) = delete;

    // The interface for riid, or null when withheld or unknown.
    platform::host::clr::IUnknown* interfaceFor(const platform::host::clr::GUID& riid);
    void withhold(const platform::host::clr::GUID& riid);
    // Rows the module already has: IsValidToken is true for them.
    void addExistingToken(mdToken token) { existing_.push_back(token); }
    // The next row the table (high byte) hands out; rows start at 1.
    void setNextRow(uint8_t table, uint32_t row) { nextRow_[table] = row; }
    // The operation (by name) answers result instead of S_OK and defines nothing.
    void failOperation(const std::string& name, HRESULT result) {
        failing_ = name;
        failResult_ = result;
    }
    const std::vector<std::string>& calls() const { return calls_; }

    // What the assembly-import interface answers for the module's assembly.
    struct Assembly {
        std::string name = "Sample";
        USHORT version[4] = {1, 0, 0, 0};
        std::string publicKey;
        std::string locale;
        DWORD flags = 0;
        ULONG hashAlgorithm = 0x8004;
    };
    void setAssembly(const Assembly& assembly) { assembly_ = assembly; }
    const Assembly& assembly() const { return assembly_; }
    // The names GetTypeDefProps and GetMethodProps answer.
    void addType(mdToken type, const std::string& name) { types_[type] = name; }
    // A type with its flags; a nested one (visibility 2 and above) names its enclosing type,
    // which GetNestedClassProps answers (0: it fails).
    void addType(mdToken type, const std::string& name, DWORD flags, mdToken enclosing) {
        types_[type] = name;
        typeFlags_[type] = {flags, enclosing};
    }
    bool typeFlagsOf(mdToken type, DWORD& flags, mdToken& enclosing) const;
    // What GetFieldProps answers.
    void addField(mdToken field, mdToken type, const std::string& name, DWORD flags) {
        fields_[field] = {type, {name, flags}};
    }
    bool fieldOf(mdToken field, mdToken& type, std::string& name, DWORD& flags) const;
    void addMethod(mdToken method, mdToken type, const std::string& name) { methods_[method] = {type, name}; }
    bool typeOf(mdToken type, std::string& name) const;
    bool methodOf(mdToken method, mdToken& type, std::string& name) const;
    // S_OK, or the failing result when name is the operation set to fail.
    HRESULT readResult(const std::string& name) const { return name == failing_ ? failResult_ : platform::host::clr::S_OK; }

    // For the interface objects.
    mdToken define(uint8_t table);
    bool isExisting(mdToken token) const;
    // The result for name, recording line when it succeeds (with its produced token, if any).
    HRESULT record(const std::string& name, const std::string& arguments, const mdToken* produced);

private:
    struct Interfaces;
    std::unique_ptr<Interfaces> interfaces_;
    std::vector<platform::host::clr::GUID> withheld_;
    std::vector<mdToken> existing_;
    uint32_t nextRow_[256];
    std::string failing_;
    HRESULT failResult_ = platform::host::clr::S_OK;
    std::vector<std::string> calls_;
    Assembly assembly_;
    std::map<mdToken, std::string> types_;
    std::map<mdToken, std::pair<mdToken, std::string>> methods_;
    std::map<mdToken, std::pair<DWORD, mdToken>> typeFlags_;
    std::map<mdToken, std::pair<mdToken, std::pair<std::string, DWORD>>> fields_;
};

// A heap as the runtime reports it during a collection: classes (with their parent, the instance
// fields each declares, or the element class and rank of an array class), objects in real memory
// (an object id is its address, so that a field read at an offset finds the id stored there),
// strings laid out as the runtime reports them, and roots of each kind. The objects are walked in
// creation order.
//
// Built by the test's thread before a collection and only read during it.
class ClrHeap {
public:
    using ClassID = platform::host::clr::ClassID;
    using ObjectID = platform::host::clr::ObjectID;
    using ModuleID = platform::host::clr::ModuleID;
    using mdToken = platform::host::clr::mdToken;
    using ULONG = platform::host::clr::ULONG;

    // Where a string object keeps its buffer length, length and characters.
    static constexpr ULONG STRING_BUFFER_LENGTH_OFFSET = 8;
    static constexpr ULONG STRING_LENGTH_OFFSET = 12;
    static constexpr ULONG STRING_BUFFER_OFFSET = 16;

    struct Class {
        ModuleID module = 0;
        mdToken typeDef = 0;
        ClassID parent = 0;
        std::vector<platform::host::clr::COR_FIELD_OFFSET> fields;
        ClassID element = 0;  // array classes: the element class and the rank
        ULONG rank = 0;
    };
    struct Object {
        ObjectID id;
        ClassID classId;
        ULONG size;
        std::vector<ObjectID> references;
    };
    struct Root {
        ObjectID id;
        platform::host::clr::COR_PRF_GC_ROOT_KIND kind;
    };

    ClrHeap();
    ~ClrHeap();
    ClrHeap(const ClrHeap&) = delete;
    ClrHeap& operator=(const ClrHeap&) = delete;

    void addClass(ClassID id, const Class& description) { classes_[id] = description; }
    const Class* findClass(ClassID id) const;
    // A zeroed object of size bytes (at least 8).
    ObjectID addObject(ClassID classId, ULONG size);
    // from refers to to through the field at offset (the id is stored there).
    void setField(ObjectID from, ULONG offset, ObjectID to);
    // from refers to to through no field.
    void addReference(ObjectID from, ObjectID to);
    ObjectID addString(ClassID stringClass, const std::u16string& text);
    void addRoot(ObjectID id, platform::host::clr::COR_PRF_GC_ROOT_KIND kind) { roots_.push_back({id, kind}); }
    const Object* findObject(ObjectID id) const;
    const std::vector<Object>& objects() const { return objects_; }
    const std::vector<Root>& roots() const { return roots_; }
    bool empty() const { return objects_.empty() && roots_.empty(); }

private:
    Object& object(ObjectID id);

    std::map<ClassID, Class> classes_;
    std::vector<Object> objects_;
    std::unordered_map<ObjectID, size_t> index_;
    std::vector<std::unique_ptr<uint64_t[]>> memory_;
    std::vector<Root> roots_;
};

// The runtime's information object as the driver hands it to Initialize: it answers the version-3
// or only the version-1 interface, reports the runtime kind and version it is given, accepts or
// refuses event masks, and records every mask and forced collection the profiler asks for; it
// answers the class, object and string queries of a heap walk from its scripted heap, which
// ForceGC walks through the profiler's callbacks once walkHeapWith named them.
// SetEventMask and ForceGC may be called from any thread.
class ClrRuntimeInfo : public platform::host::clr::ICorProfilerInfo3 {
public:
    using HRESULT = platform::host::clr::HRESULT;
    using DWORD = platform::host::clr::DWORD;
    using USHORT = platform::host::clr::USHORT;

    struct Settings {
        bool answersVersion3 = true;
        bool answersVersion1 = true;
        platform::host::clr::COR_PRF_RUNTIME_TYPE runtimeType = platform::host::clr::COR_PRF_DESKTOP_CLR;
        USHORT major = 4;
        USHORT minor = 0;
        USHORT build = 30319;
        USHORT qfe = 42000;
        HRESULT runtimeInformationResult = platform::host::clr::S_OK;
        HRESULT setEventMaskResult = platform::host::clr::S_OK;
        HRESULT forceGcResult = platform::host::clr::S_OK;
    };

    ClrRuntimeInfo();
    explicit ClrRuntimeInfo(const Settings& settings);
    virtual ~ClrRuntimeInfo();

    HRESULT QueryInterface(const platform::host::clr::GUID& riid, void** ppvObject) override;
    platform::host::clr::ULONG AddRef() override { return 1; }
    platform::host::clr::ULONG Release() override { return 1; }
    HRESULT SetEventMask(DWORD dwEvents) override;
    HRESULT ForceGC() override;
    HRESULT GetRuntimeInformation(USHORT* pClrInstanceId, platform::host::clr::COR_PRF_RUNTIME_TYPE* pRuntimeType,
                                  USHORT* pMajorVersion, USHORT* pMinorVersion, USHORT* pBuildNumber,
                                  USHORT* pQFEVersion) override;
    HRESULT GetFunctionInfo(platform::host::clr::FunctionID functionId, platform::host::clr::ClassID* pClassId,
                            platform::host::clr::ModuleID* pModuleId, platform::host::clr::mdToken* pToken) override;
    HRESULT GetModuleMetaData(platform::host::clr::ModuleID moduleId, DWORD dwOpenFlags,
                              const platform::host::clr::GUID& riid, platform::host::clr::IUnknown** ppOut) override;
    HRESULT GetILFunctionBodyAllocator(platform::host::clr::ModuleID moduleId,
                                       platform::host::clr::IMethodMalloc** ppMalloc) override;
    HRESULT SetILFunctionBody(platform::host::clr::ModuleID moduleId, platform::host::clr::mdToken methodid,
                              const uint8_t* pbNewILMethodHeader) override;
    HRESULT GetModuleInfo(platform::host::clr::ModuleID moduleId, const uint8_t** ppBaseLoadAddress,
                          platform::host::clr::ULONG cchName, platform::host::clr::ULONG* pcchName,
                          platform::host::clr::WCHAR szName[], platform::host::clr::AssemblyID* pAssemblyId) override;

    // The calling thread's id is its kernel id; its context is 0x100 more.
    HRESULT GetCurrentThreadID(platform::host::clr::ThreadID* pThreadId) override;
    HRESULT GetThreadContext(platform::host::clr::ThreadID threadId, platform::host::clr::ContextID* pContextId) override;
    HRESULT GetClassFromObject(platform::host::clr::ObjectID objectId, platform::host::clr::ClassID* pClassId) override;
    HRESULT GetClassIDInfo(platform::host::clr::ClassID classId, platform::host::clr::ModuleID* pModuleId,
                           platform::host::clr::mdToken* pTypeDefToken) override;
    HRESULT GetTokenAndMetaDataFromFunction(platform::host::clr::FunctionID functionId,
                                            const platform::host::clr::GUID& riid,
                                            platform::host::clr::IUnknown** ppImport,
                                            platform::host::clr::mdToken* pToken) override;
    HRESULT GetAppDomainInfo(platform::host::clr::AppDomainID appDomainId, platform::host::clr::ULONG cchName,
                             platform::host::clr::ULONG* pcchName, platform::host::clr::WCHAR szName[],
                             uint32_t* pProcessId) override;
    HRESULT DoStackSnapshot(platform::host::clr::ThreadID thread, platform::host::clr::StackSnapshotCallback callback,
                            DWORD infoFlags, void* clientData, const uint8_t context[],
                            platform::host::clr::ULONG contextSize) override;
    HRESULT GetObjectSize(platform::host::clr::ObjectID objectId, platform::host::clr::ULONG* pcSize) override;
    HRESULT IsArrayClass(platform::host::clr::ClassID classId, platform::host::clr::CorElementType* pBaseElemType,
                         platform::host::clr::ClassID* pBaseClassId, platform::host::clr::ULONG* pcRank) override;
    HRESULT GetClassIDInfo2(platform::host::clr::ClassID classId, platform::host::clr::ModuleID* pModuleId,
                            platform::host::clr::mdToken* pTypeDefToken,
                            platform::host::clr::ClassID* pParentClassId) override;
    HRESULT GetClassLayout(platform::host::clr::ClassID classId, platform::host::clr::COR_FIELD_OFFSET rFieldOffset[],
                           platform::host::clr::ULONG cFieldOffset, platform::host::clr::ULONG* pcFieldOffset,
                           platform::host::clr::ULONG* pulClassSize) override;
    HRESULT GetStringLayout(platform::host::clr::ULONG* pBufferLengthOffset, platform::host::clr::ULONG* pStringLengthOffset,
                            platform::host::clr::ULONG* pBufferOffset) override;

    // The scripted heap; GetClassIDInfo, GetClassIDInfo2, GetClassLayout, IsArrayClass and
    // GetObjectSize answer from it (besides addObject's classes).
    ClrHeap& heap() { return heap_; }
    // From now on ForceGC, on the thread that calls it, walks the heap through callback as the
    // runtime does during a collection: suspension started for a collection (reason 1) and
    // finished, ObjectReferences per object, RootReferences2 with every root, resume started and
    // finished. Null stops it.
    void walkHeapWith(platform::host::clr::ICorProfilerCallback2* callback) { walker_.store(callback); }
    // From now on ForceGC holds inside gate until the gate is released, as a long collection
    // does. Null stops it.
    void holdCollectionsIn(Gate* gate) { collectionGate_.store(gate); }
    // What the last walk saw: the objects and root batches refused (not S_OK), and the time from
    // the suspension's start to the resumption in microseconds.
    struct Walk {
        int walks = 0;
        int refusedObjects = 0;
        int refusedRoots = 0;
        int64_t pauseMicros = 0;
    };
    Walk lastWalk() const;

    // An object of a class of a module, as GetClassFromObject and GetClassIDInfo answer.
    void addObject(platform::host::clr::ObjectID objectId, platform::host::clr::ClassID classId,
                   platform::host::clr::ModuleID moduleId, platform::host::clr::mdToken typeDef);
    // The name GetAppDomainInfo answers.
    void addAppDomain(platform::host::clr::AppDomainID appDomainId, const std::string& name);
    // The frames DoStackSnapshot reports for any thread, top first (0 for native code).
    void setStack(const std::vector<platform::host::clr::FunctionID>& frames);
    int stackWalks() const { return stackWalks_.load(); }

    // A module the runtime knows: GetModuleInfo answers its path (UTF-8 here, UTF-16 there; empty
    // for an in-memory module) and assembly.
    void addModule(platform::host::clr::ModuleID moduleId, const std::string& path,
                   platform::host::clr::AssemblyID assemblyId = 1);

    // The module's metadata (made on first use).
    ClrModuleMetadata& metadata(platform::host::clr::ModuleID moduleId);
    // What GetFunctionInfo answers for functionId.
    void addFunction(platform::host::clr::FunctionID functionId, platform::host::clr::ModuleID moduleId,
                     platform::host::clr::mdToken token);
    // Every body installed: module, token and the bytes of the allocation it lies in.
    struct InstalledBody {
        platform::host::clr::ModuleID module;
        platform::host::clr::mdToken token;
        std::string bytes;
    };
    std::vector<InstalledBody> installedBodies() const;
    // The allocator hands out nothing (null) from now on.
    void failAllocations() { failAllocations_ = true; }

    // SetEventMask answers result from now on (S_OK accepts again).
    void refuseEventMasks(HRESULT result) {
        std::lock_guard<std::mutex> hold(mutex_);
        settings_.setEventMaskResult = result;
    }
    // Every mask given to SetEventMask, refused ones included.
    std::vector<DWORD> masks() const;
    int forcedCollections() const { return forcedCollections_.load(); }

private:
    class Allocator;

    void walkHeap(platform::host::clr::ICorProfilerCallback2* callback);

    Settings settings_;
    mutable std::mutex mutex_;
    std::vector<DWORD> masks_;
    std::atomic<int> forcedCollections_{0};
    std::map<platform::host::clr::ModuleID, std::unique_ptr<ClrModuleMetadata>> metadata_;
    std::map<platform::host::clr::FunctionID, std::pair<platform::host::clr::ModuleID, platform::host::clr::mdToken>>
        functions_;
    std::map<platform::host::clr::ModuleID, std::pair<std::u16string, platform::host::clr::AssemblyID>> modules_;
    std::map<platform::host::clr::ObjectID, platform::host::clr::ClassID> objects_;
    std::map<platform::host::clr::ClassID, std::pair<platform::host::clr::ModuleID, platform::host::clr::mdToken>>
        classes_;
    std::map<platform::host::clr::AppDomainID, std::string> appDomains_;
    std::vector<platform::host::clr::FunctionID> stack_;
    std::atomic<int> stackWalks_{0};
    std::unique_ptr<Allocator> allocator_;
    std::map<const uint8_t*, std::string> allocations_;
    std::vector<InstalledBody> installed_;
    bool failAllocations_ = false;
    ClrHeap heap_;
    std::atomic<platform::host::clr::ICorProfilerCallback2*> walker_{nullptr};
    std::atomic<Gate*> collectionGate_{nullptr};
    Walk walk_;  // under mutex_
};

class ClrDriver {
public:
    using HRESULT = platform::host::clr::HRESULT;
    using GUID = platform::host::clr::GUID;
    using IUnknown = platform::host::clr::IUnknown;
    using ICorProfilerCallback4 = platform::host::clr::ICorProfilerCallback4;

    // One slot of the callback tables: its number (IUnknown's are 0 to 2), the interface version
    // that declares it (1 to 4), its name and a call with neutral arguments (zero, null).
    struct CallbackSlot {
        int slot;
        int version;
        const char* name;
        size_t declaredSlot;
        std::function<HRESULT(ICorProfilerCallback4*)> call;
    };

    // Loads a copy of library; loaded() tells whether that worked, error() why not.
    explicit ClrDriver(const std::string& library = QV_AGENT_CORE_LIBRARY);
    ClrDriver(const ClrDriver&) = delete;
    ClrDriver& operator=(const ClrDriver&) = delete;

    bool loaded() const { return library_ != nullptr; }
    const std::string& error() const { return error_; }
    // The path the copy was loaded from.
    const std::string& libraryPath() const { return path_; }

    // The library's entry point, as the system's loader raises it (QV_DLL_PROCESS_DETACH, ...).
    int32_t notify(uint32_t reason, void* reserved) const { return entryPoint_(library_, reason, reserved); }
    // Unloads the copy (its destructors run); loaded() is false afterwards.
    void unload();

    HRESULT registerServer() const { return registerServer_(); }
    HRESULT unregisterServer() const { return unregisterServer_(); }
    HRESULT canUnloadNow() const { return canUnloadNow_(); }
    HRESULT getClassObject(const GUID& clsid, const GUID& iid, void** object) const;

    // What the runtime does to get its profiler: the class factory for clsid (as IClassFactory),
    // CreateInstance with outer for IUnknown, the factory released. On S_OK *profiler holds the
    // only reference.
    HRESULT createProfiler(IUnknown** profiler, const GUID& clsid = profilerClassId(), IUnknown* outer = nullptr) const;
    // The profiler's QueryInterface for callback version 1 to 4; the caller releases.
    static HRESULT queryCallback(IUnknown* profiler, int version, void** callback);
    static const GUID& callbackInterface(int version);

    static const GUID& profilerClassId();
    static const std::vector<CallbackSlot>& callbackSlots();

    // The table slot of a virtual member function (the compiler's placement).
    template <typename Member>
    static size_t slotOf(Member member) {
        struct {
            uintptr_t pointer;
            ptrdiff_t adjustment;
        } raw;
        static_assert(sizeof(raw) == sizeof(member), "a member pointer is two words");
        std::memcpy(&raw, &member, sizeof(raw));
        return (raw.pointer - 1) / sizeof(void*);
    }

private:
    std::unique_ptr<ScratchDirectory> directory_;
    std::string path_;
    std::string error_;
    void* library_ = nullptr;
    decltype(&DllGetClassObject) getClassObject_ = nullptr;
    decltype(&DllCanUnloadNow) canUnloadNow_ = nullptr;
    decltype(&DllRegisterServer) registerServer_ = nullptr;
    decltype(&DllUnregisterServer) unregisterServer_ = nullptr;
    decltype(&DllMain) entryPoint_ = nullptr;
};

}  // namespace testsupport
