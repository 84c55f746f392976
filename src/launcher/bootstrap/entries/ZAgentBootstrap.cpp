// The bootstrap's remote-agent service entries: getZAgentService loads the remote agent library
// "qvzagent" (from the remote agent itself when one is configured to connect to, else from the
// collector) and forwards to its export of the same name; releaseZAgentService stops the record,
// forwards and tears its Bootstrap down. Each record keeps its own Bootstrap. The remote agent
// library is given a fetch of the agent library for the mainframe-side bootstraps it serves: a
// Bootstrap of its own options in fetch-only mode for the requested platform.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qvhostagent.h>
#include <qvzagent.h>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "launcher/bootstrap/QvzAgentBootstrap.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/Bin.h"
#include "util/Log.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\zagent\\ZAgentBootstrap";
constexpr const char* NO_BOOTSTRAP =
    "The bootstrapping of the PellinAgent failed. Verify that the TolvarAgent is running, connected to a quorvanel "
    "collector, and that the PellinAgent can connect to it.";

BootstrapFamily& family = BootstrapFamily::create();

using GetService = AgentService* (*)(int32_t, char**);
using ReleaseService = void (*)(AgentService*);
using SetLibraryFetch = void (*)(ZAgentLibraryFetch, void*);

// The options of the remote agent that was given the fetch, and its library's setter. It lives as
// long as the process: a fetch may still run on the remote agent's threads while it is taken back.
struct LibraryFetchContext {
    std::vector<std::string> options;
    AgentService* service = nullptr;
    SetLibraryFetch setter = nullptr;
};
std::mutex fetchMutex;
LibraryFetchContext fetchContext;

// The agent library for a mainframe-side platform, as the remote agent's own options find it
// with the local-only switch cleared: from the collector or the storage, not loaded.
bool fetchForMainframe(void*, uint8_t os, uint8_t arch, uint8_t apiBits, ZAgentLibrary* library) noexcept {
    if (library == nullptr) return false;
    std::unique_ptr<Bootstrap> bootstrap;
    Bootstrap* current = nullptr;
    // false: no bootstrapper could be made, or the fetch failed on an exception.
    return util::guardEntry<bool>(entrySite("setZAgentLibraryFetch", SOURCE, __LINE__), logOf(current), false, [&] {
        std::vector<std::string> options;
        {
            std::lock_guard<std::mutex> hold(fetchMutex);
            options = fetchContext.options;
        }
        bootstrap.reset(current = new Bootstrap());
        zagent::base::ZConfiguration configuration(&bootstrap->getLog(), "qvzagent", "qvzagent");
        std::vector<const char*> arguments;
        for (const std::string& option : options) arguments.push_back(option.c_str());
        arguments.push_back("nobootstrap=false");
        configuration.parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        bootstrap->setTargetPlatform(launcher::bootstrap::Platform{os, arch, apiBits});
        bootstrap->setFetchOnly(true);
        library->status =
            bootstrap->loadAgent(Bootstrap::TECHNOLOGY_NATIVE, configuration, "qvzagent", "zagent", nullptr, nullptr);
        library->path[0] = '\0';
        library->digestLength = 0;
        if (library->status == APR_SUCCESS) {
            const util::String path = bootstrap->getAgentBinaryPath();
            // A path that does not fit counts as none.
            if (path.length() < static_cast<int32_t>(sizeof(library->path))) {
                std::memcpy(library->path, path.c_str(), static_cast<size_t>(path.length()) + 1);
            }
        }
        const util::Bin* hash = bootstrap->getAgentHash();
        if (hash != nullptr && hash->getLength() <= sizeof(library->digest)) {
            std::memcpy(library->digest, hash->getData(), hash->getLength());
            library->digestLength = hash->getLength();
        }
        return true;
    });
}

// Gives the remote agent of service the fetch, when its library takes one and none has it yet.
void installLibraryFetch(Bootstrap& bootstrap, AgentService* service, int32_t argc, char** argv) {
    SetLibraryFetch setter = nullptr;
    if (bootstrap.getSymbol(setter, "setZAgentLibraryFetch") != APR_SUCCESS || setter == nullptr) return;
    std::lock_guard<std::mutex> hold(fetchMutex);
    if (fetchContext.service != nullptr) return;
    fetchContext.options.clear();
    for (int32_t i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr) fetchContext.options.emplace_back(argv[i]);
    }
    fetchContext.service = service;
    fetchContext.setter = setter;
    setter(&fetchForMainframe, nullptr);
}

// Takes the fetch back from the remote agent of service before its library goes.
void removeLibraryFetch(AgentService* service) {
    std::lock_guard<std::mutex> hold(fetchMutex);
    if (fetchContext.service == nullptr || fetchContext.service != service) return;
    fetchContext.setter(nullptr, nullptr);
    fetchContext.service = nullptr;
    fetchContext.setter = nullptr;
}

}  // namespace

QV_BOOTSTRAP_EXPORT AgentService* getZAgentService(int32_t argc, char** argv) {
    std::unique_ptr<Bootstrap> bootstrap;
    // The first Bootstrap's log serves the configuration until the call ends.
    std::unique_ptr<Bootstrap> first;
    Bootstrap* current = nullptr;
    AgentService* service = nullptr;
    util::guardEntry(entrySite("getZAgentService", SOURCE, __LINE__), logOf(current), [&] {
        int32_t count = argc > 0 && argv != nullptr ? argc - 1 : 0;
        char** arguments = argc > 0 && argv != nullptr ? argv + 1 : nullptr;
        bootstrap.reset(current = new Bootstrap());
        zagent::base::ZConfiguration configuration(&bootstrap->getLog(), "qvzagent", "qvzagent");
        configuration.parseOptions(count, arguments, false);
        if (configuration.hasRemoteAgent()) {
            bootstrap->getLog().log(util::Log::FINE, "Bootstrapping for a PellinAgent.");
            first = std::move(bootstrap);
            current = nullptr;
            bootstrap.reset(current = new launcher::bootstrap::QvzAgentBootstrap());
        }
        GetService forward = launcher::bootstrap::loadAndFindExport<GetService>(
            *bootstrap, configuration, "getZAgentService", "qvzagent", "zagent");
        if (forward == nullptr) return;
        service = forward(argc, argv);
        if (service == nullptr) return;
        installLibraryFetch(*bootstrap, service, argc, argv);
        family.add(service, std::move(bootstrap));
    });
    if (current == nullptr) std::fprintf(stderr, "%s\n", NO_BOOTSTRAP);
    return service;
}

QV_BOOTSTRAP_EXPORT void releaseZAgentService(AgentService* service) {
    Bootstrap* none = nullptr;
    util::guardEntry(entrySite("releaseZAgentService", SOURCE, __LINE__), logOf(none), [&] {
        if (service != nullptr && service->stop != nullptr) service->stop(service->context);
        removeLibraryFetch(service);
    });
    launcher::bootstrap::forwardAndTearDown<ReleaseService>(family, service, "releaseZAgentService", SOURCE, service);
}
