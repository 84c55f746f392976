// The bootstrap's COM server, which is what the registry names for the profiler's class, so every
// .NET process loads it. DllGetClassObject decides once per process whether the agent is wanted
// ("active"): if so it loads the agent core and forwards the runtime's requests to the core's own
// exports; if not it answers with a profiler that mutes the runtime ("keepdllinmemory", the
// default), or declines and unloads this library a few seconds later.
//
// The runtime calls the exports on its start-up thread; the unload thread touches only its start
// flag and the module handle.
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <qvdotnetagent.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "launcher/bootstrap/DotNetEntry.h"
#include "platform/Module.h"
#include "platform/ProcessExit.h"
#include "platform/Registry.h"
#include "platform/Thread.h"
#include "technology/dotnet/DummyProfiler.h"
#include "technology/runtimes/dotnet/AgentRegSetting.h"
#include "technology/runtimes/dotnet/COMServer.h"
#include "technology/runtimes/dotnet/DotNetConfiguration.h"
#include "technology/runtimes/dotnet/DotNetEnvironment.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/AprThread.h"
#include "util/EntryGuard.h"
#include "util/EnvironmentVariables.h"
#include "util/Log.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;
using namespace platform::host::clr;

namespace {

constexpr const char* SOURCE = "src\\technology\\dotnet\\COMServerBootstrap";
constexpr apr_size_t UNLOAD_THREAD_STACK = 1024 * 1024;
constexpr uint32_t UNLOAD_DELAY_MILLIS = 3000;

// Reached through a function: the library's constructor runs before its static objects are made.
BootstrapFamily& family() {
    static BootstrapFamily& members = BootstrapFamily::create();
    return members;
}
std::atomic<void*> moduleHandle{nullptr};
platform::ProcessExitMarker* exitMarker = nullptr;

struct UnloadData {
    void* module;
    std::atomic<int32_t> start{0};
};

// The unload thread's body.
void unloadAfterStart(UnloadData* data) {
    while (data->start.load(std::memory_order_acquire) == 0) platform::sleepMillis(1000);
    // Time for the runtime to receive the refusal and for DllGetClassObject to return.
    platform::sleepMillis(UNLOAD_DELAY_MILLIS);
    // The thread ends by returning, never by unwinding: the library's unload may already wait
    // for it while holding the loader's lock.
    platform::unloadLibraryAfterThread(data->module);
}

// The pool and the data stay until the process ends: the thread outlives this library, whose
// unload joins it.
void startUnloadThread(Bootstrap& bootstrap) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create_ex(&pool, nullptr, nullptr, nullptr) != APR_SUCCESS) return;
    apr_pool_tag(pool, "ComServerBootstrap::DllGetClassObject_pool");
    auto* data = new (apr_palloc(pool, sizeof(UnloadData))) UnloadData{moduleHandle.load(), {0}};
    try {
        util::AprThread::startSelfOwned([data] { unloadAfterStart(data); }, pool, UNLOAD_THREAD_STACK,
                                        util::AprThread::JOINABLE);
    } catch (const util::AprException& e) {
        bootstrap.getLog().log(util::Log::WARNING, "Unable to start the unload thread: %s",
                               util::formatAprError(e.getStatus()).c_str());
        apr_pool_destroy(pool);
        return;
    } catch (const std::bad_alloc&) {
        bootstrap.getLog().log(util::Log::WARNING, "Unable to start the unload thread: %s", "out of memory");
        apr_pool_destroy(pool);
        return;
    }
    data->start.store(1, std::memory_order_release);
}

// The process's .NET configuration from the registry and the environment; false when the agent
// is not wanted here (result then holds the answer for the runtime).
bool decide(Bootstrap& bootstrap, technology::dotnet::DotNetConfiguration& configuration, const GUID& clsid,
            const GUID& iid, void** ppv, HRESULT& result) {
    util::Log& log = bootstrap.getLog();
    technology::dotnet::AgentRegSetting settings(&log, platform::Registry::fromEnvironment());
    technology::dotnet::DotNetEnvironment environment(&log);
    if (!settings.readSettings(configuration)) {
        log.log(util::Log::SEVERE, "Unable to read process info from registry");
    }
    bootstrap.prepareLog(configuration);
    if (configuration.isEnvironmentDetection()) {
        technology::dotnet::applyDetectedAgentName(configuration, environment);
    } else {
        log.log(util::Log::INFO, "Skipping environment detection as requested");
    }
    launcher::bootstrap::logEntry(bootstrap, configuration, "DllGetClassObject");
    if (configuration.isActive()) return true;
    log.log(util::Log::INFO, "Agent has no active settings - running normally");
    if (configuration.isKeepDllInMemory()) {
        result = technology::dotnet::dummyDllGetClassObject(clsid, iid, ppv);
    } else {
        startUnloadThread(bootstrap);
        result = CLASS_E_CLASSNOTAVAILABLE;
    }
    return false;
}

HRESULT forwardClassObject(Bootstrap& bootstrap, const QvGuid* rclsid, const QvGuid* riid, void** ppv) {
    bootstrap.debugLog("%s", "DllGetClassObject");
    if (ppv != nullptr) *ppv = nullptr;
    if (!bootstrap.isLoaded()) return CLASS_E_CLASSNOTAVAILABLE;
    decltype(&DllGetClassObject) forward = nullptr;
    const apr_status_t status = bootstrap.getSymbol(forward, "DllGetClassObject");
    if (status != APR_SUCCESS) {
        bootstrap.getLog().log(util::Log::SEVERE, "DllGetClassObject(getSymbol): Error %d - %s", status,
                               bootstrap.getDsoErrorText(status).c_str());
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return forward(rclsid, riid, ppv);
}

HRESULT classObject(const QvGuid* rclsid, const QvGuid* riid, void** ppv) {
    if (Bootstrap* existing = family().latest()) return forwardClassObject(*existing, rclsid, riid, ppv);
    if (rclsid == nullptr || riid == nullptr || ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    auto* bootstrap = new Bootstrap();
    family().add(nullptr, std::unique_ptr<Bootstrap>(bootstrap));
    util::Log& log = bootstrap->getLog();
    const bool quiet = util::getEnvironmentBoolean(nullptr, "QV_DISABLEINITIALLOGGING", true);
    if (quiet) log.setEnabled(false);
    technology::dotnet::DotNetConfiguration configuration(&log, util::String("qvagent"), nullptr);
    HRESULT declined = CLASS_E_CLASSNOTAVAILABLE;
    if (!decide(*bootstrap, configuration, technology::dotnet::toGuid(*rclsid), technology::dotnet::toGuid(*riid), ppv,
                declined)) {
        return declined;
    }
    if (quiet) log.setEnabled(true);
    const apr_status_t status =
        bootstrap->loadAgent(Bootstrap::TECHNOLOGY_DOTNET, configuration, "qvagentcore", util::String(),
                             &launcher::bootstrap::prepareVantorilEnvironment, nullptr);
    if (status != APR_SUCCESS) {
        log.log(util::Log::SEVERE, "DllGetClassObject(loadAgent): Error %d - %s", status,
                bootstrap->getDsoErrorText(status).c_str());
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return forwardClassObject(*bootstrap, rclsid, riid, ppv);
}

__attribute__((constructor)) void libraryLoaded() {
    exitMarker = platform::ProcessExitMarker::create();
    DllMain(reinterpret_cast<void*>(&libraryLoaded), QV_DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void libraryUnloading() {
    // The agent core's threads still run when the process ends: it stays loaded then.
    if (exitMarker != nullptr && exitMarker->isProcessExiting()) return;
    platform::awaitLibraryUnloadThread();
    DllMain(reinterpret_cast<void*>(&libraryLoaded), QV_DLL_PROCESS_DETACH, nullptr);
    // The library leaves the process: without agent libraries it takes its families along.
    BootstrapFamily::releaseEmptyFamilies();
}

}  // namespace

QV_BOOTSTRAP_EXPORT int32_t DllGetClassObject(const QvGuid* rclsid, const QvGuid* riid, void** ppv) {
    Bootstrap* bootstrap = family().latest();
    return util::guardEntry(entrySite("DllGetClassObject", SOURCE, __LINE__), logOf(bootstrap),
                            CLASS_E_CLASSNOTAVAILABLE, [&]() -> HRESULT {
                                const HRESULT result = classObject(rclsid, riid, ppv);
                                bootstrap = family().latest();
                                return result;
                            });
}

QV_BOOTSTRAP_EXPORT int32_t DllCanUnloadNow(void) {
    Bootstrap* bootstrap = family().latest();
    if (bootstrap == nullptr || !bootstrap->isLoaded()) return S_OK;
    return util::guardEntry(entrySite("DllCanUnloadNow", SOURCE, __LINE__), logOf(bootstrap), S_OK, [&]() -> HRESULT {
        bootstrap->debugLog("%s", "DllCanUnloadNow");
        decltype(&DllCanUnloadNow) forward = nullptr;
        const apr_status_t status = bootstrap->getSymbol(forward, "DllCanUnloadNow");
        if (status != APR_SUCCESS) {
            bootstrap->getLog().log(util::Log::SEVERE, "DllCanUnloadNow: %s",
                                    bootstrap->getDsoErrorText(status).c_str());
            return S_OK;
        }
        return forward();
    });
}

QV_BOOTSTRAP_EXPORT int32_t DllMain(void* module, uint32_t reason, void* /*reserved*/) {
    moduleHandle.store(module);
    Bootstrap* bootstrap = family().latest();
    if (bootstrap != nullptr) bootstrap->debugLog("%s with reason %u", "DllMain", reason);
    if (reason != QV_DLL_PROCESS_DETACH || bootstrap == nullptr) return 1;
    return util::guardEntry(entrySite("DllMain", SOURCE, __LINE__), logOf(bootstrap), 0, [&]() -> int32_t {
        const apr_status_t status = bootstrap->unloadAgent();
        if (status != APR_SUCCESS) {
            bootstrap->getLog().log(util::Log::SEVERE, "DllMain: %s", util::formatAprError(status).c_str());
            return 0;
        }
        family().take(nullptr);
        return 1;
    });
}

QV_BOOTSTRAP_EXPORT int32_t DllRegisterServer(void) {
    return util::guardEntry(entrySite("DllRegisterServer", SOURCE, __LINE__), util::noLog, E_UNEXPECTED, [] {
        return technology::dotnet::registerLibraryContaining(reinterpret_cast<const void*>(&DllRegisterServer));
    });
}

QV_BOOTSTRAP_EXPORT int32_t DllUnregisterServer(void) {
    return util::guardEntry(
        entrySite("DllUnregisterServer", SOURCE, __LINE__), util::noLog, E_UNEXPECTED,
        []() -> HRESULT { return technology::dotnet::unregisterServer(platform::Registry::fromEnvironment()); });
}
