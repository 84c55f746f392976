// Thread dumps of the JVMPI agent. collectThreads suspends the other threads (as the option
// "threaddumpsuspendthreads" and the dump's flag say) with GC disabled, and asks for a monitor
// dump: when the machine gives one with traces, the dump walks its traces, thread states and
// monitor records; otherwise it walks the agent's thread-data list with GetCallTrace and sends
// no monitors. Thread ids are the identity hash codes of the thread objects.
//
// Threads: one dump at a time, on the dumping thread (which holds "AgentThreadLock" for writing
// from collectThreads to releaseThreads); getCurrentThreadData on any thread.
#pragma once

#include <jni.h>

#include <memory>
#include <vector>

#include "agent/thread/Thread.h"
#include "agent/thread/ThreadDumpClient.h"
#include "platform/host/Jvmpi.h"

namespace technology::java::jvmpi {

class JvmpiAgent;
class JvmpiMonitorDumpEventResponse;

namespace thread {

class JvmpiThreadData;
class JvmpiThreadSuspender;

class JvmpiThread : public agent::thread::Thread {
public:
    // Frames read per thread without a monitor dump.
    static constexpr jint OWN_TRACE_DEPTH = 1024;

    // agent is not owned and outlives the object.
    explicit JvmpiThread(JvmpiAgent* agent);
    ~JvmpiThread() override;

    // context: the dumping thread's JNIEnv.
    void collectThreads(void* context, bool flag) override;
    void releaseThreads() override;
    int32_t getDumpState(int32_t status) override;
    bool getDumpCapability() override { return false; }
    // Throw JvmpiError "Couldn't get Thread!" for an index outside the thread-data list.
    void writeThreadInfo(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void writeStackTrace(agent::thread::ThreadDumpClient* client, int32_t index) override;
    void writeMonitors(agent::thread::ThreadDumpClient* client) override;
    int32_t getThreadCount() override;
    // A suspender for the dumping thread's environment (the kept one here).
    agent::thread::ThreadSuspender* createThreadSuspender() override;
    agent::thread::ThreadSuspender* createThreadSuspender(JNIEnv* env);
    // The calling thread's record (GetEnv for it) and env's record; null without one.
    agent::thread::ThreadData* getCurrentThreadData() override;
    agent::thread::ThreadData* getCurrentThreadData(JNIEnv* env);

    bool isMonitorDumpAvailable() const { return monitorDumpAvailable_; }

    // System.identityHashCode of the object behind a JVMPI object id; -1 with a warning when it
    // cannot be read. The id of a thread is that of its thread object.
    int32_t identityHash(JNIEnv* env, platform::host::jvmpi::ObjectId object);
    int32_t threadId(JNIEnv* env, JNIEnv* thread);
    // Thread.getPriority of the thread object; -1 with a warning.
    int32_t priority(JNIEnv* env, platform::host::jvmpi::ObjectId thread);

private:
    // The index-th thread-data entry; throws JvmpiError "Couldn't get Thread!".
    JvmpiThreadData* listEntry(int32_t index);
    // The class's name in the monitor record: "-" when it cannot be had.
    util::String objectClassName(platform::host::jvmpi::ObjectId object);
    void fillFrame(const platform::host::jvmpi::CallFrame& frame, agent::thread::ThreadDumpClient::StackFrame& record);
    void release();
    // call(local reference of object)'s int result, the reference deleted afterwards; -1 with
    // the warning (its text as %s) when the call throws.
    template <typename Call>
    int32_t callOnObject(JNIEnv* env, platform::host::jvmpi::ObjectId object, const char* warning, Call call);

    JvmpiAgent* agent_;
    JNIEnv* env_ = nullptr;
    std::unique_ptr<JvmpiThreadSuspender> suspender_;
    bool suspend_ = false;
    bool monitorDumpAvailable_ = false;
    bool gcDisabled_ = false;
    std::unique_ptr<JvmpiMonitorDumpEventResponse> monitorResponse_;
    platform::host::jvmpi::CallTrace ownTrace_{};
    std::vector<platform::host::jvmpi::CallFrame> ownFrames_;
};

}  // namespace thread
}  // namespace technology::java::jvmpi
