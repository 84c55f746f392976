// Throughput of the extended heap dump and the pause the application sees, beside the JVM's own
// heap dump of the same heap in the same run (HotSpotDiagnosticMXBean.dumpHeap of every object,
// the operation that jcmd GC.heap_dump -all runs, without jcmd's own start).
//
// The JVM is embedded with the build's agent classes; the agent core's JVMTI agent is loaded
// into it against the collector stand-in, which takes the heap-dump channel's bytes without
// decoding them. The heap holds qvtest/HeapBench's OBJECTS plain objects besides the JVM's own.
// A Java probe thread (qvtest/HeapBench.startProbe) steps all the time and records the longest
// gap between two steps: the pause the application sees.
//
// A native producer thread sends one sampling event after another through the agent's event
// sender all the time; the events it could not send are the events dropped.
//
// Times are wall-clock (the dumps' work runs on the JVM's own threads).
//
//   BM_ExtendedDump   JvmtiAgent::createExtendedMemoryDump without collection and captures:
//                     "objectsPerSecond" over the heap's objects, "pauseMs" the probe's longest gap,
//                     "dropped" the producer's events refused during the dump.
//   BM_JvmHeapDump    the JVM's heap dump into a file (deleted again): the same three figures.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "BenchRuntime.h"
#include "EventRig.h"
#include "SamplingProducer.h"
#include "support/base/CollectorStandIn.h"
#include "support/java/EmbeddedJvm.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/jvmti/JvmtiAgent.h"

namespace {

constexpr int OBJECTS = 1000000;
constexpr const char* BENCH_CLASS = "qvtest/HeapBench";

struct Rig {
    Rig() : standIn(R"({"channels": {"Heap Dump": {"after": {"action": "stall"}}}})"), storage("qvheapbench") {
        JNIEnv* env = env0();
        const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) +
                                    ",wait=10,agentname=heapbench,loglevelcon=off,loglevelfile=warning,storage=" +
                                    storage.path();
        technology::java::jvmti::JvmtiAgent::onLoad(testsupport::EmbeddedJvm::vm(), options.c_str());
        agent = technology::java::jvmti::JvmtiAgent::getInstance();
        // Started as the machine starts it (VMInit, then its thread's start), so that its event
        // sender runs beside the dumps.
        jthread current = nullptr;
        agent->getJvmti()->GetCurrentThread(&current);
        technology::java::jvmti::JvmtiAgent::VMInit(agent->getJvmti(), env, current);
        technology::java::jvmti::JvmtiAgent::ThreadStart(agent->getJvmti(), env, current);
        bench = static_cast<jclass>(env->NewGlobalRef(env->FindClass(BENCH_CLASS)));
        env->CallStaticVoidMethod(bench, env->GetStaticMethodID(bench, "fill", "(I)V"), OBJECTS);
        env->CallStaticVoidMethod(bench, env->GetStaticMethodID(bench, "startProbe", "()V"));
        objects = countObjects();
    }
    static JNIEnv* env0() {
        testsupport::EmbeddedJvm::vmWithAgentClasses();
        testsupport::EmbeddedJvm::installAgentClasses();
        return testsupport::EmbeddedJvm::env();
    }
    int64_t countObjects() {
        jvmtiHeapCallbacks callbacks{};
        callbacks.heap_iteration_callback = [](jlong, jlong, jlong*, jint, void* data) -> jint {
            ++*static_cast<int64_t*>(data);
            return 0;
        };
        int64_t count = 0;
        agent->getJvmti()->IterateThroughHeap(0, nullptr, &callbacks, &count);
        return count;
    }
    double takePauseMs() {
        JNIEnv* env = testsupport::EmbeddedJvm::env();
        return static_cast<double>(env->CallStaticLongMethod(
                   bench, env->GetStaticMethodID(bench, "takeLongestPause", "()J"))) /
               1e6;
    }

    testsupport::CollectorStandIn standIn;
    testsupport::ScratchDirectory storage;
    technology::java::jvmti::JvmtiAgent* agent = nullptr;
    jclass bench = nullptr;
    int64_t objects = 0;
};

Rig& rig() {
    static Rig* instance = new Rig();
    return *instance;
}

void report(benchmark::State& state, double pauseMs, int64_t dropped) {
    state.counters["objectsPerSecond"] =
        benchmark::Counter(static_cast<double>(rig().objects), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["pauseMs"] = pauseMs;
    state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_ExtendedDump(benchmark::State& state) {
    Rig& r = rig();
    double pause = 0;
    int64_t dropped = 0;
    for (auto _ : state) {
        r.takePauseMs();
        bench::SamplingProducer producer(r.agent->getEventSender());
        r.agent->createExtendedMemoryDump(false, 0, 0);
        dropped += producer.stop();
        pause = std::max(pause, r.takePauseMs());
    }
    report(state, pause, dropped);
}

void BM_JvmHeapDump(benchmark::State& state) {
    Rig& r = rig();
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    jmethodID dump = env->GetStaticMethodID(r.bench, "jvmHeapDump", "(Ljava/lang/String;)V");
    jstring file = env->NewStringUTF(r.storage.file("jvm.hprof").c_str());
    double pause = 0;
    int64_t dropped = 0;
    for (auto _ : state) {
        r.takePauseMs();
        bench::SamplingProducer producer(r.agent->getEventSender());
        env->CallStaticVoidMethod(r.bench, dump, file);
        dropped += producer.stop();
        pause = std::max(pause, r.takePauseMs());
    }
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        state.SkipWithError("the JVM's heap dump failed");
    }
    env->DeleteLocalRef(file);
    report(state, pause, dropped);
}

BENCHMARK(BM_ExtendedDump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(bench::repeated);
BENCHMARK(BM_JvmHeapDump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Apply(bench::repeated);

}  // namespace
