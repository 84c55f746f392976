/*
 * Tests option names for the case-sensitive ending "Java" and forwards options to the agent.
 */
#include "technology/java/JavaOptionNames.h"

#include <cstring>

#include "technology/java/JavaAgent.h"

namespace technology::java {

bool isJavaSideName(const char* name) {
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    // The length test comes first, because for "abc" the pointer name + length - 4 would lie
    // before the string.
    return length >= 4 && std::strcmp(name + length - 4, "Java") == 0;
}

bool publishJavaOption(JavaAgent* agent, const char* name, const char* value, JNIEnv** environment,
                       bool debugFlag) {
    if (agent == nullptr) return false;
    JNIEnv* own = nullptr;
    JNIEnv*& env = environment != nullptr ? *environment : own;
    return agent->readJavaOption(name, value, env, debugFlag);
}

}  // namespace technology::java
