/*
 * Plays the runtime's side of obtaining a profiler: the constructor copies the library, opens the
 * copy and resolves its exports, and createProfiler then goes through the class factory to a
 * profiler object. ClrRuntimeInfo is what such a profiler is given to talk back to; it answers
 * from its Settings and records what is asked of it. The resolved function pointers are null until
 * loading succeeds, so loaded() must be true before any call that reaches an export.
 */
#include "support/ClrDriver.h"

#include <dlfcn.h>

#include "platform/host/Clr.h"

namespace testsupport {

using namespace platform::host::clr;

namespace {

QvGuid toQvGuid(const GUID& guid) {
    QvGuid converted{};
    // The exports take the agent header's own identifier type, so the bytes are copied across; a
    // difference in size stops the build here.
    static_assert(sizeof(converted) == sizeof(guid), "identifiers have one layout");
    std::memcpy(&converted, &guid, sizeof(converted));
    return converted;
}

template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& error) {
    // A failed lookup leaves function null and names the export in error, so a chain of calls
    // joined by && reports the first one missing.
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) error = std::string("no export ") + name;
    return function != nullptr;
}

}  // namespace

HRESULT ClrRuntimeInfo::QueryInterface(const GUID& riid, void** ppvObject) {
    *ppvObject = nullptr;
    // The two settings are independent: with answersVersion3 off and answersVersion1 on, a query
    // for ICorProfilerInfo3 is refused while ICorProfilerInfo and ICorProfilerInfo2 still succeed.
    // No reference is taken, because AddRef and Release here count nothing and the test owns the
    // object.
    if (riid == IID_IUnknown || (riid == IID_ICorProfilerInfo3 && settings_.answersVersion3) ||
        ((riid == IID_ICorProfilerInfo || riid == IID_ICorProfilerInfo2) && settings_.answersVersion1)) {
        *ppvObject = static_cast<ICorProfilerInfo3*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT ClrRuntimeInfo::SetEventMask(DWORD dwEvents) {
    std::lock_guard<std::mutex> hold(mutex_);
    masks_.push_back(dwEvents);
    return settings_.setEventMaskResult;
}

HRESULT ClrRuntimeInfo::ForceGC() {
    // Counted before the configured result is returned, so a refused collection shows up too.
    forcedCollections_.fetch_add(1);
    return settings_.forceGcResult;
}

HRESULT ClrRuntimeInfo::GetRuntimeInformation(USHORT* pClrInstanceId, COR_PRF_RUNTIME_TYPE* pRuntimeType,
                                              USHORT* pMajorVersion, USHORT* pMinorVersion, USHORT* pBuildNumber,
                                              USHORT* pQFEVersion) {
    // A configured failure returns before any output is written.
    if (settings_.runtimeInformationResult != S_OK) return settings_.runtimeInformationResult;
    if (pClrInstanceId != nullptr) *pClrInstanceId = 0;
    if (pRuntimeType != nullptr) *pRuntimeType = settings_.runtimeType;
    if (pMajorVersion != nullptr) *pMajorVersion = settings_.major;
    if (pMinorVersion != nullptr) *pMinorVersion = settings_.minor;
    if (pBuildNumber != nullptr) *pBuildNumber = settings_.build;
    if (pQFEVersion != nullptr) *pQFEVersion = settings_.qfe;
    return S_OK;
}

std::vector<ClrRuntimeInfo::DWORD> ClrRuntimeInfo::masks() const {
    // The copy is made under the lock, so a SetEventMask on another thread cannot grow the vector
    // meanwhile.
    std::lock_guard<std::mutex> hold(mutex_);
    return masks_;
}

ClrDriver::ClrDriver(const std::string& library) : directory_(std::make_unique<ScratchDirectory>("qvclr")) {
    path_ = directory_->file("libqvagentcore.so");
    const std::string bytes = readWholeFile(library);
    if (bytes.empty() || !writeWholeFile(path_, bytes)) {
        error_ = "cannot copy " + library;
        return;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps one copy's symbols from being used to resolve those of libraries loaded later.
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : "dlopen failed";
        return;
    }
    // library_ is set only once all five exports are found, so loaded() also vouches for every
    // function pointer.
    if (resolve(handle, "DllGetClassObject", getClassObject_, error_) &&
        resolve(handle, "DllCanUnloadNow", canUnloadNow_, error_) &&
        resolve(handle, "DllRegisterServer", registerServer_, error_) &&
        resolve(handle, "DllUnregisterServer", unregisterServer_, error_) &&
        resolve(handle, "DllMain", entryPoint_, error_)) {
        library_ = handle;
    }
}

// Clearing the handle makes a second call do nothing. The function pointers keep their old values,
// so no export may be called afterwards.
void ClrDriver::unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
}

HRESULT ClrDriver::getClassObject(const GUID& clsid, const GUID& iid, void** object) const {
    const QvGuid qvClsid = toQvGuid(clsid);
    const QvGuid qvIid = toQvGuid(iid);
    return getClassObject_(&qvClsid, &qvIid, object);
}

HRESULT ClrDriver::createProfiler(IUnknown** profiler, const GUID& clsid, IUnknown* outer) const {
    *profiler = nullptr;
    void* object = nullptr;
    const HRESULT result = getClassObject(clsid, IID_IClassFactory, &object);
    if (result != S_OK) return result;
    auto* factory = static_cast<IClassFactory*>(object);
    void* created = nullptr;
    const HRESULT creation = factory->CreateInstance(outer, IID_IUnknown, &created);
    // The factory is released before the creation result is looked at, so its reference is dropped
    // on success and on failure alike.
    factory->Release();
    *profiler = static_cast<IUnknown*>(created);
    return creation;
}

const GUID& ClrDriver::callbackInterface(int version) {
    static const GUID interfaces[] = {IID_ICorProfilerCallback, IID_ICorProfilerCallback2, IID_ICorProfilerCallback3,
                                      IID_ICorProfilerCallback4};
    // Versions 1 to 4 map to indexes 0 to 3, so 3 picks ICorProfilerCallback3; anything outside,
    // such as 0 or 5, falls back to version 1.
    return interfaces[(version < 1 || version > 4) ? 0 : version - 1];
}

HRESULT ClrDriver::queryCallback(IUnknown* profiler, int version, void** callback) {
    return profiler->QueryInterface(callbackInterface(version), callback);
}

const GUID& ClrDriver::profilerClassId() {
    static const GUID clsid{0x5E2B9A71, 0xC4D8, 0x4F06, {0xA9, 0x13, 0x2D, 0x7F, 0x6B, 0x0E, 0x4C, 0x95}};
    return clsid;
}

const std::vector<ClrDriver::CallbackSlot>& ClrDriver::callbackSlots() {
// One entry of the included list becomes one CallbackSlot. The same name yields the text, the
// member pointer for slotOf and the call, so the three cannot drift apart; arguments comes with
// its own parentheses.
#define QV_CLR_SLOT(slot, version, name, arguments)                                  \
    CallbackSlot {                                                                   \
        slot, version, #name, slotOf(&ICorProfilerCallback4::name),                  \
            [](ICorProfilerCallback4* callback) { return callback->name arguments; } \
    }
    static const std::vector<CallbackSlot> slots = {
#include "support/ClrDriverSlots.inc"
    };
#undef QV_CLR_SLOT
    return slots;
}

}  // namespace testsupport
