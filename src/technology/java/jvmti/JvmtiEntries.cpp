// The agent core's JVMTI exports; none lets an exception reach the virtual machine.
#include <qvjavaagent.h>

#include "technology/java/jvmti/JvmtiAgent.h"

using technology::java::jvmti::JvmtiAgent;

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    try {
        return JvmtiAgent::onLoad(vm, options);
    } catch (...) {
        return -1;
    }
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
    try {
        return JvmtiAgent::onAttach(vm, options);
    } catch (...) {
        return -1;
    }
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
    try {
        JvmtiAgent::onUnload();
    } catch (...) {
    }
}
