// The agent core's JVMPI export; nothing escapes into the virtual machine.
#include <qvjavaagent.h>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "util/EntryGuard.h"

using technology::java::jvmpi::JvmpiAgent;

JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void*) {
    return util::guardEntry<jint>(
        {"JVM_OnLoad", "src\\technology\\java\\jvmpi\\JvmpiAgent", __LINE__, util::EntrySite::STANDARD_ERROR},
        [] {
            // The log is fetched through a function because the agent instance may still be null
            // here; in that case there is no log to hand over and the function returns null.
            JvmpiAgent* agent = JvmpiAgent::getInstance();
            return agent != nullptr ? agent->getLog() : nullptr;
        },
        -1, [&] { return JvmpiAgent::onLoad(vm, options); });
}
