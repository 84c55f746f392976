// Cost of one MethodEntry event written from Java through the natives, beside the same event
// written by the event sender from C++ in the same run.
//
// A Java agent of this program (the current Java agent) holds an event sender whose buffer
// manager's send thread drains to a connection that swallows every byte (bench::SinkChannel
// over bench::NullConnection). The JVM is embedded; the build's agent classes are defined in its
// bootstrap loader and their natives registered, as the agent does with those the collector
// sends.
//
//   BM_Java_MethodEntry         qvtest/NativeLoop.methodEntries: per event requestBuffer, the
//                               puts of the MethodEntry fields (method id, serial number, tick
//                               count and CPU time, no arguments, tag id, hop count, no
//                               attachments) and releaseBuffer, one JNI call each; the loop runs
//                               in Java, BATCH events per call from C++. "nsPerEvent" is the
//                               thread's CPU time per event, "dropped" the events that found no
//                               buffer (the loop then pauses until the pool has room again).
//   BM_EventSender_MethodEntry  the same event from C++ through EventSender::send,
//                               the write that the native kit's enter makes.
//   BM_Java_Pair                qvtest/NativeLoop.pairs: a method entry and exit pair as the
//                               sensor helper makes it, one native call per event (serial number
//                               and tick count taken inside). "nsPerPair", and "dropped" the
//                               events the agent counted as discarded.
//   BM_Java_PairByParts         qvtest/NativeLoop.pairsByParts: the same pair through separate
//                               calls for the serial number and each tick count (five a pair).
// The agent's clock is selected as the agent selects it by default.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

#include "BenchRuntime.h"
#include "EventRig.h"
#include "agent/communication/EventSender.h"
#include "support/java/EmbeddedJvm.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "technology/shared/event/MethodEntryEventProvider.h"
#include "technology/shared/event/MethodExitEventProvider.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace {

constexpr int BATCH = 4096;

class BenchJavaAgent : public technology::java::JavaAgent {
public:
    BenchJavaAgent() {
        log_->setConsoleLevel(util::Log::NONE);
        log_->setFileLevel(util::Log::NONE);
        setJavaConfiguration(new technology::java::JavaConfiguration(log_, "qvagentcore", this));
    }
    void setEventSender(agent::communication::EventSender* sender) { eventSender_ = sender; }
};

// The agent with its sender; the sender's send thread drains to the null connection.
struct Rig {
    Rig() : channel(&connection) {
        strategy = new technology::shared::NonBlockingSendStrategy(&channel);
        sender.reset(new agent::communication::EventSender(&agent, agent.getJavaConfiguration(), strategy));
        strategy->attach();
        sender->getBufferManager()->startSendThread();
        agent.setEventSender(sender.get());
        agent.getTimeProvider()->select(agent.getJavaConfiguration()->getTimerKind(),
                                        agent.getJavaConfiguration()->getTimerCounter());
    }
    ~Rig() {
        agent.setEventSender(nullptr);
        sender->getBufferManager()->shutdown();
    }
    technology::shared::FixedSizeBufferManager& manager() {
        return *static_cast<technology::shared::FixedSizeBufferManager*>(sender->getBufferManager());
    }
    // Marks the clock and, when fewer chunks than two batches need are free, waits off the clock
    // until half of the pool is free again.
    void afterBatch(bench::ThreadClock& clock) {
        clock.mark();
        if (manager().getFreeChunkCount() < static_cast<uint32_t>(2 * BATCH)) {
            clock.pause();
            waitForRoom();
            clock.resume();
        }
    }
    bool waitForRoom() {
        return bench::waitUntil(
            [this] { return manager().getFreeChunkCount() >= static_cast<uint32_t>(manager().getChunkCount() / 2); });
    }

    BenchJavaAgent agent;
    bench::NullConnection connection;
    bench::SinkChannel channel;
    technology::shared::NonBlockingSendStrategy* strategy = nullptr;  // owned by the sender
    std::unique_ptr<agent::communication::EventSender> sender;
};

Rig& rig() {
    static Rig instance;
    return instance;
}

void report(benchmark::State& state, const bench::ThreadClock& clock, int64_t events, int64_t dropped) {
    state.SetItemsProcessed(events);
    state.counters["nsPerEvent"] = clock.nanosPer(events);
    state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_Java_MethodEntry(benchmark::State& state) {
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    if (env == nullptr || !testsupport::EmbeddedJvm::installAgentClasses().empty()) {
        state.SkipWithError("no JVM with the agent classes");
        return;
    }
    Rig& r = rig();
    jclass loop = env->FindClass("qvtest/NativeLoop");
    jmethodID entries = loop != nullptr ? env->GetStaticMethodID(loop, "methodEntries", "(IJI)I") : nullptr;
    if (entries == nullptr) {
        env->ExceptionClear();
        state.SkipWithError("qvtest/NativeLoop not found");
        return;
    }
    bench::ThreadClock clock;
    int64_t events = 0;
    int64_t dropped = 0;
    clock.start();
    for (auto _ : state) {
        dropped += env->CallStaticIntMethod(loop, entries, BATCH, static_cast<jlong>(0x10042), 17);
        events += BATCH;
        r.afterBatch(clock);
    }
    report(state, clock, events, dropped);
    env->DeleteLocalRef(loop);
}

void BM_EventSender_MethodEntry(benchmark::State& state) {
    Rig& r = rig();
    bench::ThreadClock clock;
    int64_t events = 0;
    int64_t dropped = 0;
    clock.start();
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            technology::shared::event::MethodEntryEventProvider::Arguments a;
            a.methodId = 0x10042;
            a.serialNo = i;
            a.tickCount = 3 * static_cast<int64_t>(i);
            a.cpuTime = 7 * static_cast<int64_t>(i);
            a.tagId = 17;
            a.tagHopCount = 2;
            if (!r.sender->send(a)) ++dropped;
        }
        events += BATCH;
        r.afterBatch(clock);
    }
    report(state, clock, events, dropped);
}

uint64_t methodEventsDropped(Rig& r) {
    return r.sender->getDroppedEventCount(technology::shared::event::MethodEntryEventProvider::EVENT_TYPE) +
           r.sender->getDroppedEventCount(technology::shared::event::MethodExitEventProvider::EVENT_TYPE);
}

// pairs of loopMethod per thread CPU time; BATCH events (BATCH / 2 pairs) a call.
void javaPairs(benchmark::State& state, const char* loopMethod) {
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    if (env == nullptr || !testsupport::EmbeddedJvm::installAgentClasses().empty()) {
        state.SkipWithError("no JVM with the agent classes");
        return;
    }
    Rig& r = rig();
    jclass loop = env->FindClass("qvtest/NativeLoop");
    jmethodID pairs = loop != nullptr ? env->GetStaticMethodID(loop, loopMethod, "(IJI)V") : nullptr;
    if (pairs == nullptr) {
        env->ExceptionClear();
        state.SkipWithError("qvtest/NativeLoop not found");
        return;
    }
    const uint64_t droppedBefore = methodEventsDropped(r);
    bench::ThreadClock clock;
    int64_t count = 0;
    clock.start();
    for (auto _ : state) {
        env->CallStaticVoidMethod(loop, pairs, BATCH / 2, static_cast<jlong>(0x10042), 17);
        count += BATCH / 2;
        r.afterBatch(clock);
    }
    state.SetItemsProcessed(count);
    state.counters["nsPerPair"] = clock.nanosPer(count);
    state.counters["dropped"] = static_cast<double>(methodEventsDropped(r) - droppedBefore);
    env->DeleteLocalRef(loop);
}

void BM_Java_Pair(benchmark::State& state) { javaPairs(state, "pairs"); }

void BM_Java_PairByParts(benchmark::State& state) { javaPairs(state, "pairsByParts"); }

}  // namespace

BENCHMARK(BM_Java_Pair)->Apply(bench::repeated);
BENCHMARK(BM_Java_PairByParts)->Apply(bench::repeated);
BENCHMARK(BM_Java_MethodEntry)->Apply(bench::repeated);
BENCHMARK(BM_EventSender_MethodEntry)->Apply(bench::repeated);
