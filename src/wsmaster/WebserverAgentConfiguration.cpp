#include "wsmaster/WebserverAgentConfiguration.h"

namespace agent::wsmaster {

bool WebserverDebugFlagsConnector::setOption(const char* name, const char* value, bool flag) {
    if (name != nullptr && flags_.isKnownFlag != nullptr && flags_.setFromOption != nullptr &&
        flags_.isKnownFlag(name)) {
        flags_.setFromOption(name, value);
        return true;
    }
    return DebugFlags::setOption(name, value, flag);
}

WebserverAgentConfiguration::WebserverAgentConfiguration(util::Log* log, const WebserverDebugFlagAccess& flags)
    : Configuration(log, "qvagentcore"), webserverFlags_(flags) {
    delete debugFlags_;
    debugFlags_ = nullptr;
    debugFlags_ = new WebserverDebugFlagsConnector(log_, nullptr, flags);
}

WebserverAgentConfiguration::~WebserverAgentConfiguration() = default;

void WebserverAgentConfiguration::registerOptions(OptionTable& table) {
    Configuration::registerOptions(table);
    registerOption(table, "parentpid", nullptr, Option::INTEGER, &parentPid_);
    registerOption(table, "pipe", nullptr, Option::INTEGER, &pipe_);
}

}  // namespace agent::wsmaster
