// The bootstrap's message-broker entries: bipInitializeUserExits loads the broker agent library
// once and forwards to its export of the same name; bipTerminateUserExits forwards, unloads it and
// tears the Bootstrap down.
#include <apr_env.h>

#include <memory>
#include <qvbootstrap.h>

#include "agent/Configuration.h"
#include "launcher/bootstrap/BootstrapFamily.h"
#include "util/AprPool.h"
#include "util/Log.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::BootstrapFamily;
using launcher::bootstrap::entrySite;
using launcher::bootstrap::logOf;

namespace {

constexpr const char* SOURCE = "src\\technology\\wsmb\\MBAgentBootstrap";
constexpr int64_t BROKER_WAIT = 5000000;
// Holds its Bootstrap under the null key, since the broker's calls carry no handle. An entry in
// the family also serves as the mark that initialization has already run.
BootstrapFamily& family = BootstrapFamily::create();

using UserExits = void (*)();

// Sets the variable for the whole process, so code loaded afterwards can read it. The log line
// needs both the context's debug flag and a log that accepts DEBUG; the variable is set either
// way. The pool is scratch memory for this one call.
void setVariable(launcher::bootstrap::PreparationContext& context, const char* name, const util::String& value) {
    if (context.debug && util::Log::isLoggable(context.log, util::Log::DEBUG)) {
        context.log->log(util::Log::DEBUG, "Setting %s to: %s", name, value.c_str());
    }
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "MBAgentBootstrap_env");
    apr_env_set(name, value.c_str(), pool.getPool());
}

}  // namespace

namespace launcher::bootstrap {

// Hands the newer agent product its endpoints and agent name through the environment.
void prepareBrokerVantorilEnvironment(PreparationContext& context) {
    setVariable(context, "QV_CONNECTION_POINT", util::String::join(context.endpointUrls, ';', false));
    setVariable(context, "QV_AGENTNAME", context.configuration->getAgentName());
}

}  // namespace launcher::bootstrap

QV_BOOTSTRAP_EXPORT void bipInitializeUserExits() {
    // A repeated call neither loads nor forwards again, so the broker library is not initialized
    // twice under one Bootstrap.
    if (Bootstrap* existing = family.latest()) {
        existing->debugLog("bipInitializeUserExits");
        return;
    }
    Bootstrap* bootstrap = nullptr;
    util::guardEntry(entrySite("bipInitializeUserExits", SOURCE, __LINE__), logOf(bootstrap), [&] {
        std::unique_ptr<Bootstrap> created(bootstrap = new Bootstrap());
        // Registered before the load, so a later call finds this Bootstrap even if the load fails,
        // and returns early. The raw pointer stays usable because only the ownership moves, not
        // the object.
        family.add(nullptr, std::move(created));
        agent::Configuration configuration(&bootstrap->getLog(), util::String("qvagent"));
        // This name also reaches the environment: the preparation function passed below reads it
        // back from the configuration and writes it to QV_AGENTNAME.
        configuration.setAgentName("WebSphere_MB");
        configuration.setConnectionWait(BROKER_WAIT);
        configuration.parseOptions(0, nullptr, true);
        if (UserExits forward = launcher::bootstrap::loadAndFindExport<UserExits>(
                *bootstrap, configuration, "bipInitializeUserExits", "qvwsmbagent", "wsmb",
                &launcher::bootstrap::prepareBrokerVantorilEnvironment)) {
            // Without the export nothing is forwarded and the entry simply returns, as it has no
            // result with which to report a failure.
            forward();
        }
    });
}

QV_BOOTSTRAP_EXPORT void bipTerminateUserExits() {
    // The null key matches the one used in bipInitializeUserExits, and the export takes no
    // arguments, so none follow SOURCE.
    launcher::bootstrap::forwardAndTearDown<UserExits>(family, nullptr, "bipTerminateUserExits", SOURCE);
}
