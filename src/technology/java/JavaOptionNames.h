// What the Java option sets share: which names belong to the Java side, and their publication.
#pragma once

#include <jni.h>

namespace technology::java {

class JavaAgent;

// True for a name that ends in "Java".
bool isJavaSideName(const char* name);

// Publishes name=value through agent->readJavaOption with *environment (a null environment
// pointer or environment: one obtained for the calling thread). False without an agent.
bool publishJavaOption(JavaAgent* agent, const char* name, const char* value, JNIEnv** environment,
                       bool debugFlag);

}  // namespace technology::java
