// What the Java agent's environment, controller, event sender, periodic tasks and time provider
// read of the Java agent beyond the shared agent's operations. The Java agent implements it;
// tests hand in doubles.
//
// Threads: the getters are called from the controller thread, the metrics timer thread and any
// monitored thread (getJvmtiEnvironment, through the time provider); the values they return are
// set during start-up, before those threads run.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

namespace technology::java {

class JavaAgentAccess {
public:
    // The calling thread's CPU time in nanoseconds as the JVMPI interface reports it.
    using JvmpiThreadCpuTime = jlong (*)();

    virtual ~JavaAgentAccess() = default;

    // Not owned; null until the interface agent stored it.
    virtual JavaVM* getJavaVM() const = 0;
    // The Java-side agent classes were defined in the virtual machine.
    virtual bool areAgentClassesDefined() const = 0;
    // JNI global reference to the thread group of the agent's own Java threads; null before it
    // was created (threads then attach into the main group).
    virtual jobject getAgentThreadGroup() const = 0;
    // Classes unloaded since the start.
    virtual int64_t getUnloadedClassCount() const = 0;
    // Clears cached method data after many class unloads; false when it could not.
    virtual bool cleanupMethods() = 0;
    // The virtual machine is an Azul Zing machine.
    virtual bool isZingVm() const = 0;
    // The JVMTI agent's environment; null without a JVMTI agent.
    virtual jvmtiEnv* getJvmtiEnvironment() const = 0;
    // The JVMPI agent's thread CPU clock; null without a JVMPI agent.
    virtual JvmpiThreadCpuTime getJvmpiThreadCpuTime() const = 0;
    // A heap copy of the virtual machine's system property, or null.
    virtual std::unique_ptr<char[]> getSystemProperty(JNIEnv* env, const char* name) = 0;
    // The class exclusions the collector sends (comma-separated patterns).
    virtual void setExclusions(const char* exclusions) = 0;
};

}  // namespace technology::java
