/*
 * Routes each debug option to one of two flag sets and adds two integer options to the agent
 * library's table. The constructor installs the connector, which tries the web-server flags first
 * and hands the rest to the base class.
 */
#include "wsmaster/WebserverAgentConfiguration.h"

#include "agent/AgentOptions.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace agent::wsmaster {

bool WebserverDebugFlagsConnector::setOption(const char* name, const char* value, bool flag) {
    if (name != nullptr && technology::ws::WebserverDebugFlags::isKnownFlag(name)) {
        // The raw value goes on here; flag counts only for agent debug flags.
        technology::ws::WebserverDebugFlags::setFromOption(name, value);
        return true;
    }
    return DebugFlags::setOption(name, value, flag);
}

WebserverAgentConfiguration::WebserverAgentConfiguration(util::Log* log) : Configuration(log, "qvagentcore") {
    replaceOptionSets(std::make_unique<WebserverDebugFlagsConnector>(log_, nullptr), nullptr);
}

WebserverAgentConfiguration::~WebserverAgentConfiguration() = default;

void WebserverAgentConfiguration::registerOptions(OptionTable& table) {
    Configuration::registerOptions(table);
    registerOption(table, "parentpid", nullptr, Option::INTEGER, &parentPid_);
    registerOption(table, "pipe", nullptr, Option::INTEGER, &pipe_);
}

}  // namespace agent::wsmaster
