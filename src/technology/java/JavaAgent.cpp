#include "technology/java/JavaAgent.h"

#include <atomic>

#include "technology/java/AutoJniString.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"

namespace technology::java {

namespace {

std::atomic<JavaAgent*> currentJavaAgent{nullptr};

constexpr const char* PUBLISH_METHOD = "publishAgentOption";
constexpr const char* PUBLISH_SIGNATURE = "(Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char* INIT_METHOD = "initAgentOptionsWithDeprecatedSystemProperties";
constexpr const char* INIT_SIGNATURE = "()V";

}  // namespace

JavaAgent::JavaAgent() : SharedAgent(TECHNOLOGY_JAVA, nullptr) { currentJavaAgent.store(this); }

JavaAgent::~JavaAgent() {
    JavaAgent* self = this;
    currentJavaAgent.compare_exchange_strong(self, nullptr);
    if (configuration_ == javaConfiguration_.get()) configuration_ = nullptr;
}

JavaAgent* JavaAgent::getCurrent() { return currentJavaAgent.load(); }

void JavaAgent::setJavaConfiguration(JavaConfiguration* configuration) {
    javaConfiguration_.reset(configuration);
    configuration_ = configuration;
}

void JavaAgent::initAgentOptions(JNIEnv*& env) {
    invokeOptionsMethod(env, AGENT_OPTIONS_CLASS, INIT_METHOD, nullptr, nullptr);
}

bool JavaAgent::readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag) {
    return invokeOptionsMethod(env, debugFlag ? DEBUG_FLAGS_CLASS : AGENT_OPTIONS_CLASS, PUBLISH_METHOD,
                               name != nullptr ? name : "", value != nullptr ? value : "");
}

bool JavaAgent::invokeOptionsMethod(JNIEnv*& env, const char* className, const char* method, const char* name,
                                    const char* value) {
    if (JniUtil::getJniEnv(this, &env) == nullptr) return false;
    const char* signature = name != nullptr ? PUBLISH_SIGNATURE : INIT_SIGNATURE;
    try {
        if (name == nullptr) {
            JniUtil::callStaticMethod(this, env, className, method, signature, 'v');
        } else {
            AutoJniString javaName(this, env, name);
            AutoJniString javaValue(this, env, value);
            JniUtil::callStaticMethod(this, env, className, method, signature, 'v', javaName.getJavaString(),
                                      javaValue.getJavaString());
        }
        return true;
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log_, util::Log::SEVERE)) {
            log_->log(util::Log::SEVERE, "[AgentOptions] Unable to invoke %s.%s%s: %s", className, method, signature,
                      e.what());
        }
        return false;
    }
}

}  // namespace technology::java
