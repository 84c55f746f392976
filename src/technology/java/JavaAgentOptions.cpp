/*
 * Holds back options meant for the Java side until the start-up apply lends a JNI environment.
 * applyDefaults(env) parks the address of the caller's pointer in environment_ for one call, and
 * both initAgentOptions and publishJavaOption are handed it from there. The shared apply comes
 * last, so the Java side is initialised before its options are published.
 */
#include "technology/java/JavaAgentOptions.h"

#include <cstring>

#include "technology/java/JavaAgent.h"
#include "technology/java/JavaOptionNames.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology::java {

JavaAgentOptions::JavaAgentOptions(util::Log* log, JavaAgent* agent) : agent::AgentOptions(log), agent_(agent) {}

JavaAgentOptions::~JavaAgentOptions() = default;

bool JavaAgentOptions::setOption(const char* name, const char* value, bool flag) {
    if (!isJavaSideName(name)) return true;
    if (std::strcmp(name, DO_NOT_GET_SYSTEM_PROPERTIES) == 0) {
        // Null counts as empty and clears the flag, as does a later value other than "true".
        doNotGetSystemProperties_ = util::String(value != nullptr ? value : "").equalsIgnoreCase("true");
    }
    if (!isDefaultsApplied()) return true;
    return publishJavaOption(agent_, name, value, flag ? environment_ : nullptr, false);
}

void JavaAgentOptions::applyDefaults(bool flag) {
    if (doNotGetSystemProperties_) {
        util::Log* log = getLog();
        if (util::Log::isLoggable(log, util::Log::INFO)) {
            log->log(util::Log::INFO,
                     "[AgentOptions] optionDoNotGetSystemPropertiesJava is true, not getting any system properties.");
        }
    } else if (agent_ != nullptr) {
        JNIEnv* own = nullptr;
        agent_->initAgentOptions(flag && environment_ != nullptr ? *environment_ : own);
    }
    agent::AgentOptions::applyDefaults(flag);
}

void JavaAgentOptions::applyDefaults(JNIEnv*& env) {
    // Points at the caller's variable, so it is reset both on return and on a throw.
    environment_ = &env;
    try {
        applyDefaults(true);
    } catch (...) {
        environment_ = nullptr;
        throw;
    }
    environment_ = nullptr;
}

}  // namespace technology::java
