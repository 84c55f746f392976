// Cost of one ambient capture of 200 Java threads through JVMTI, and the pause it imposes on
// the application's threads, beside the virtual machine's own thread dump of the same threads
// (jcmd <pid> Thread.print) in the same run.
//
// The JVM is embedded; qvtest.ThreadStates starts 200 threads, a quarter each sleeping,
// waiting, blocked on one monitor and computing, and "qv-probe", which records the longest
// pause between two of its rounds.
//
//   BM_AmbientSample     JvmtiSamplingImpl::sampleAllThreads on this thread (attached as the
//                        sampling thread would be): GetAllStackTraces, then per thread its
//                        registration (once), its frames into its slice and its CPU time.
//                        "maxPauseUs" is the longest pause "qv-probe" saw during the runs.
//   BM_JcmdThreadPrint   the virtual machine's dump through jcmd (a process of its own, so the
//                        wall time includes that JVM's start); "maxPauseUs" as above.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "BenchRuntime.h"
#include "agent/communication/EventSender.h"
#include "support/base/ChildProgram.h"
#include "support/java/EmbeddedJvm.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/shared/event/MethodIdEventProvider.h"
#include "technology/shared/event/ThreadInfoEventProvider.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace {

constexpr int THREADS = 200;

// Announcements are taken and dropped: the capture's cost, not the sender's, is measured.
class DroppingSender : public agent::communication::EventSender {
public:
    DroppingSender(agent::BaseAgent* agent, agent::Configuration* configuration) : EventSender(agent, configuration) {}
    bool isReady() override { return true; }
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override {
        if (type == agent::communication::event::EVENT_METHOD_ID) return true;
        if (type == agent::communication::event::EVENT_THREAD_INFO) return true;
        return EventSender::sendTyped(type, provider, arguments);
    }
};

class BenchJvmtiAgent : public technology::java::jvmti::JvmtiAgent {
public:
    BenchJvmtiAgent() {
        log_->setConsoleLevel(util::Log::NONE);
        log_->setFileLevel(util::Log::NONE);
        setJavaConfiguration(new technology::java::JavaConfiguration(log_, "qvagentcore", this));
        sender_.reset(new DroppingSender(this, getJavaConfiguration()));
        eventSender_ = sender_.get();
    }
    ~BenchJvmtiAgent() override { eventSender_ = nullptr; }

private:
    std::unique_ptr<DroppingSender> sender_;
};

struct Rig {
    Rig() {
        env = testsupport::EmbeddedJvm::env();
        if (env == nullptr) return;
        jvmtiEnv* jvmti = nullptr;
        testsupport::EmbeddedJvm::vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2);
        jvmtiCapabilities capabilities{};
        capabilities.can_get_thread_cpu_time = 1;
        jvmti->AddCapabilities(&capabilities);
        agent.setJavaVM(testsupport::EmbeddedJvm::vm());
        agent.setJvmtiForTests(jvmti);
        sampling.reset(new technology::shared::thread::Sampling(&agent));
        implementation.reset(new technology::java::jvmti::thread::JvmtiSamplingImpl(
            sampling.get(), technology::shared::thread::SamplingInterface::DEFAULT_MAX_FRAMES, &agent, jvmti));
        sampling->setImplementation(implementation.get());
        implementation->initialize();  // this thread is attached already: its environment
        states = env->FindClass("qvtest/ThreadStates");
        env->CallStaticVoidMethod(states, env->GetStaticMethodID(states, "startMany", "(I)V"), THREADS);
        env->CallStaticVoidMethod(states, env->GetStaticMethodID(states, "startProbe", "()V"));
        ready = env->CallStaticBooleanMethod(states, env->GetStaticMethodID(states, "awaitStates", "(J)Z"),
                                             static_cast<jlong>(30000)) == JNI_TRUE &&
                !env->ExceptionCheck();
        takeGap = env->GetStaticMethodID(states, "takeMaxGap", "()J");
    }
    int64_t takeMaxGap() { return env->CallStaticLongMethod(states, takeGap); }

    JNIEnv* env = nullptr;
    BenchJvmtiAgent agent;
    std::unique_ptr<technology::shared::thread::Sampling> sampling;
    std::unique_ptr<technology::java::jvmti::thread::JvmtiSamplingImpl> implementation;
    jclass states = nullptr;
    jmethodID takeGap = nullptr;
    bool ready = false;
};

Rig& rig() {
    static Rig* instance = new Rig();  // kept: the JVM's threads outlive the program's statics
    return *instance;
}

void BM_AmbientSample(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the embedded JVM or its threads are not available");
        return;
    }
    r.takeMaxGap();
    int64_t maxGap = 0;
    for (auto _ : state) {
        r.env->PushLocalFrame(16);
        r.implementation->sampleAllThreads();
        r.env->PopLocalFrame(nullptr);
        maxGap = std::max(maxGap, r.takeMaxGap());
    }
    state.counters["maxPauseUs"] = static_cast<double>(maxGap) / 1000.0;
    state.counters["threads"] = THREADS;
}
BENCHMARK(BM_AmbientSample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JcmdThreadPrint(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("the embedded JVM or its threads are not available");
        return;
    }
    const std::string java = QV_JAVA;
    const std::string jcmd = java.substr(0, java.rfind('/') + 1) + "jcmd";
    r.takeMaxGap();
    int64_t maxGap = 0;
    for (auto _ : state) {
        testsupport::ChildResult result = testsupport::runChild({jcmd, std::to_string(getpid()), "Thread.print"}, {});
        if (result.exitStatus != 0 || result.output.find("qv-sleeper-") == std::string::npos) {
            state.SkipWithError("jcmd Thread.print failed");
            break;
        }
        maxGap = std::max(maxGap, r.takeMaxGap());
    }
    state.counters["maxPauseUs"] = static_cast<double>(maxGap) / 1000.0;
    state.counters["threads"] = THREADS;
}
BENCHMARK(BM_JcmdThreadPrint)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
