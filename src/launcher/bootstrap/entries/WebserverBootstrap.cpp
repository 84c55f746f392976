// The bootstrap's web-server entries: setBootstrapAgentPath; the IIS 6 filter entries and the
// IIS 7 module entry, which load their web-server agent library at the first call and afterwards
// only forward; the web-server master's service, loaded by getWebserverAgentService and torn down
// by releaseWebserverAgentService so that a restart loads afresh.
#include <qvwebserver.h>
#include <memory>
#include <mutex>
#include <new>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "launcher/bootstrap/WebserverLoader.h"
#include "platform/host/Iis.h"
#include "util/Log.h"
#include "util/NoDestructor.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;
namespace iis = platform::host::iis;

namespace {

constexpr const char* SOURCE = "src\\technology\\ws\\WebserverBootstrap";

// One entry family: its Bootstrap and the loaded library's entries, null until resolved.
template <typename Entries>
struct Family {
    // Held across the check, the load and the call that follows, so two first calls at the same
    // time cannot both load the library.
    std::mutex mutex;
    std::unique_ptr<Bootstrap> bootstrap;
    Entries entries;
};

// Pointers into the loaded filter library. A null getFilterVersion means that nothing has been
// loaded yet and makes GetFilterVersion try the load; terminateFilter may stay null even after a
// successful load.
struct FilterEntries {
    int (*getFilterVersion)(iis::FilterVersion*) = nullptr;
    uint32_t (*httpFilterProc)(void*, uint32_t, void*) = nullptr;
    int (*terminateFilter)(uint32_t) = nullptr;
};
struct ModuleEntries {
    iis::HRESULT (*registerModule)(uint32_t, iis::ModuleRegistrationInfo*, iis::GlobalServer*) = nullptr;
};
// The two entries are resolved at different times: getService when the service is first asked for,
// releaseService only when it is released.
struct ServiceEntries {
    AgentService* (*getService)(int32_t, char**) = nullptr;
    void (*releaseService)(AgentService*) = nullptr;
};

// Never destroyed: no library is unloaded at exit.
util::NoDestructor<Family<FilterEntries>> filterFamily;
util::NoDestructor<Family<ModuleEntries>> nativeModuleFamily;
util::NoDestructor<Family<ServiceEntries>> masterFamily;
// Short names for the objects above. They must stay below them, because objects in one source file
// are initialized in the order of their definition.
Family<FilterEntries>& filter = *filterFamily;
Family<ModuleEntries>& nativeModule = *nativeModuleFamily;
Family<ServiceEntries>& master = *masterFamily;

// Looks up one export and logs a failure at the level the caller chose, so a required and an
// optional entry can share this code. The format must hold exactly one %s, which receives the
// loader's error text.
template <typename Function>
bool resolve(Bootstrap& bootstrap, Function& function, const char* name, int32_t level, const char* format) {
    apr_status_t status = bootstrap.getSymbol(function, name);
    if (status == APR_SUCCESS) return true;
    util::Log::logAt(&bootstrap.getLog(), level, format, bootstrap.getDsoErrorText(status).c_str());
    return false;
}

// Loads the IIS 6 filter library and resolves its entries; false leaves nothing resolved.
bool loadFilter() {
    // Replaces the Bootstrap of an earlier failed attempt, if there is one. A failure below leaves
    // filter.entries untouched, so the next GetFilterVersion call tries again.
    filter.bootstrap.reset(new Bootstrap());
    Bootstrap& bootstrap = *filter.bootstrap;
    if (!launcher::bootstrap::bootstrapWebserverAgent("qvagent", bootstrap, "qviisagent6", "qviisagent6", nullptr)) {
        return false;
    }
    // Collected in a local record and published in one step at the end. If HttpFilterProc is found
    // but GetFilterVersion is not, the family's entries all stay null instead of being half
    // filled.
    FilterEntries entries;
    if (!resolve(bootstrap, entries.httpFilterProc, "HttpFilterProc", util::Log::SEVERE, "bootstrap: DSO error: %s") ||
        !resolve(bootstrap, entries.getFilterVersion, "GetFilterVersion", util::Log::SEVERE,
                 "bootstrap: DSO error: %s")) {
        return false;
    }
    // The result is ignored on purpose: without this entry the pointer stays null, and the
    // exported TerminateFilter answers 0 by itself.
    resolve(bootstrap, entries.terminateFilter, "TerminateFilter", util::Log::INFO,
            "bootstrap: the (optional) TerminateFilter is missing: %s");
    filter.entries = entries;
    return true;
}

}  // namespace

QV_BOOTSTRAP_EXPORT char* setBootstrapAgentPath(const char* path) {
    // No Bootstrap is created for this call, so there is no log to hand to the guard; the entry
    // site names standard error instead.
    return util::guardEntry<char*>({"setBootstrapAgentPath", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR},
                                   util::noLog, nullptr,
                                   [&]() -> char* { return launcher::bootstrap::setBootstrapAgentPathText(path); });
}

// The first call loads the library and later calls only forward. The result starts as 0, which IIS
// reads as FALSE, so a failed load tells the server that the filter did not initialize.
QV_BOOTSTRAP_EXPORT int GetFilterVersion(void* versionRecord) {
    auto* version = static_cast<iis::FilterVersion*>(versionRecord);
    int result = 0;
    Bootstrap* current = nullptr;
    util::guardEntry(entrySite("GetFilterVersion", SOURCE, __LINE__), logOf(current), [&] {
        std::lock_guard<std::mutex> guard(filter.mutex);
        if (filter.entries.getFilterVersion == nullptr) {
            bool loaded = loadFilter();
            current = filter.bootstrap.get();
            if (!loaded) return;
        }
        result = filter.entries.getFilterVersion(version);
    });
    return result;
}

QV_BOOTSTRAP_EXPORT uint32_t HttpFilterProc(void* context, uint32_t notificationType, void* notification) {
    auto forward = filter.entries.httpFilterProc;
    // Without a loaded library the request passes on to the next filter, so a missing agent does
    // not stop the server from handling it.
    return forward != nullptr ? forward(context, notificationType, notification) : iis::SF_STATUS_REQ_NEXT_NOTIFICATION;
}

QV_BOOTSTRAP_EXPORT int TerminateFilter(uint32_t flags) {
    auto forward = filter.entries.terminateFilter;
    return forward != nullptr ? forward(flags) : 0;
}

// The first call loads the library; each call that gets past that step is forwarded with the
// server's own arguments. The guard gets two fallback codes, a general failure and a separate one
// for lack of memory.
QV_BOOTSTRAP_EXPORT int32_t RegisterModule(uint32_t serverVersion, void* infoRecord, void* serverRecord) {
    auto* info = static_cast<iis::ModuleRegistrationInfo*>(infoRecord);
    auto* server = static_cast<iis::GlobalServer*>(serverRecord);
    Bootstrap* current = nullptr;
    return util::guardEntry<iis::HRESULT>(
        entrySite("RegisterModule", SOURCE, __LINE__), logOf(current),
        util::EntryFallback<iis::HRESULT>{iis::E_FAIL, iis::E_OUTOFMEMORY}, [&]() -> iis::HRESULT {
            std::lock_guard<std::mutex> guard(nativeModule.mutex);
            current = nativeModule.bootstrap.get();
            if (nativeModule.entries.registerModule == nullptr) {
                // The new Bootstrap is created before reset destroys that of an earlier failed
                // attempt, so current already points to the new one by then.
                nativeModule.bootstrap.reset(current = new Bootstrap());
                Bootstrap& bootstrap = *nativeModule.bootstrap;
                // The server record may be null; the description is then built without an
                // application pool name.
                launcher::bootstrap::IISOptionsStringConsumer consumer(launcher::bootstrap::describeIisServer(
                    serverVersion, server != nullptr ? server->getAppPoolName() : nullptr));
                // The export is looked up only if the load succeeded. After a failed load
                // registerModule is still null, so the next call starts again with a new
                // Bootstrap.
                if (!launcher::bootstrap::bootstrapWebserverAgent("qvagent", bootstrap, "qviisagent7", "qviisagent7",
                                                                  &consumer) ||
                    !resolve(bootstrap, nativeModule.entries.registerModule, "RegisterModule", util::Log::SEVERE,
                             "bootstrap: DSO error: %s")) {
                    return static_cast<iis::HRESULT>(iis::ERROR_INTERNAL_ERROR);
                }
            }
            return nativeModule.entries.registerModule(serverVersion, info, server);
        });
}

QV_BOOTSTRAP_EXPORT AgentService* getWebserverAgentService(int32_t argc, char** argv) {
    AgentService* service = nullptr;
    Bootstrap* current = nullptr;
    util::guardEntry(entrySite("getWebserverAgentService", SOURCE, __LINE__), logOf(current), [&] {
        std::lock_guard<std::mutex> guard(master.mutex);
        // While the library is loaded, a further call skips the load and asks the same library for
        // a service. After releaseWebserverAgentService the pointer is null again, and the next
        // call loads afresh.
        if (master.entries.getService == nullptr) {
            master.bootstrap.reset(current = new Bootstrap());
            if (!launcher::bootstrap::bootstrapWebserverAgent("qvwsagent", *current, "qvwsagent", "qvwsagent",
                                                              nullptr) ||
                !resolve(*current, master.entries.getService, "getWebserverAgentService", util::Log::SEVERE,
                         "bootstrap: DSO error: getWebserverAgentService: %s")) {
                // The assignment clears current before reset destroys the Bootstrap, so the guard
                // is not left with a pointer to a destroyed object.
                master.bootstrap.reset(current = nullptr);
                return;
            }
        }
        // Unlike getHostAgentService, this forwards the arguments whole, program name included.
        service = master.entries.getService(argc, argv);
    });
    return service;
}

QV_BOOTSTRAP_EXPORT void releaseWebserverAgentService(AgentService* service) {
    Bootstrap* current = nullptr;
    util::guardEntry(entrySite("releaseWebserverAgentService", SOURCE, __LINE__), logOf(current), [&] {
        std::lock_guard<std::mutex> guard(master.mutex);
        if (master.entries.releaseService != nullptr) {
            master.entries.releaseService(service);
            return;
        }
        current = master.bootstrap.get();
        // With no Bootstrap, because nothing was loaded or the service was already released, there
        // is nothing to forward or tear down. If the export is missing, the Bootstrap and
        // getService are kept.
        if (current == nullptr ||
            !resolve(*current, master.entries.releaseService, "releaseWebserverAgentService", util::Log::SEVERE,
                     "bootstrap: DSO error: releaseWebserverAgentService: %s")) {
            return;
        }
        // The order matters: the library must release its service while it is still loaded. Then
        // current is cleared before its Bootstrap is destroyed.
        master.entries.releaseService(service);
        current = nullptr;
        master.bootstrap.reset();
        // Both pointers lead into the library just given up, so they are cleared along with it.
        // The null getService is what makes the next getWebserverAgentService load again.
        master.entries = ServiceEntries();
    });
}
