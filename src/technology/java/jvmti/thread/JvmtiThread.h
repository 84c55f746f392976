// The Java threads of a JVMTI virtual machine for thread dumps: collected with their stacks
// (GetAllStackTraces, at most 512 frames each), written as thread, frame and monitor records,
// with the other threads suspended for the dump when the option threaddumpsuspendthreads says
// so. Created at load and set as the agent's thread implementation.
//
// Threads: collectThreads to releaseThreads run on the dump thread (the controller, attached to
// the virtual machine) inside its JNI local frame; getCurrentThreadData on any Java thread.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "agent/thread/Thread.h"
#include "agent/thread/ThreadDumpClient.h"

namespace technology::java {
class JavaAgent;
}

namespace technology::java::jvmti::thread {

class JvmtiThreadSuspender;

class JvmtiThread : public agent::thread::Thread {
public:
    static constexpr jint MAX_FRAMES = 512;
    // The JVMTI state bits of the Java thread states.
    static constexpr jint STATE_MASK = 0x4B7;

    // agent and jvmti are not owned.
    JvmtiThread(JavaAgent* agent, jvmtiEnv* jvmti);
    // releaseThreads; an exception is logged at severe.
    ~JvmtiThread() override;

    // context is the dump thread's JNIEnv. Throws JvmtiError with the texts of the failing calls.
    void collectThreads(void* context, bool flag) override;
    void releaseThreads() override;
    int32_t getDumpState(int32_t technologyState) override { return dumpStateOf(technologyState); }
    bool getDumpCapability() override { return true; }
    void writeThreadInfo(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void writeStackTrace(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void writeMonitors(agent::thread::ThreadDumpClient* client) override;
    // The collected count; while nothing is collected, the live threads (GetAllThreads).
    int32_t getThreadCount() override;
    agent::thread::ThreadSuspender* createThreadSuspender() override;
    // The calling thread's record, null when it has none or it cannot be read.
    agent::thread::ThreadData* getCurrentThreadData() override;

    // The dump state code of a JVMTI thread state, masked with STATE_MASK: 1 new, 2 runnable,
    // 3 blocked on monitor entry, 4 waiting, 5 timed waiting, 6 terminated, 255 other.
    static int32_t dumpStateOf(jint state);
    // An object hash as the dump's object id: on an IBM virtual machine a hash below 0x10000 is
    // multiplied by 65537.
    static int32_t objectIdOf(jint hash, bool ibm);
    // Whether threads are suspended for a dump: the option threaddumpsuspendthreads (1 yes, 0
    // no, -1 auto: exactly when flag is false).
    static bool suspendFor(int32_t option, bool flag);

private:
    const jvmtiStackInfo& collected(int32_t index);
    int32_t objectId(jobject object);
    bool isIbm();
    void writeFrame(agent::thread::ThreadDumpClient* client, const jvmtiFrameInfo& frame);
    void writeMonitor(agent::thread::ThreadDumpClient* client, jobject monitor, jthread contender);
    bool debug() const;

    JavaAgent* agent_;  // not owned
    agent::thread::ThreadDumpClient::MonitorInfo monitorRecord_;
    agent::thread::ThreadDumpClient::ThreadInfo threadRecord_;
    agent::thread::ThreadDumpClient::StackFrame frameRecord_;
    int8_t ibm_ = -1;
    uint8_t suspend_ = 1;
    jvmtiEnv* jvmti_;
    int32_t count_ = -1;
    jvmtiStackInfo* stackInfo_ = nullptr;  // JVMTI memory
    jint stackCount_ = 0;
    JNIEnv* env_ = nullptr;
    std::unique_ptr<JvmtiThreadSuspender> suspender_;
    jobject* ownedMonitors_ = nullptr;  // JVMTI memory
    jint ownedCount_ = 0;
};

}  // namespace technology::java::jvmti::thread
