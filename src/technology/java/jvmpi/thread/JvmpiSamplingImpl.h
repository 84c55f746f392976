// Transaction sampling under JVMPI: each registered transaction's thread is suspended alone,
// its status and call trace read with GC disabled, and resumed. JVMPI offers no ambient
// sampling and no thread enumeration, so sampleAllThreads and registerThread do nothing.
//
// Threads: the sampling thread ("cpuSampling", attached as the daemon "qvautosensor") for the
// captures; getCurrentThread on the monitored thread that registers a transaction;
// onMethodIndexAdded on any thread under the sampler's MethodMap mutex.
#pragma once

#include <jni.h>

#include <vector>

#include "platform/host/Jvmpi.h"
#include "technology/shared/thread/SamplingInterface.h"

namespace technology::java::jvmpi {

class JvmpiAgent;

namespace thread {

class JvmpiSamplingImpl : public technology::shared::thread::SamplingInterface {
public:
    static constexpr const char* THREAD_NAME = "qvautosensor";
    // A capture time taken during a garbage collection, or too short to measure, counts as this.
    static constexpr int64_t FALLBACK_DURATION = 50000000;

    // agent and owner are not owned. maxFrames as SamplingInterface; both buffers are made here.
    JvmpiSamplingImpl(JvmpiAgent* agent, technology::shared::thread::Sampling* owner, int64_t maxFrames);
    ~JvmpiSamplingImpl() override;

    // Attaches the sampling thread; a refusal throws JniError with its code.
    bool initialize() override;
    // Detaches it; a refusal throws JniError with its code.
    void cleanup() override;
    // The JNIEnv the transaction's native call passed.
    void* getCurrentThread(void* threadArgument) override { return threadArgument; }
    void releaseThread(void*) override {}
    void sampleAllThreads() override {}
    void sampleTransactions(int32_t count, technology::shared::thread::SampledTransaction* entries) override;
    bool registerThread(int64_t, void*) override { return false; }
    // The MethodId event for the method's class, name and signature; false when any is missing.
    bool onMethodIndexAdded(int64_t methodId, int32_t index, void* extra) override;

private:
    JvmpiAgent* agent_;
    JNIEnv* env_ = nullptr;
    std::vector<int64_t> methodIds_;
    std::vector<platform::host::jvmpi::CallFrame> frames_;
};

}  // namespace thread
}  // namespace technology::java::jvmpi
