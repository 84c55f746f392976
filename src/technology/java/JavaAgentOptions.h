// The Java agent's agent options: every name beginning with "option" is accepted; those ending
// in "Java" belong to the Java-side class AgentOptions and are stored until the options are
// applied to the Java side (applyDefaults with a JNI environment, during the agent's start),
// then published through JavaAgent::readJavaOption. "optionDoNotGetSystemPropertiesJava"
// ("true" in any case) also keeps the Java side from reading its deprecated system properties.
//
// Threads: as agent::AgentOptions; the environment handed to applyDefaults is used only during
// that call, under the set's lock.
#pragma once

#include <jni.h>

#include "agent/AgentOptions.h"

namespace technology::java {

class JavaAgent;

class JavaAgentOptions : public agent::AgentOptions {
public:
    static constexpr const char* DO_NOT_GET_SYSTEM_PROPERTIES = "optionDoNotGetSystemPropertiesJava";

    // log and agent are not owned; agent may be null (then nothing can be published).
    JavaAgentOptions(util::Log* log, JavaAgent* agent);
    ~JavaAgentOptions() override;

    // A name not ending in "Java": accepted, nothing else. Otherwise as JavaDebugFlags::setOption.
    bool setOption(const char* name, const char* value, bool flag) override;
    // Unless do-not-get-system-properties is set (logged at info), JavaAgent::initAgentOptions;
    // then the base's apply, which publishes the "Java" options.
    void applyDefaults(bool flag) override;
    // applyDefaults(true) with env (may be null, as for JavaDebugFlags::applyDefaults).
    void applyDefaults(JNIEnv*& env);

    bool isDoNotGetSystemProperties() const { return doNotGetSystemProperties_; }

private:
    JavaAgent* agent_;
    bool doNotGetSystemProperties_ = false;
    JNIEnv** environment_ = nullptr;
};

}  // namespace technology::java
