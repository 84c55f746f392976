// The common part of the Java agents (JVMTI and JVMPI): a shared agent of technology type 1 that
// holds what every Java component reaches through it: the Java configuration, the JavaVM, the
// JNI cache and the out-of-memory counter, and the publication of "Java" options and flags to
// the Java-side agent classes.
//
// There is at most one Java agent in a process: the constructor makes it the current Java agent
// (getCurrent), the destructor clears that pointer. The natives and the interface agents' callbacks
// reach the agent through it.
//
// Threads: the JavaVM and the configuration are stored by the loading thread before other threads
// use the agent. The out-of-memory counter is changed by any thread that builds a JniException
// from an OutOfMemoryError and read and reset by the instrumentation client's ping.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "technology/java/JniCache.h"
#include "technology/shared/SharedAgent.h"

namespace technology::java {

class JavaConfiguration;

class JavaAgent : public technology::shared::SharedAgent {
public:
    static constexpr const char* AGENT_OPTIONS_CLASS = "com/quorvanel/diagnostics/agent/AgentOptions";
    static constexpr const char* DEBUG_FLAGS_CLASS = "com/quorvanel/diagnostics/agent/DebugFlags";

    // Technology type 1, the agent's own log. Throws as SharedAgent.
    JavaAgent();
    ~JavaAgent() override;

    // Virtual operations added after the shared agent's.

    // Lets the Java side read its deprecated system properties: the static
    // AgentOptions.initAgentOptionsWithDeprecatedSystemProperties()V. env may be null: it is then
    // obtained for the calling thread (and stored in env). Failures are logged, never thrown.
    virtual void initAgentOptions(JNIEnv*& env);
    // Publishes one option (debugFlag false: to AgentOptions) or debug flag (true: to DebugFlags)
    // through the class's static publishAgentOption(String, String). env as above. False when
    // the call raised a Java exception or no environment could be had (logged).
    virtual bool readJavaOption(const char* name, const char* value, JNIEnv*& env, bool debugFlag);

    // The current Java agent; null when none exists.
    static JavaAgent* getCurrent();

    // The Java configuration; null until it is stored. setJavaConfiguration takes ownership (the
    // previous one is deleted) and makes it the base agent's configuration too.
    JavaConfiguration* getJavaConfiguration() const { return javaConfiguration_.get(); }
    void setJavaConfiguration(JavaConfiguration* configuration);

    // Not owned; null until the interface agent stores it at load.
    JavaVM* getJavaVM() const { return javaVM_; }
    void setJavaVM(JavaVM* vm) { javaVM_ = vm; }

    JniCache& getJniCache() { return jniCache_; }

    // Out-of-memory errors met as JniExceptions since the last reset.
    int32_t getOutOfMemoryCount() const { return outOfMemoryCount_.load(std::memory_order_relaxed); }
    void setOutOfMemoryCount(int32_t count) { outOfMemoryCount_.store(count, std::memory_order_relaxed); }
    void incrementOutOfMemoryCount() { outOfMemoryCount_.fetch_add(1, std::memory_order_relaxed); }

private:
    // Calls the static method name "()V" or "(Ljava/lang/String;Ljava/lang/String;)V" of
    // className; logs "[AgentOptions] Unable to invoke %s.%s%s: %s" on failure.
    bool invokeOptionsMethod(JNIEnv*& env, const char* className, const char* method, const char* name,
                             const char* value);

    std::atomic<int32_t> outOfMemoryCount_{0};
    JavaVM* javaVM_ = nullptr;
    JniCache jniCache_;
    std::unique_ptr<JavaConfiguration> javaConfiguration_;
};

}  // namespace technology::java
