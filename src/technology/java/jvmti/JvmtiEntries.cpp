// The agent core's JVMTI exports; none lets an exception reach the virtual machine.
#include <qvjavaagent.h>

#include "technology/java/jvmti/JvmtiAgent.h"
#include "util/EntryGuard.h"

using technology::java::jvmti::JvmtiAgent;

namespace {

// Exports the entry points that the virtual machine looks up by name in an agent library, and
// forwards each to JvmtiAgent through guardEntry.
constexpr const char* SOURCE = "src/technology/java/jvmti/JvmtiEntries.cpp";

// Passed as a function and not as a log, because the agent may not exist yet when the guard is set
// up; null means there is no log.
util::Log* agentLog() {
    JvmtiAgent* agent = JvmtiAgent::getInstance();
    return agent != nullptr ? agent->getLog() : nullptr;
}

}  // namespace

// The fallback -1 matters: a non-zero result makes the virtual machine give up its start.
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    return util::guardEntry<jint>({"Agent_OnLoad", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, agentLog, -1,
                                  [&] { return JvmtiAgent::onLoad(vm, options); });
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
    return util::guardEntry<jint>({"Agent_OnAttach", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, agentLog, -1,
                                  [&] { return JvmtiAgent::onAttach(vm, options); });
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
    util::guardEntry({"Agent_OnUnload", SOURCE, __LINE__, util::EntrySite::STANDARD_ERROR}, agentLog,
                     [] { JvmtiAgent::onUnload(); });
}
