// The JVMTI side of the CPU sampler: the Java threads' stacks for the ambient capture
// (GetAllStackTraces) and for the threads of sampled transactions (GetThreadListStackTraces,
// retried without the threads that ended), and the ThreadInfo and MethodId announcements. The
// sampling thread attaches itself to the virtual machine as the daemon "qvautosensor".
//
// Threads: initialize, cleanup and the captures on the sampling thread; getCurrentThread on
// the registering Java thread; releaseThread, registerThread and onMethodIndexAdded on any
// attached thread.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "technology/shared/thread/SamplingInterface.h"

namespace technology::java::jvmti {
class JvmtiAgent;
}

namespace technology::java::jvmti::thread {

class JvmtiSamplingImpl : public technology::shared::thread::SamplingInterface {
public:
    static constexpr int32_t THREAD_BUFFER = 512;
    static constexpr int32_t CAPTURE_ATTEMPTS = 5;
    // Reported as the capture's duration when it measured below 1 ns.
    static constexpr int64_t UNMEASURED_DURATION = 50000000;
    static constexpr uint8_t STATE_DEAD = 0xFF;

    // owner, agent and jvmti are not owned. Reads the JVMTI version: on exactly 1.0 the calling
    // thread is found through its thread-local record instead of GetCurrentThread.
    JvmtiSamplingImpl(technology::shared::thread::Sampling* owner, int64_t maxFrames, JvmtiAgent* agent,
                      jvmtiEnv* jvmti);
    ~JvmtiSamplingImpl() override;

    // Attaches the sampling thread ("qvautosensor", daemon, the agent's thread group); false
    // when the virtual machine refuses.
    bool initialize() override;
    void cleanup() override;
    // threadArgument is the caller's JNIEnv (null: looked up). A new global reference, or null.
    // Throws JvmtiError "Could not get current Thread.".
    void* getCurrentThread(void* threadArgument) override;
    void releaseThread(void* reference) override;
    // Throws JvmtiError "Could not get stacktraces." when the stacks cannot be read.
    void sampleAllThreads() override;
    void sampleTransactions(int32_t count, technology::shared::thread::SampledTransaction* entries) override;
    bool registerThread(int64_t threadId, void* thread) override;
    // extra is the caller's JNIEnv or null. Throws JvmtiError when the method cannot be resolved.
    bool onMethodIndexAdded(int64_t methodId, int32_t index, void* extra) override;

    // The stacks of count entries' threads into their transactions' slices. Up to five
    // attempts: after an "invalid thread" answer the entries whose thread ended are removed from
    // the sampler and the rest are tried again; then (or on another error) JvmtiError
    // "Could not get stacktraces." with the code.
    void sampleTransactionThreads(int32_t count, technology::shared::thread::SampledTransaction* entries);

    // The sampling state of a JVMTI thread state: 0xFF when dead; else 0x40 interrupted, 0x20
    // suspended, 0x10 in native, plus 3 blocked on entry, 2 sleeping, 1 otherwise waiting.
    static uint8_t samplingStateOf(jint state);
    static bool isDead(jint state);

    bool usesCurrentThread() const { return currentThreadFlag_; }

private:
    // Reverses frames (top first) into the method-id buffer; returns the count.
    int32_t copyMethodIds(const jvmtiStackInfo& info);
    JNIEnv* envFor(void* extra);

    JvmtiAgent* agent_;  // not owned
    jvmtiEnv* jvmti_;
    JNIEnv* env_ = nullptr;
    bool currentThreadFlag_ = true;
    std::unique_ptr<int64_t[]> methodIds_;
    std::unique_ptr<jthread[]> threads_;
};

}  // namespace technology::java::jvmti::thread
