// The Java agent's debug flags: the native flags of agent::DebugFlags, and the flags whose names
// end in "Java", which belong to the Java-side class DebugFlags. Those are stored (accepted)
// until the flags are applied to the Java side (applyDefaults with a JNI environment, during the
// agent's start); from then on each is published through JavaAgent::readJavaOption.
//
// Threads: as agent::DebugFlags; the environment handed to applyDefaults is used only during
// that call, under the set's lock.
#pragma once

#include <jni.h>

#include "agent/DebugFlags.h"

namespace technology::java {

class JavaAgent;

class JavaDebugFlags : public agent::DebugFlags {
public:
    // log and agent are not owned; agent may be null (then nothing can be published).
    JavaDebugFlags(util::Log* log, JavaAgent* agent);
    ~JavaDebugFlags() override;

    // A name ending in "Java": true before the flags are applied; afterwards the result of
    // publishing it (with the environment of applyDefaults when flag is true, else one obtained
    // for the calling thread). Any other name: agent::DebugFlags::setOption.
    bool setOption(const char* name, const char* value, bool flag) override;

    // Applies the flags to the Java side (BaseAgentOptions::applyDefaults) with env, which may
    // be null (then one is obtained for the calling thread and stored in env).
    void applyDefaults(JNIEnv*& env);
    using agent::DebugFlags::applyDefaults;

private:
    JavaAgent* agent_;
    JNIEnv** environment_ = nullptr;
};

}  // namespace technology::java
