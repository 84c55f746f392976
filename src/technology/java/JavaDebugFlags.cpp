/*
 * Splits debug options between the native flag set and the Java side, and lends the caller's JNI
 * environment to setOption while the defaults are being applied.
 */
#include "technology/java/JavaDebugFlags.h"

#include "technology/java/JavaAgent.h"
#include "technology/java/JavaOptionNames.h"

namespace technology::java {

JavaDebugFlags::JavaDebugFlags(util::Log* log, JavaAgent* agent) : agent::DebugFlags(log), agent_(agent) {}

JavaDebugFlags::~JavaDebugFlags() = default;

bool JavaDebugFlags::setOption(const char* name, const char* value, bool flag) {
    if (!isJavaSideName(name)) return agent::DebugFlags::setOption(name, value, flag);
    if (!isDefaultsApplied()) return true;
    return publishJavaOption(agent_, name, value, flag ? environment_ : nullptr, true);
}

void JavaDebugFlags::applyDefaults(JNIEnv*& env) {
    // Points at the caller's variable, which may not outlive this call, so both ways out set it
    // back to null.
    environment_ = &env;
    try {
        BaseAgentOptions::applyDefaults(true);
    } catch (...) {
        environment_ = nullptr;
        throw;
    }
    environment_ = nullptr;
}

}  // namespace technology::java
