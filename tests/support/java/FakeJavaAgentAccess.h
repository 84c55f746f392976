// What the Java components read of the Java agent, as fields a test sets. For tests only.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "technology/java/JavaAgentAccess.h"

namespace testsupport {

// Getters return the public fields as they stand, without locking, so set them before other
// threads read them.
class FakeJavaAgentAccess : public technology::java::JavaAgentAccess {
public:
    JavaVM* getJavaVM() const override { return vm; }
    bool areAgentClassesDefined() const override { return agentClassesDefined; }
    jobject getAgentThreadGroup() const override { return threadGroup; }
    int64_t getUnloadedClassCount() const override { return unloadedClasses; }
    // Counts each call, whatever result the test has chosen.
    bool cleanupMethods() override {
        ++cleanups;
        return cleanupResult;
    }
    bool isZingVm() const override { return zing; }
    jvmtiEnv* getJvmtiEnvironment() const override { return jvmti; }
    JvmpiThreadCpuTime getJvmpiThreadCpuTime() const override { return jvmpiCpuTime; }
    // Null means the property is not set; a property set to an empty text gives an array holding
    // just the terminator. The caller owns the copy, so later changes to the map do not reach it.
    std::unique_ptr<char[]> getSystemProperty(JNIEnv*, const char* name) override {
        auto it = properties.find(name);
        if (it == properties.end()) return nullptr;
        std::unique_ptr<char[]> copy(new char[it->second.size() + 1]);
        std::memcpy(copy.get(), it->second.c_str(), it->second.size() + 1);
        return copy;
    }
    // Null is stored as a marker text, so a test can tell it from an empty text or from no call at
    // all.
    void setExclusions(const char* text) override { exclusions = text != nullptr ? text : "<null>"; }

    JavaVM* vm = nullptr;
    bool agentClassesDefined = false;
    jobject threadGroup = nullptr;
    int64_t unloadedClasses = 0;
    bool cleanupResult = true;
    int cleanups = 0;
    bool zing = false;
    jvmtiEnv* jvmti = nullptr;
    JvmpiThreadCpuTime jvmpiCpuTime = nullptr;
    std::map<std::string, std::string> properties;
    std::string exclusions;
};

}  // namespace testsupport
