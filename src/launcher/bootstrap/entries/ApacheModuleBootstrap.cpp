// The bootstrap as an Apache module: the library exports the module record qvagent_module, filled
// at library load from the template of the Apache release found in the process. Its register-hooks
// function loads the Apache agent module of that release through the web-server loader, makes it
// register under qvagent_module (its moduleToUse) and forwards the call; the one directive,
// ApacheNodeName, goes to the agent module's own handler or, after a hand-over to the newer agent
// product, to that module's "VantorilConfig" directive.
//
// The record layout is the installed httpd headers' module structure. Apache calls these
// functions on its configuration thread only.
#include <apr_general.h>
// clang-format off
#include <httpd.h>
#include <http_config.h>
// clang-format on

#include <iterator>
#include <memory>

#include "launcher/bootstrap/ApacheLoader.h"
#include "launcher/bootstrap/BootstrapFamily.h"
#include "util/Apr.h"
#include "util/Dso.h"
#include "util/EntryGuard.h"
#include "util/Log.h"

using launcher::bootstrap::Bootstrap;
using launcher::bootstrap::entrySite;

namespace {

// A template: index -1, the agent's module name, no handle, successor, handlers or commands.
constexpr module makeTemplate(int version, int minorVersion, unsigned long cookie) {
    module record{};
    record.version = version;
    record.minor_version = minorVersion;
    record.module_index = -1;
    record.name = "src\\technology\\webserver\\apache\\ApacheAgent";
    record.magic = cookie;
    return record;
}

}  // namespace

// The templates (module interface number, minor number and magic cookie of each release) and the
// record Apache loads, all zeros until the library's load fills it.
#define QV_APACHE_EXPORT __attribute__((visibility("default")))
extern "C" {
QV_APACHE_EXPORT module qvagent_module_20 = makeTemplate(20020903, 14, 0x41503230UL);
QV_APACHE_EXPORT module qvagent_module_22 = makeTemplate(20051115, 23, 0x41503232UL);
QV_APACHE_EXPORT module qvagent_module_24 = makeTemplate(20120211, 0, 0x41503234UL);
QV_APACHE_EXPORT module qvagent_module = {};
QV_APACHE_EXPORT module* moduleToUse = &qvagent_module;
}

namespace {

constexpr const char* SOURCE = "src\\technology\\webserver\\apache\\ApacheModuleBootstrap";

// The names of the server's own module on this platform: its library where it has one, and the
// program (Debian names it apache2, other systems httpd).
const char* const SERVER_MODULES[] = {"libhttpd", "apache2", "httpd"};
constexpr int32_t SERVER_MODULE_COUNT = static_cast<int32_t>(std::size(SERVER_MODULES));
// This platform's server reads its configuration in the process that serves (or starts the
// serving children by fork): there is no parent that only starts configuration-reading children.
constexpr bool SEPARATE_PARENT = false;

using TakeOne = const char* (*)(cmd_parms*, void*, const char*);

// Directive handlers travel as the headers' generic function type.
cmd_func toCommandFunction(TakeOne handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}
TakeOne toTakeOne(cmd_func handler) { return reinterpret_cast<TakeOne>(reinterpret_cast<void (*)()>(handler)); }

using GetRevision = void (*)(ap_version_t*);
using GetText = const char* (*)();

const char* handleApacheNodeName(cmd_parms* parameters, void* directoryConfiguration, const char* value);

command_rec commands[] = {
    {"ApacheNodeName", toCommandFunction(&handleApacheNodeName), nullptr, OR_ALL, TAKE1, "node name of this sub agent"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

ap_version_t revision{};
const char* versionString = "(irrelevant for qvagent)";
const char* detectedVersion = "(version not determined)";

// The Bootstrap of the agent module loaded last, its record and version code.
std::unique_ptr<Bootstrap> apacheBootstrap;
module* loadedModule = nullptr;
int32_t loadedVersion = 0;

void setVantorilConfig(util::Log* log, module* record, const util::String& options) {
    if (options.isEmpty()) return;
    if (record->cmds == nullptr) {
        util::Log::logAt(log, util::Log::WARNING, "Vantoril doesn't provide cmds -- cannot set config");
        return;
    }
    for (const command_rec* command = record->cmds; command->name != nullptr; ++command) {
        if (util::String(command->name).equals("VantorilConfig") && command->args_how == TAKE1 &&
            command->func != nullptr) {
            util::Log::logAt(log, util::Log::INFO, "Using option string %s", options.c_str());
            toTakeOne(command->func)(nullptr, nullptr, options.c_str());
            return;
        }
    }
    util::Log::logAt(log, util::Log::WARNING,
                     "Vantoril doesn't provide a VantorilConfig directive -- cannot set config");
}

util::Log* apacheLog() { return apacheBootstrap != nullptr ? &apacheBootstrap->getLog() : nullptr; }

// A failure is logged and the configuration goes on.
const char* handleApacheNodeName(cmd_parms*, void*, const char* value) {
    return util::guardEntry<const char*>(
        entrySite("ApacheNodeName", SOURCE, __LINE__), apacheLog, nullptr, [&]() -> const char* {
            launcher::bootstrap::setEnvironmentValue("QV_APACHE_NODE_NAME", value != nullptr ? value : "");
            if (loadedModule != nullptr) {
                util::String options("environmentname=");
                options.append(launcher::bootstrap::formatApacheServerDescription(loadedVersion, value));
                setVantorilConfig(apacheLog(), loadedModule, options);
            }
            return nullptr;
        });
}

// Loads the agent module of versionCode and forwards the register-hooks call; nothing when this
// call does not load or the module cannot be used.
void bootstrapApacheModule(int32_t versionCode, apr_pool_t* pool) {
    if (!launcher::bootstrap::checkAndMarkBootstrapped(SEPARATE_PARENT)) return;
    std::unique_ptr<Bootstrap> bootstrap(new Bootstrap());
    util::Log& log = bootstrap->getLog();
    struct CloseLog {
        util::Log& log;
        ~CloseLog() { log.closeFile(); }
    } closeLog{log};

    util::String name;
    name.format("qvapacheagent%d", static_cast<int>(versionCode));
    launcher::bootstrap::ApacheOptionsStringConsumer consumer(versionCode);
    if (!launcher::bootstrap::bootstrapWebserverAgent("qvagent", *bootstrap, name.c_str(), name.c_str(), &consumer)) {
        return;
    }
    log.log(util::Log::INFO, "Apache reports revision %d.%d.%d(%s)", revision.major, revision.minor, revision.patch,
            revision.add_string != nullptr ? revision.add_string : "");
    log.log(util::Log::INFO, "Apache reports version string %s", versionString);
    log.log(util::Log::INFO, "=> Detected Apache version %s", detectedVersion);

    module** moduleToUse = nullptr;
    apr_status_t status = bootstrap->getSymbol(moduleToUse, "moduleToUse");
    if (status != APR_SUCCESS) {
        log.log(util::Log::SEVERE, "bootstrap: DSO error: %s", bootstrap->getDsoErrorText(status).c_str());
        return;
    }
    *moduleToUse = &qvagent_module;
    module* record = nullptr;
    status = bootstrap->getSymbol(record, "qvagent_module");
    if (status != APR_SUCCESS) {
        log.log(util::Log::SEVERE, "bootstrap: DSO error: %s", bootstrap->getDsoErrorText(status).c_str());
        return;
    }
    const util::String& options = consumer.getOptionString();
    if (options.isEmpty()) {
        if (record->cmds != nullptr) {
            const command_rec& first = record->cmds[0];
            commands[0].func = first.func;
            commands[0].cmd_data = first.cmd_data;
            commands[0].req_override = first.req_override;
            commands[0].args_how = first.args_how;
            commands[0].errmsg = first.errmsg;
        } else {
            qvagent_module.cmds = nullptr;
        }
    }
    setVantorilConfig(&log, record, options);
    record->register_hooks(pool);
    setVantorilConfig(&log, record, options);

    // The previous agent module's Bootstrap goes; the library stays loaded while this one holds it.
    apacheBootstrap = std::move(bootstrap);
    loadedModule = record;
    loadedVersion = versionCode;
}

// A failure is logged (to the agent module loaded before, or the standard error stream) and the
// server runs without the agent.
void registerHooks(int32_t versionCode, apr_pool_t* pool) {
    util::guardEntry(entrySite("register_hooks", SOURCE, __LINE__), apacheLog,
                     [&] { bootstrapApacheModule(versionCode, pool); });
}

void registerHooks20(apr_pool_t* pool) { registerHooks(20, pool); }
void registerHooks22(apr_pool_t* pool) { registerHooks(22, pool); }
void registerHooks24(apr_pool_t* pool) { registerHooks(24, pool); }

}  // namespace

namespace {

void useTemplate(const module& source, const char* version, void (*registerHooks)(apr_pool_t*)) {
    qvagent_module = source;
    detectedVersion = version;
    qvagent_module.register_hooks = registerHooks;
}

void detectApacheServer() {
    GetRevision getRevision = nullptr;
    void* address = nullptr;
    if (util::Dso::findSymbol("ap_get_server_revision", false, SERVER_MODULE_COUNT, SERVER_MODULES, &address)) {
        getRevision = reinterpret_cast<GetRevision>(address);
        getRevision(&revision);
        if (revision.major == 2 && revision.minor == 0) return useTemplate(qvagent_module_20, "2.0", &registerHooks20);
        if (revision.major == 2 && revision.minor == 2) return useTemplate(qvagent_module_22, "2.2", &registerHooks22);
        if (revision.major == 2 && revision.minor == 4) return useTemplate(qvagent_module_24, "2.4", &registerHooks24);
    }
    if (!util::Dso::findSymbol("ap_get_server_version", false, SERVER_MODULE_COUNT, SERVER_MODULES, &address) &&
        !util::Dso::findSymbol("ap_get_server_description", false, SERVER_MODULE_COUNT, SERVER_MODULES, &address)) {
        return;
    }
    const char* text = reinterpret_cast<GetText>(address)();
    if (text == nullptr) return;
    versionString = text;
    switch (launcher::bootstrap::chooseApacheVersion(text)) {
        case 20:
            return useTemplate(qvagent_module_20, "2.0", &registerHooks20);
        case 22:
            return useTemplate(qvagent_module_22, "2.2", &registerHooks22);
        case 24:
            return useTemplate(qvagent_module_24, "2.4", &registerHooks24);
        default:
            return;
    }
}

// At library load: the record for the server found, with the bootstrap's directive.
struct AtLoad {
    AtLoad() {
        if (util::initializeApr() != APR_SUCCESS) return;
        util::guardEntry(entrySite("qvagent_module", SOURCE, __LINE__), util::noLog, [] { detectApacheServer(); });
        qvagent_module.cmds = commands;
        util::terminateApr();
    }
} atLoad;

}  // namespace
