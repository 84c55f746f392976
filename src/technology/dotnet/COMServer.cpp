// The COM exports of the agent core (qvdotnetagent.h); no exception leaves them. They run before
// the profiler has a log: a caught exception goes to the standard error stream.
#include "technology/runtimes/dotnet/COMServer.h"

#include <qvdotnetagent.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/ProcessExit.h"
#include "platform/Thread.h"
#include "technology/dotnet/Profiler.h"
#include "technology/dotnet/ProfilerClassFactory.h"
#include "util/Apr.h"
#include "util/EntryGuard.h"
#include "util/Log.h"
#include "util/OSPerformanceMetrics.h"

namespace {

using namespace platform::host::clr;
using technology::dotnet::toGuid;

constexpr const char* COM_SOURCE = "src\\technology\\dotnet\\COMServer";

// The module handle of the last notification; DllRegisterServer finds its path by address.
std::atomic<void*> moduleHandle{nullptr};

// Tells the library's destructor whether the process is ending or the library is unloaded.
platform::ProcessExitMarker* exitMarker = nullptr;

// A thread that raised its attach notification raises its detach one when it ends: the key's
// value is the module handle of its attach (never null), its destructor the thread-exit hook.
platform::ThreadExitKey attachedThread;  // made by the library's constructor only

void attachedThreadEnds(void* module) { DllMain(module, QV_DLL_THREAD_DETACH, nullptr); }

__attribute__((constructor)) void libraryLoaded() {
    exitMarker = platform::ProcessExitMarker::create();
    attachedThread.create(&attachedThreadEnds);
    DllMain(reinterpret_cast<void*>(&libraryLoaded), QV_DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void libraryUnloading() {
    const bool exiting = exitMarker != nullptr && exitMarker->isProcessExiting();
    if (exiting) {
        // The agent's threads still run: the profiler stays, only its log is written out.
        technology::dotnet::Profiler::setProcessTerminating(true);
        if (technology::dotnet::Profiler* profiler = technology::dotnet::Profiler::getCurrent()) {
            if (util::Log* log = profiler->getLog()) log->flush();
        }
        return;
    }
    DllMain(reinterpret_cast<void*>(&libraryLoaded), QV_DLL_PROCESS_DETACH, nullptr);
    // The hook's code goes with the library: threads that end later raise nothing.
    attachedThread.destroy();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DllGetClassObject(const QvGuid* rclsid, const QvGuid* riid, void** ppv) {
    return util::guardEntry({"DllGetClassObject", COM_SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog,
                            util::EntryFallback<HRESULT>{E_FAIL, E_OUTOFMEMORY}, [&]() -> HRESULT {
                                if (ppv == nullptr || rclsid == nullptr || riid == nullptr) return E_POINTER;
                                *ppv = nullptr;
                                const GUID clsid = toGuid(*rclsid);
                                if (clsid != technology::dotnet::PROFILER_CLSID) return CLASS_E_CLASSNOTAVAILABLE;
                                auto* factory = new technology::dotnet::ProfilerClassFactory(clsid);
                                const HRESULT result = factory->QueryInterface(toGuid(*riid), ppv);
                                factory->Release();
                                return result;
                            });
}

__attribute__((visibility("default"))) int32_t DllCanUnloadNow(void) { return S_OK; }

__attribute__((visibility("default"))) int32_t DllMain(void* module, uint32_t reason, void* reserved) {
    return util::guardEntry(
        {"DllMain", COM_SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, int32_t{1}, [&]() -> int32_t {
            moduleHandle.store(module);
            switch (reason) {
                case QV_DLL_PROCESS_ATTACH:
                    util::initializeApr();
                    break;
                case QV_DLL_PROCESS_DETACH:
                    if (reserved != nullptr) technology::dotnet::Profiler::setProcessTerminating(true);
                    delete technology::dotnet::Profiler::getCurrent();
                    util::terminateApr();
                    break;
                case QV_DLL_THREAD_ATTACH:
                    util::OSPerformanceMetrics::adjustProcessCounter(1);
                    if (attachedThread.get() == nullptr) {
                        attachedThread.set(module != nullptr ? module : reinterpret_cast<void*>(&libraryLoaded));
                    }
                    break;
                case QV_DLL_THREAD_DETACH:
                    // Once per attach: a thread detached explicitly raises nothing more when it ends.
                    attachedThread.set(nullptr);
                    util::OSPerformanceMetrics::adjustProcessCounter(-1);
                    break;
                default:
                    break;
            }
            return 1;
        });
}

__attribute__((visibility("default"))) int32_t DllRegisterServer(void) {
    return util::guardEntry(
        {"DllRegisterServer", COM_SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, E_UNEXPECTED,
        []() -> HRESULT {
            return technology::dotnet::registerLibraryContaining(reinterpret_cast<const void*>(&DllRegisterServer));
        });
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer(void) {
    return util::guardEntry(
        {"DllUnregisterServer", COM_SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, util::noLog, E_UNEXPECTED,
        []() -> HRESULT { return technology::dotnet::unregisterServer(platform::Registry::fromEnvironment()); });
}

}  // extern "C"
