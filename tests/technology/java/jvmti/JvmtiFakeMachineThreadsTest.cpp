// ctest-labels: threads
// The JVMTI agent's threaded parts over the fake machine (support/FakeJvm), so that they run
// under ThreadSanitizer: the agent is loaded once for the program against the collector stand-in
// and started as the machine starts it (VMStart, VMInit, ThreadStart on its main thread); the
// machine's threads then load classes through the class-file hook at once, start and end while
// thread dumps run, collect garbage while the suspension state is read, are sampled, and the late
// attach's retransformer runs beside loading threads. Each case checks what must hold whatever
// the interleaving: every class answered and registered once, every thread record made is
// deleted, every reference and JVMTI allocation is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "support/java/FakeJvm.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiRetransformer.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/SamplingControl.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using testsupport::CollectorStandIn;
using testsupport::FakeJvm;
using testsupport::eventually;

// A minimal class file: the class name extends java/lang/Object, no members.
std::string classFile(const std::string& name) {
    std::string bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x34\x00\x05", 10);
    auto utf8 = [&bytes](const std::string& text) {
        bytes += '\x01';
        bytes += static_cast<char>(text.size() >> 8);
        bytes += static_cast<char>(text.size() & 0xFF);
        bytes += text;
    };
    auto classRef = [&bytes](int index) {
        bytes += '\x07';
        bytes += '\x00';
        bytes += static_cast<char>(index);
    };
    utf8(name);
    classRef(1);
    utf8("java/lang/Object");
    classRef(3);
    bytes += std::string("\x00\x21\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00", 14);
    return bytes;
}

// The machine and the agent, made once for the program (an agent lives until the process ends).
struct Machine {
    FakeJvm jvm;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<testsupport::ScratchDirectory> storage =
        std::make_unique<testsupport::ScratchDirectory>("qvjvmtifake");
    JvmtiAgent* agent = nullptr;
    JNIEnv* mainEnv = nullptr;
    std::string failure;
};

Machine& machine() {
    static Machine* made = [] {
        auto* m = new Machine;
        m->standIn = std::make_unique<CollectorStandIn>(
            R"({"channels": {"Instrumentation": {"agentClasses": [], "transforms": {}}}})");
        if (!m->standIn->ready()) {
            m->failure = "no stand-in: " + m->standIn->output();
            return m;
        }
        m->mainEnv = m->jvm.attach("main");
        const std::string options =
            "server=127.0.0.1:" + std::to_string(m->standIn->port()) +
            ",wait=3,agentname=jvmtifake,loglevelcon=off,loglevelfile=finest,storage=" + m->storage->path();
        if (JvmtiAgent::onLoad(m->jvm.vm(), options.c_str()) != 0) {
            m->failure = "the load failed";
            return m;
        }
        m->agent = JvmtiAgent::getInstance();
        m->jvm.sendVmStart(m->mainEnv);
        m->jvm.sendVmInit(m->mainEnv);
        m->jvm.sendThreadStart(m->mainEnv);
        return m;
    }();
    return *made;
}

// The agent shut down and deleted at the program's end, so that the leak check sees only what
// the cases left; then the stand-in and the storage go.
class AgentRemoval : public ::testing::Environment {
public:
    void TearDown() override {
        Machine& m = machine();
        if (m.agent != nullptr) {
            m.agent->shutdown();
            delete m.agent;
            m.agent = nullptr;
            m.jvm.detach();
        }
        m.standIn.reset();
        m.storage.reset();
    }
};
const ::testing::Environment* const removal = ::testing::AddGlobalTestEnvironment(new AgentRemoval);

class JvmtiFakeMachineThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Machine& m = machine();
        ASSERT_NE(nullptr, m.agent) << m.failure;
        agent = m.agent;
        jvm = &m.jvm;
    }
    std::string logText() {
        agent->getLog()->flush();
        return testsupport::readWholeFile(agent->getLog()->getFileName().c_str());
    }

    JvmtiAgent* agent = nullptr;
    FakeJvm* jvm = nullptr;
};

TEST_F(JvmtiFakeMachineThreadsTest, TheAgentStartsOnTheFakeMachine) {
    EXPECT_EQ(0, agent->getInstrumentationState()) << logText();
    EXPECT_TRUE(jvm->isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK));
    EXPECT_TRUE(jvm->isEnabled(JVMTI_EVENT_THREAD_START));
    EXPECT_TRUE(jvm->isEnabled(JVMTI_EVENT_THREAD_END));
    EXPECT_EQ(std::vector<std::string>{}, jvm->unavailable());
}

// Several loading threads at once: every class is answered once, registered once and tagged as
// a class of the registry, and a transformed answer is a class file.
TEST_F(JvmtiFakeMachineThreadsTest, ClassesLoadedOnSeveralThreadsAtOnceAreEachRegisteredOnce) {
    constexpr int THREADS = 4;
    constexpr int CLASSES = 25;
    technology::shared::LoadedClasses* registry = agent->getLoadedClasses();
    ASSERT_NE(nullptr, registry);
    const int32_t before = registry->getClassCount();
    std::atomic<int> delivered{0};
    std::atomic<int> malformed{0};
    std::vector<jclass> loaded[THREADS];
    {
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> loaders;
        for (int t = 0; t < THREADS; ++t) {
            loaders.push_back(
                std::make_unique<FakeJvm::JavaThread>(*jvm, "loader-" + std::to_string(t), [&, t](JNIEnv* env) {
                    for (int i = 0; i < CLASSES; ++i) {
                        const std::string name = "qvfake/Loaded" + std::to_string(t) + "_" + std::to_string(i);
                        jclass klass = nullptr;
                        const FakeJvm::HookResult result = jvm->loadClass(env, name, classFile(name), &klass);
                        loaded[t].push_back(klass);
                        delivered += result.delivered ? 1 : 0;
                        if (!result.newBytes.empty() && result.newBytes.compare(0, 4, "\xCA\xFE\xBA\xBE") != 0) {
                            ++malformed;
                        }
                    }
                }));
        }
    }
    EXPECT_EQ(THREADS * CLASSES, delivered.load());
    EXPECT_EQ(0, malformed.load());
    EXPECT_EQ(0, agent->getInstrumentationState()) << logText();
    EXPECT_EQ(before + THREADS * CLASSES, registry->getClassCount()) << "each class registered once";
    int untagged = 0;
    for (const std::vector<jclass>& classes : loaded) {
        for (jclass klass : classes) untagged += jvm->tagOf(klass) == 0 ? 1 : 0;
    }
    EXPECT_EQ(0, untagged) << "every class carries its registry tag";
    EXPECT_EQ(std::vector<std::string>{}, jvm->referenceErrors());
}

// Thread dumps while threads start and end: whoever meets a thread first makes its record, and
// every record made is deleted at the thread's end (its global reference given back).
TEST_F(JvmtiFakeMachineThreadsTest, ThreadDumpsDuringThreadStartsLeaveNoRecordBehind) {
    constexpr int STARTERS = 4;
    constexpr int THREADS_EACH = 30;
    const int referencesBefore = jvm->liveThreadGlobalReferences();
    const int recordsBefore = jvm->threadsWithLocalStorage();
    // A machine slow between reading an empty slot and the next call widens the window in which
    // a dump and a thread's start both find the thread without a record.
    jvm->setEmptyStoragePause(std::chrono::microseconds(200));
    std::atomic<bool> starting{true};
    std::atomic<int> dumps{0};
    std::atomic<int> unmet{0};
    {
        FakeJvm::JavaThread dumper(*jvm, "qvcontroller", [&](JNIEnv*) {
            while (starting.load()) {
                agent->createThreadDump(false);
                ++dumps;
            }
        });
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> starters;
        for (int s = 0; s < STARTERS; ++s) {
            starters.push_back(std::make_unique<FakeJvm::JavaThread>(*jvm, "starter", [&, s](JNIEnv*) {
                for (int i = 0; i < THREADS_EACH; ++i) {
                    if (i == THREADS_EACH / 2) {
                        // Halfway, a dump made since: dumps and starts overlap however the
                        // threads are scheduled.
                        const int from = dumps.load();
                        if (!testsupport::eventually([&] { return dumps.load() > from; })) ++unmet;
                    }
                    FakeJvm::JavaThread(*jvm, "worker-" + std::to_string(s) + "-" + std::to_string(i), nullptr);
                }
            }));
        }
        for (auto& starter : starters) starter->join();
        starting = false;
    }
    jvm->setEmptyStoragePause(std::chrono::microseconds(0));
    EXPECT_EQ(0, unmet.load()) << "no thread dump while the starters waited halfway";
    EXPECT_GT(dumps.load(), 0);
    EXPECT_EQ(referencesBefore, jvm->liveThreadGlobalReferences()) << "a thread record outlived its thread";
    EXPECT_EQ(recordsBefore, jvm->threadsWithLocalStorage());
    EXPECT_EQ(0, jvm->suspendedThreads());
    EXPECT_EQ(std::vector<std::string>{}, jvm->referenceErrors());
}

// Collections on the machine's collection thread (not a Java thread) while other threads ask
// whether the runtime is suspended: every pair opens and closes one suspension, and a suspension
// reported meanwhile is a collection's.
TEST_F(JvmtiFakeMachineThreadsTest, CollectionPairsOpenAndCloseOneSuspensionEach) {
    ASSERT_TRUE(jvm->isEnabled(JVMTI_EVENT_GARBAGE_COLLECTION_START));
    ASSERT_TRUE(jvm->isEnabled(JVMTI_EVENT_GARBAGE_COLLECTION_FINISH));
    constexpr int PAIRS = 300;
    const int64_t before = agent->getGCActivations();
    std::atomic<bool> collecting{true};
    std::atomic<int> otherReasons{0};
    {
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> readers;
        for (int r = 0; r < 2; ++r) {
            readers.push_back(std::make_unique<FakeJvm::JavaThread>(*jvm, "reader", [&](JNIEnv*) {
                while (collecting.load()) {
                    int32_t reason = 0;
                    if (!agent->getSuspensionReason(&reason)) continue;
                    if (reason != technology::shared::SharedAgent::REASON_GARBAGE_COLLECTION) ++otherReasons;
                }
            }));
        }
        std::thread collector([&] {
            for (int i = 0; i < PAIRS; ++i) {
                jvm->sendGarbageCollectionStart();
                std::this_thread::yield();
                jvm->sendGarbageCollectionFinish();
            }
        });
        collector.join();
        collecting = false;
    }
    EXPECT_EQ(before + PAIRS, agent->getGCActivations());
    EXPECT_EQ(0, otherReasons.load());
    int32_t reason = 0;
    EXPECT_FALSE(agent->getSuspensionReason(&reason)) << "no suspension stays open";
}

// The sampler over threads that run registered transactions, start and end: it captures their
// stacks until stopped, then its thread detaches, and every stack the machine handed out went
// back.
TEST_F(JvmtiFakeMachineThreadsTest, SamplingCapturesWhileThreadsComeAndGo) {
    const int allocationsBefore = jvm->liveAllocations();
    agent->startSampling();
    technology::shared::SamplingControl* sampler = agent->getSampler();
    ASSERT_NE(nullptr, sampler);
    sampler->setAmbientInterval(10000);
    sampler->setAmbientSamplingEnabled(true);
    sampler->setOverheadPercentage(100);
    sampler->setTransactionSamplingEnabled(true);
    ASSERT_TRUE(eventually([&] { return jvm->hasLiveThread("qvautosensor"); })) << logText();
    const int capturesBefore = jvm->stackCaptures();
    std::atomic<bool> sampled{false};
    {
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> workers;
        for (int t = 0; t < 4; ++t) {
            workers.push_back(std::make_unique<FakeJvm::JavaThread>(*jvm, "worker", [&, t](JNIEnv* env) {
                for (int round = 0; !sampled.load() || round < 3; ++round) {
                    jvm->setFrames(
                        env, {"qvfake/Work.inner", "qvfake/Work.outer" + std::to_string(round % 5), "qvfake/Work.run"});
                    const int32_t transaction = 100 * (t + 1) + round;
                    sampler->addTransaction(transaction, env);
                    // A short-lived thread of its own that ends while the sampler may hold it.
                    FakeJvm::JavaThread(*jvm, "short",
                                        [&](JNIEnv* inner) { jvm->setFrames(inner, {"qvfake/Short.run"}); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    if (round % 2 == 0) sampler->removeTransaction(transaction, env);
                    if (round > 5000) break;
                }
            }));
        }
        EXPECT_TRUE(eventually([&] { return jvm->stackCaptures() >= capturesBefore + 20; })) << logText();
        sampled = true;
    }
    sampler->setAmbientSamplingEnabled(false);
    sampler->setTransactionSamplingEnabled(false);
    agent->stopSampling();
    EXPECT_TRUE(eventually([&] { return !jvm->hasLiveThread("qvautosensor"); })) << "the sampling thread detaches";
    EXPECT_EQ(allocationsBefore, jvm->liveAllocations()) << "JVMTI memory not given back";
    EXPECT_EQ(std::vector<std::string>{}, jvm->referenceErrors());
    EXPECT_EQ(std::vector<std::string>{}, jvm->unavailable());
}

// The late attach's retransformer beside loading threads: the modifiable loaded classes pass
// through the hook once more as classes being redefined, none keeps the retransformer's mark,
// each is registered once (those registered before stay as they were), and the thread detaches.
TEST_F(JvmtiFakeMachineThreadsTest, TheRetransformerRunsBesideLoadingThreads) {
    constexpr int LOADED = 12;
    technology::shared::LoadedClasses* registry = agent->getLoadedClasses();
    const int32_t before = registry->getClassCount();
    std::vector<jclass> classes;
    for (int i = 0; i < LOADED; ++i) {
        const std::string name = "qvfake/Early" + std::to_string(i);
        classes.push_back(jvm->defineLoadedClass(name, i % 4 == 3 ? JNI_FALSE : JNI_TRUE, classFile(name)));
    }
    const int early = LOADED - LOADED / 4;
    // With the classes the cases before loaded, which are all modifiable.
    const int modifiable = jvm->loadedClassCount() - LOADED / 4;
    std::atomic<int> delivered{0};
    {
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> loaders;
        for (int t = 0; t < 3; ++t) {
            loaders.push_back(std::make_unique<FakeJvm::JavaThread>(*jvm, "loader", [&, t](JNIEnv* env) {
                for (int i = 0; i < 20; ++i) {
                    const std::string name = "qvfake/Late" + std::to_string(t) + "_" + std::to_string(i);
                    delivered += jvm->sendClassFileLoadHook(env, name, classFile(name)).delivered ? 1 : 0;
                }
            }));
        }
        ASSERT_EQ(APR_SUCCESS,
                  technology::java::jvmti::JvmtiRetransformer::start(agent, jvm->jvmti(), &JvmtiAgent::ClassLoad));
    }
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> calls = jvm->calls();
        return std::find(calls.begin(), calls.end(), "RetransformClasses " + std::to_string(modifiable)) != calls.end();
    })) << logText();
    EXPECT_TRUE(eventually([&] { return !jvm->hasLiveThread(technology::java::jvmti::JvmtiRetransformer::THREAD_NAME); }));
    EXPECT_TRUE(eventually([&] { return logText().find("Successfully transformed") != std::string::npos; }));
    for (jclass klass : classes) EXPECT_NE(technology::java::jvmti::JvmtiRetransformer::MARK, jvm->tagOf(klass));
    EXPECT_EQ(60, delivered.load());
    EXPECT_EQ(before + 60 + early, registry->getClassCount()) << "each class registered once";
    EXPECT_EQ(std::vector<std::string>{}, jvm->referenceErrors());
}

}  // namespace
