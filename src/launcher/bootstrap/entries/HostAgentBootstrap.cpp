// The bootstrap's host-agent service entries: getHostAgentService loads the agent core and
// forwards to its export of the same name without the program name; releaseHostAgentService stops
// the record, forwards and tears its Bootstrap down. Each record keeps its own Bootstrap.
#include <memory>

#include <qvhostagent.h>

#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "launcher/bootstrap/BootstrapFamily.h"
#include "technology/sdk/SDKConfiguration.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Log.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\host\\HostAgentBootstrap";
constexpr int64_t HOST_AGENT_WAIT = 5000000;

// Keyed by the service record handed to the caller. releaseHostAgentService passes the same
// pointer back to find the Bootstrap whose core made the record.
BootstrapFamily& family = BootstrapFamily::create();

using GetService = AgentService* (*)(int32_t, char**);
using ReleaseService = void (*)(AgentService*);

// APR passes errno through unshifted on Unix and adds 720000 to native Windows codes, so 2 and
// 720002 both carry native error 2, and 720110 carries 110. Other codes count as real input/output
// errors and are logged by the caller.
bool isNotFound(apr_status_t status) {
    return status == 2 || status == 720002 || status == 720003 || status == 720018 || status == 720110;
}

// Applies "<config directory>/qvhostagent.ini" when present; problems are logged, never fatal.
void applyConfigurationFile(Bootstrap& bootstrap, agent::Configuration& configuration) {
    util::Log& log = bootstrap.getLog();
    util::String path;
    {
        // The pool serves only the lookup of the directory and ends with this block, before the
        // file is loaded.
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HostAgentBootstrap_pool");
        path = configuration.getConfigDirectory(pool.getPool()) + "/qvhostagent.ini";
    }
    agent::config::ConfigFile file;
    // Loading and applying share one try block, so a ConfigException from either step ends in the
    // same warning and dump. Exceptions of other types leave this method and reach the guard in
    // getHostAgentService.
    try {
        file.load(path, &log);
        configuration.applyHostConfiguration(file.getRoot());
    } catch (const agent::config::ConfigException& e) {
        log.log(util::Log::WARNING, "getHostAgentService: Error in configuration: %s", e.what());
        log.log(util::Log::WARNING, "getHostAgentService: Parsed configuration:");
        file.dump(&log, util::Log::SEVERE, 0);
    } catch (const util::AprException& e) {
        // The ini file is optional: a missing one leaves the configuration as it was, without a
        // log line.
        if (!isNotFound(e.getStatus())) {
            log.log(util::Log::WARNING, "getHostAgentService: Input/output error while reading configuration file '%s': %s",
                    path.c_str(), e.what());
        }
    }
}

}  // namespace

// Both the owner and the raw pointer live outside the lambda, so the Bootstrap and its log outlast
// the lambda even when it throws. Any path that does not hand the Bootstrap to the family destroys
// it on return and answers null, unless the core had already answered a record.
QV_BOOTSTRAP_EXPORT AgentService* getHostAgentService(int32_t argc, char** argv) {
    std::unique_ptr<Bootstrap> bootstrap;
    Bootstrap* current = nullptr;
    AgentService* service = nullptr;
    util::guardEntry(entrySite("getHostAgentService", SOURCE, __LINE__), logOf(current), [&] {
        // The program name stays with the launcher.
        int32_t count = argc > 0 && argv != nullptr ? argc - 1 : 0;
        // With argc 3 the core sees two arguments starting at argv[1]; with argc 0 or a null argv
        // it sees a count of 0 and a null array.
        char** arguments = argc > 0 && argv != nullptr ? argv + 1 : nullptr;
        bootstrap.reset(current = new Bootstrap());
        technology::sdk::SDKConfiguration configuration(&bootstrap->getLog());
        // The order is built-in values, then the ini file, then the caller's arguments; each step
        // works on the configuration that the steps before it left.
        configuration.setAgentName("host");
        configuration.setConnectionWait(HOST_AGENT_WAIT);
        applyConfigurationFile(*bootstrap, configuration);
        configuration.parseOptions(count, arguments, false);
        GetService forward = launcher::bootstrap::loadAndFindExport<GetService>(
            *bootstrap, configuration, "getHostAgentService", "qvagentcore", util::String());
        if (forward == nullptr) return;
        service = forward(count, arguments);
        // Only a real record becomes a key. For a null one the Bootstrap stays with the local
        // owner and goes away on return, as nobody could release it later.
        if (service != nullptr) family.add(service, std::move(bootstrap));
    });
    return service;
}

QV_BOOTSTRAP_EXPORT void releaseHostAgentService(AgentService* service) {
    Bootstrap* none = nullptr;
    util::guardEntry(entrySite("releaseHostAgentService", SOURCE, __LINE__), logOf(none), [&] {
        // The record is stopped first, while the core that supplied its stop function is still
        // loaded; the teardown below comes after. Both a null record and a record without a stop
        // function are accepted here.
        if (service != nullptr && service->stop != nullptr) service->stop(service->context);
    });
    launcher::bootstrap::forwardAndTearDown<ReleaseService>(family, service, "releaseHostAgentService", SOURCE,
                                                            service);
}
