/*
 * Builds the option text for the .NET agent of the newer product and publishes it in the
 * environment of the current process. prepareVantorilEnvironment drives the work: it reads the
 * active flag, has buildDotNetVantorilOptions combine it with the configuration and the endpoint
 * URLs, then sets the variable. The helpers share one convention, that an option is appended
 * together with its leading comma, so the finished text has one comma too many at its front.
 */
#include "launcher/bootstrap/DotNetEntry.h"

#include "agent/Configuration.h"
#include "launcher/bootstrap/WebserverLoader.h"
#include "platform/Thread.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace launcher::bootstrap {

namespace {

util::String levelName(int32_t level) {
    util::String name(util::Log::getLevelName(level));
    return name.trim();
}

// Unset gives false silently; a value outside the four accepted words also gives false, but with a
// warning. It is arbitrary text from the environment, hence the masking before it is logged.
bool isAgentActive(util::Log* log) {
    util::String value;
    if (!getEnvironmentValue("QV_AGENTACTIVE", value)) return false;
    if (value.equalsIgnoreCase("true") || value.equalsIgnoreCase("yes")) return true;
    if (!value.equalsIgnoreCase("false") && !value.equalsIgnoreCase("no")) {
        util::Log::logAt(log, util::Log::WARNING, "invalid argument '%s' for option 'active' - using default 'false'",
                         util::maskSecrets(value).c_str());
    }
    return false;
}

}  // namespace

void appendVantorilLogOptions(util::String& text, const agent::Configuration& configuration) {
    if (configuration.getFileLogLevel() != -1)
        appendOption(text, "loglevel", levelName(configuration.getFileLogLevel()));
    if (configuration.getConsoleLogLevel() != -1) {
        appendOption(text, "loglevelcon", levelName(configuration.getConsoleLogLevel()));
    }
    if (!configuration.getLogFile().isEmpty()) appendOption(text, "logfile", configuration.getLogFile());
}

util::String buildDotNetVantorilOptions(const agent::Configuration& configuration, bool active,
                                        const util::ArrayList<util::String>& urls) {
    util::String text(active ? ",active=true" : ",active=false");
    appendOption(text, "name", configuration.getConfiguredAgentName());
    appendOption(text, "server", util::String::join(urls, ';', false));
    appendVantorilLogOptions(text, configuration);
    if (!configuration.getOverrideHostName().isEmpty()) {
        appendOption(text, "overridehostname", configuration.getOverrideHostName());
    }
    // Drops the leading comma: ",active=true,name=web" becomes "active=true,name=web".
    return text.substring(1);
}

void prepareVantorilEnvironment(PreparationContext& context) {
    constexpr const char* NAME = "technology::dotnet::prepareVantorilEnvironment";
    if (context.configuration == nullptr) return;
    const bool debug = context.debug && util::Log::isLoggable(context.log, util::Log::DEBUG);
    if (debug) context.log->log(util::Log::DEBUG, "%s: setting vantoril environment variables.", NAME);
    util::String text =
        buildDotNetVantorilOptions(*context.configuration, isAgentActive(context.log), context.endpointUrls);
    util::String name;
    // Process 4242 gets "QV_DOTNET_OPTIONS_4242"; a child that inherits the environment has
    // another id and so does not take this text for its own.
    name.format("QV_DOTNET_OPTIONS_%d", static_cast<int>(platform::currentProcessId()));
    if (debug) {
        context.log->log(util::Log::DEBUG, "%s: %s=%s", NAME, name.c_str(), util::maskSecrets(text).c_str());
    }
    setEnvironmentValue(name.c_str(), text);
}

}  // namespace launcher::bootstrap
