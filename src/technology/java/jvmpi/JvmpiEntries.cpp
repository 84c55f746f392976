// The agent core's JVMPI export; nothing escapes into the virtual machine.
#include <qvjavaagent.h>

#include "technology/java/jvmpi/JvmpiAgent.h"

JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void*) {
    try {
        return technology::java::jvmpi::JvmpiAgent::onLoad(vm, options);
    } catch (...) {
        return -1;
    }
}
