/*
 * Loads the web-server agent library and prepares the option string for a hand-over to the newer
 * product. bootstrapWebserverAgent parses the ini file, lends its root to the consumer and starts
 * the load with prepareWebserverVantorilOptions as callback; that callback builds the string from
 * the configuration and the lent section and gives it to the consumer. Without a hand-over the
 * loaded library is told the bootstrap's path instead. That path and the environment helpers are
 * process-wide state, each behind its own mutex, while the configuration objects live for one
 * call.
 */
#include "launcher/bootstrap/WebserverLoader.h"

#include <apr_env.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/Configuration.h"
#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "launcher/bootstrap/DotNetEntry.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/SecretMasking.h"
#include "util/Url.h"

namespace launcher::bootstrap {

namespace {

constexpr int64_t WEBSERVER_WAIT = 5000000;

// Guards bootstrapAgentPath. The buffer has static storage and so starts zeroed, which makes the
// path read as empty until it is first set.
std::mutex pathMutex;
char bootstrapAgentPath[BOOTSTRAP_AGENT_PATH_SIZE];

// Serializes getEnvironmentValue and setEnvironmentValue with each other; code that calls getenv
// or setenv directly is not held back by it.
std::mutex environmentMutex;

// The loader's configuration: nothing on the console until the file says otherwise.
class WebserverConfiguration : public agent::Configuration {
public:
    WebserverConfiguration(util::Log* log, const char* name) : agent::Configuration(log, util::String(name)) {
        consoleLogLevel_ = util::Log::NONE;
        setConnectionWait(WEBSERVER_WAIT);
    }
};

using agent::config::ConfigNode;

// How one directive of the web-server configuration becomes options of the option string.
enum class Form { TEXT, POSITIVE_SIZE, LOG_FILE, CHAINLET_TAGGING, RUM, TRAFFIC };

// A null directive marks a row computed from several directives. Such a row needs a form that
// appendTranslation handles before its findChild call, as RUM and TRAFFIC are.
struct Translation {
    const char* directive;
    const char* key;
    Form form;
};

constexpr Translation TRANSLATIONS[] = {
    {"logfilepath", "logfile", Form::LOG_FILE},
    {"logfilesize", "logfilesize", Form::POSITIVE_SIZE},
    {"debugbootstrap", "debugbootstrap", Form::TEXT},
    {"storage", "storage", Form::TEXT},
    {"sharedmemoryheapsize", "shmheapsize", Form::POSITIVE_SIZE},
    {"removetag", "chainlettagging", Form::CHAINLET_TAGGING},
    {"compressinjectedresponse", "allowinjectedhtmlcompression", Form::TEXT},
    {"iisincomingheader", "iisurlheadername", Form::TEXT},
    {"iisinjectionspeedup", "iisinjectionspeedup", Form::TEXT},
    {nullptr, "debugRUMNative", Form::RUM},
    {"debugmodule", "debugHookingNative", Form::TEXT},
    {"debugdisableiisinjectionspeedup", "debugIISDisableCompressionSpeedupNative", Form::TEXT},
    {nullptr, "debugBrokerTrafficNative", Form::TRAFFIC},
    {"debugkivomobilestatus60", "debugKivoMobileStatus60Native", Form::TEXT},
    {"debugfiltertimings", "debugFilterTimingsNative", Form::TEXT},
    {"debugsuppresswebrequestheadermodification", "debugSuppressWebRequestHeaderModificationNative", Form::TEXT},
    {"overridehostname", "overridehostname", Form::TEXT},
};

bool isTrue(const ConfigNode& section, const char* directive) {
    const ConfigNode* node = section.findChild(directive);
    return node != nullptr && node->getBooleanValue(false);
}

void appendTranslation(util::String& text, const Translation& row, const ConfigNode& section,
                       const util::String& agentName, const util::String& environmentName) {
    if (row.form == Form::RUM) {
        // One true directive of the three is enough, and the option is still appended only once.
        if (isTrue(section, "debuginjection") || isTrue(section, "debugrequests") ||
            isTrue(section, "debughttpfilterwrapper")) {
            appendOption(text, row.key, "true");
        }
        return;
    }
    if (row.form == Form::TRAFFIC) {
        // With debugtraffic true both options are appended; with only debugreportprotocol true,
        // just the row's own key is.
        bool traffic = isTrue(section, "debugtraffic");
        if (traffic || isTrue(section, "debugreportprotocol")) appendOption(text, row.key, "true");
        if (traffic) appendOption(text, "debugTrafficNative", "true");
        return;
    }
    const ConfigNode* node = section.findChild(row.directive);
    if (node == nullptr) return;
    switch (row.form) {
        case Form::LOG_FILE: {
            // The directive gives a directory and the file name is built here: for /var/log, agent
            // "web" and environment "prod" the option is logfile=/var/log/qv_web[prod].log, or
            // qv_web.log without an environment.
            util::String path = util::Path::normalize(node->getValue());
            path.append("/qv_").append(agentName);
            if (environmentName.isEmpty()) {
                path.append(".log");
            } else {
                path.append("[").append(environmentName).append("].log");
            }
            appendOption(text, row.key, path);
            break;
        }
        case Form::POSITIVE_SIZE: {
            // Zero stands for an unusable size as well as a configured 0, and both leave the
            // option out.
            uint64_t size = node->getSizeValue(0);
            if (size > 0) appendOption(text, row.key, util::String::valueOf(size));
            break;
        }
        case Form::CHAINLET_TAGGING:
            // The meaning is inverted: removetag true becomes chainlettagging=false, and a value
            // that is not a boolean counts as false and gives "true".
            appendOption(text, row.key, node->getBooleanValue(false) ? "false" : "true");
            break;
        default:
            appendOption(text, row.key, node->getValue());
            break;
    }
}

}  // namespace

// Each option brings its own leading comma, so callers can append in any order;
// buildWebserverVantorilOptions strips the first one at the end.
void appendOption(util::String& text, const char* key, const util::String& value) {
    text.append(",").append(key).append("=").append(value);
}

OptionsStringConsumer::~OptionsStringConsumer() = default;

void OptionsStringConsumer::setOptions(const ConfigNode* configuration) { configuration_ = configuration; }

// The base class drops the string; a derived class overrides this to pass it on.
void OptionsStringConsumer::consume(const util::String&, bool, util::Log*) {}

util::String OptionsStringConsumer::getServerDescription() { return util::String(); }

void IISOptionsStringConsumer::consume(const util::String& options, bool debug, util::Log* log) {
    // Only the logged copy is masked; the environment variable receives the full string.
    if (debug)
        util::Log::logAt(log, util::Log::DEBUG, "Setting QV_IIS_OPTIONS to %s", util::maskSecrets(options).c_str());
    setEnvironmentValue("QV_IIS_OPTIONS", options);
}

util::String buildWebserverVantorilOptions(agent::Configuration& configuration,
                                           const util::ArrayList<util::String>& urls, const ConfigNode* section,
                                           const util::String& environmentName) {
    util::String text;
    // The name is appended unconditionally, so the text is never empty and substring(1) removes
    // just its leading comma. Agent "web", no environment and the URLs a and b begin the result
    // with name=web,server=a;b before the log settings.
    appendOption(text, "name", configuration.getAgentName());
    if (!environmentName.isEmpty()) appendOption(text, "environmentname", environmentName);
    appendOption(text, "server", util::String::join(urls, ';', false));
    appendVantorilLogOptions(text, configuration);
    if (section != nullptr) {
        for (const Translation& row : TRANSLATIONS) {
            appendTranslation(text, row, *section, configuration.getAgentName(), environmentName);
        }
    }
    return text.substring(1);
}

void prepareWebserverVantorilOptions(PreparationContext& context) {
    // The holder travels as an untyped pointer, so whoever fills it must store an
    // OptionsStringConsumer pointer, as bootstrapWebserverAgent does; a pointer to another type
    // would be misread here. The server description fetched below becomes the environmentname
    // option.
    auto* consumer = static_cast<OptionsStringConsumer*>(context.optionHolder);
    if (consumer == nullptr) return;
    util::String description = consumer->getServerDescription();
    util::String options = buildWebserverVantorilOptions(*context.configuration, context.endpointUrls,
                                                         consumer->getOptions(), description);
    consumer->consume(options, context.debug, context.log);
}

bool bootstrapWebserverAgent(const char* configurationName, Bootstrap& bootstrap, const char* libraryBaseName,
                             const char* additionalInformation, OptionsStringConsumer* consumer) {
    util::Log& log = bootstrap.getLog();
    WebserverConfiguration configuration(&log, configurationName);
    util::String path;
    {
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "WebserverLoader_pool");
        path = configuration.getConfigDirectory(pool.getPool()) + "/qvwsagent.ini";
    }
    agent::config::ConfigFile file;
    file.setWarnOnUnknownDirectives(false);
    technology::ws::WebserverOptions::registerKeys(file);
    technology::ws::WebserverDebugFlags::registerDirectives(file);
    try {
        file.load(path, &log);
        // The file's settings must be applied before the console level is read from them; until
        // then the level is NONE from the constructor. A ConfigException from any of these steps
        // ends in the handler that dumps what was parsed.
        configuration.applyHostConfiguration(file.getRoot());
        log.setConsoleLevel(configuration.getConsoleLogLevel());
        configuration.loadCollectorList();
    } catch (const agent::config::ConfigException& e) {
        // No load follows: the bootstrap log opens now, so that the reason reaches its file.
        bootstrap.prepareLog(configuration);
        log.log(util::Log::SEVERE, "bootstrap: Error in configuration: %s", e.what());
        log.log(util::Log::SEVERE, "bootstrap: Parsed configuration:");
        file.dump(&log, util::Log::SEVERE, 0);
        return false;
    } catch (const util::AprException& e) {
        bootstrap.prepareLog(configuration);
        log.log(util::Log::SEVERE, "bootstrap: Input/output error while reading configuration file '%s': %s",
                path.c_str(), e.what());
        return false;
    }

    // The consumer sees the parsed file while the load runs only.
    struct Forget {
        // The consumer may outlive this call, but file is a local. As forget is declared after
        // file, it is destroyed first, so the consumer's pointer is cleared on each return below
        // before the parsed tree goes away.
        OptionsStringConsumer* consumer;
        ~Forget() {
            if (consumer != nullptr) consumer->setOptions(nullptr);
        }
    } forget{consumer};
    if (consumer != nullptr) consumer->setOptions(&file.getRoot());

    apr_status_t status = bootstrap.loadAgent(Bootstrap::TECHNOLOGY_WEBSERVER, configuration, libraryBaseName,
                                              additionalInformation, &prepareWebserverVantorilOptions, consumer);
    if (status != APR_SUCCESS) {
        log.log(util::Log::SEVERE, "bootstrap: Failed to load agent: %s", bootstrap.getDsoErrorText(status).c_str());
        return false;
    }
    // After a hand-over the loaded library is the newer product's, which got its settings through
    // the consumer, so the path step is skipped.
    if (bootstrap.isVantorilHandOver()) return true;

    // A path recorded earlier through setBootstrapAgentPathText wins; otherwise the directory
    // holding the library found by the configuration is used.
    util::String agentPath = getBootstrapAgentPath();
    if (agentPath.isEmpty()) {
        try {
            util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "WebserverLoader_path");
            agentPath = util::Path::getParent(configuration.getAgentPath(pool.getPool()));
        } catch (const util::AprException& e) {
            log.log(util::Log::SEVERE, "bootstrap: Failed to determine bootstrap agent path: %s",
                    util::formatAprError(e.getStatus()).c_str());
            return false;
        }
    }
    void (*setPath)(const char*) = nullptr;
    status = bootstrap.getSymbol(setPath, "setBootstrapAgentPath");
    // The agent is already loaded at this point, so a library without this function costs a
    // warning and the call still returns true.
    if (status != APR_SUCCESS) {
        log.log(util::Log::WARNING, "bootstrap: DSO error: setBootstrapAgentPath: %s -- ignoring",
                bootstrap.getDsoErrorText(status).c_str());
    } else {
        setPath(agentPath.c_str());
    }
    return true;
}

char* setBootstrapAgentPathText(const char* path) {
    std::lock_guard<std::mutex> guard(pathMutex);
    // One byte is reserved for the terminator, so at most 8191 characters are copied. Null or
    // empty input gives length 0, skips the copy and clears the path. The result points at the
    // terminator inside the shared buffer: for a 10-character path, 10 bytes past its start.
    std::size_t length = path != nullptr ? strnlen(path, BOOTSTRAP_AGENT_PATH_SIZE - 1) : 0;
    if (length > 0) std::memcpy(bootstrapAgentPath, path, length);
    bootstrapAgentPath[length] = '\0';
    return bootstrapAgentPath + length;
}

util::String getBootstrapAgentPath() {
    std::lock_guard<std::mutex> guard(pathMutex);
    return util::String(bootstrapAgentPath);
}

bool getEnvironmentValue(const char* name, util::String& value) {
    // The lock is held until the text is copied, because a later change to the environment may
    // invalidate the pointer from getenv. A 300-character value yields its first 127; when the
    // variable is unset, value keeps its old content.
    std::lock_guard<std::mutex> guard(environmentMutex);
    const char* text = name != nullptr ? std::getenv(name) : nullptr;
    if (text == nullptr) return false;
    value = util::String(text, static_cast<int32_t>(strnlen(text, ENVIRONMENT_VALUE_LIMIT)));
    return true;
}

apr_status_t setEnvironmentValue(const char* name, const util::String& value) {
    std::lock_guard<std::mutex> guard(environmentMutex);
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "WebserverLoader_env");
    return apr_env_set(name, value.c_str(), pool.getPool());
}

const char* getIisVersionText(uint32_t serverVersion) {
    struct Release {
        uint32_t version;
        const char* text;
    };
    static constexpr Release RELEASES[] = {
        {7, "IIS 7.0"}, {0x50007, "IIS 7.5"}, {0x80000, "IIS 8.0"}, {0x80005, "IIS 8.5"}, {0xA0000, "IIS 10.0"},
    };
    // Versions are compared for equality, not by range, so 0x80001 gives plain "IIS". The texts
    // are literals that the caller must not free.
    for (const Release& release : RELEASES) {
        if (release.version == serverVersion) return release.text;
    }
    return "IIS";
}

util::String describeIisServer(uint32_t serverVersion, const char16_t* appPoolName) {
    // For 0xA0000 and the pool "DefaultAppPool" this gives "IIS 10.0-DefaultAppPool"; the dash is
    // appended even when there is no pool name.
    util::String text(getIisVersionText(serverVersion));
    return text.append("-").append(util::wideTextToString(appPoolName));
}

}  // namespace launcher::bootstrap
