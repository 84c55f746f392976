// The bootstrap's remote-agent service entries: getZAgentService loads the remote agent library
// "qvzagent" (from the remote agent itself when one is configured to connect to, else from the
// collector) and forwards to its export of the same name; releaseZAgentService stops the record,
// forwards and tears its Bootstrap down. Each record keeps its own Bootstrap.
#include <cstdio>
#include <memory>

#include <qvhostagent.h>

#include "launcher/bootstrap/BootstrapFamily.h"
#include "launcher/bootstrap/QvzAgentBootstrap.h"
#include "technology/zagent/ZConfiguration.h"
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
        agent::zagent::ZConfiguration configuration(&bootstrap->getLog(), "qvzagent", "qvzagent");
        configuration.parseOptions(count, arguments, false);
        if (configuration.hasRemoteAgent()) {
            bootstrap->getLog().log(util::Log::FINE, "Bootstrapping for a PellinAgent.");
            first = std::move(bootstrap);
            current = nullptr;
            bootstrap.reset(current = new launcher::bootstrap::QvzAgentBootstrap());
        }
        launcher::bootstrap::logEntry(*bootstrap, configuration, "getZAgentService");
        apr_status_t status =
            bootstrap->loadAgent(Bootstrap::TECHNOLOGY_NATIVE, configuration, "qvzagent", "zagent", nullptr, nullptr);
        if (status != APR_SUCCESS) {
            launcher::bootstrap::logEntryFailure(*bootstrap, "getZAgentService", status);
            return;
        }
        GetService forward = launcher::bootstrap::findExport<GetService>(*bootstrap, "getZAgentService");
        if (forward == nullptr) return;
        service = forward(argc, argv);
        if (service != nullptr) family.add(service, std::move(bootstrap));
    });
    if (current == nullptr) std::fprintf(stderr, "%s\n", NO_BOOTSTRAP);
    return service;
}

QV_BOOTSTRAP_EXPORT void releaseZAgentService(AgentService* service) {
    Bootstrap* none = nullptr;
    util::guardEntry(entrySite("releaseZAgentService", SOURCE, __LINE__), logOf(none), [&] {
        if (service != nullptr && service->stop != nullptr) service->stop(service->context);
    });
    launcher::bootstrap::forwardAndTearDown<ReleaseService>(family, service, "releaseZAgentService", SOURCE, service);
}
