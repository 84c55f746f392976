// ctest-labels: threads
// The JVMPI agent's threaded parts over the JVMPI driver on the fake machine (support/FakeJvm),
// so that they run under ThreadSanitizer: requested events asked for on several threads at once,
// each answered with its own reply, and collections on the machine's collection thread while the
// machine's start switches the collection times off.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/java/FakeJvm.h"
#include "support/java/JvmpiDriver.h"
#include "support/base/ScratchDirectory.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "util/Log.h"

namespace {

using technology::java::jvmpi::JvmpiAgent;
using testsupport::FakeJvm;
using testsupport::JvmpiDriver;
namespace jvmpi = platform::host::jvmpi;

jvmpi::ObjectId idOf(uintptr_t value) { return reinterpret_cast<jvmpi::ObjectId>(value); }

// An agent loaded through the driver on the fake machine without a collector; the loading
// thread is the machine's "main".
class JvmpiFakeMachineThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mainEnv = jvm.attach("main");
        driver = std::make_unique<JvmpiDriver>(jvm.vm());
        const std::string options = "server=127.0.0.1:1,wait=0,storage=" + storage.path() +
                                    ",agentname=jvmpifake,loglevelcon=off,loglevelfile=finest";
        ASSERT_EQ(0, driver->load(options));
        agent = JvmpiAgent::getInstance();
        ASSERT_NE(nullptr, agent);
    }
    void TearDown() override {
        if (agent != nullptr) {
            agent->shutdown();
            delete agent;
        }
        driver.reset();
        jvm.detach();
    }
    std::string logText() {
        agent->getLog()->flush();
        return testsupport::readWholeFile(agent->getLog()->getFileName().c_str());
    }

    FakeJvm jvm;
    testsupport::ScratchDirectory storage{"qvjvmpifake"};
    std::unique_ptr<JvmpiDriver> driver;
    JvmpiAgent* agent = nullptr;
    JNIEnv* mainEnv = nullptr;
};

// Each thread's request gets its own answer: the reply of one request never lands in another's
// response.
TEST_F(JvmpiFakeMachineThreadsTest, RequestsOnSeveralThreadsEachGetTheirOwnAnswer) {
    constexpr int THREADS = 4;
    constexpr int REQUESTS = 200;
    driver->setRequestHandler(jvmpi::EVENT_OBJECT_ALLOC, [](void* arg, jvmpi::Event& reply) {
        const uintptr_t id = reinterpret_cast<uintptr_t>(arg);
        reply.u.objectAlloc.objectId = static_cast<jvmpi::ObjectId>(arg);
        reply.u.objectAlloc.classId = idOf(id + 8);
        reply.u.objectAlloc.size = static_cast<jint>(id / 16);
        return jvmpi::SUCCESS;
    });
    std::atomic<int> answered{0};
    std::atomic<int> mixedUp{0};
    {
        std::vector<std::unique_ptr<FakeJvm::JavaThread>> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.push_back(std::make_unique<FakeJvm::JavaThread>(jvm, "requester", [&, t](JNIEnv*) {
                for (int i = 0; i < REQUESTS; ++i) {
                    const uintptr_t id = 0x100000u * static_cast<uintptr_t>(t + 1) + 16u * static_cast<uintptr_t>(i);
                    technology::java::jvmpi::JvmpiObjectAllocEventResponse alloc;
                    if (!agent->getRequestedEvent().requestObjectAlloc(agent->getJvmpi(), idOf(id), alloc)) continue;
                    ++answered;
                    if (alloc.classId != idOf(id + 8) || alloc.size != static_cast<jint>(id / 16)) ++mixedUp;
                }
            }));
        }
    }
    EXPECT_EQ(THREADS * REQUESTS, answered.load()) << logText();
    EXPECT_EQ(0, mixedUp.load());
}

// The machine's start finds a vendor whose collection events cost too much and switches the
// collection times off while collections run on the collection thread; from then on no
// collection is counted.
TEST_F(JvmpiFakeMachineThreadsTest, CollectionsWhileTheStartSwitchesCollectionTimesOff) {
    agent->setPropertyOverride("java.vendor", "Sun Microsystems Inc.");
    std::atomic<bool> started{false};
    {
        FakeJvm::JavaThread collector(jvm, "collector", [&](JNIEnv* env) {
            for (int i = 0; i < 2000 && !started.load(); ++i) {
                driver->sendType(jvmpi::EVENT_GC_START, env);
                driver->sendType(jvmpi::EVENT_GC_FINISH, env);
            }
        });
        FakeJvm::JavaThread starter(jvm, "starter", [&](JNIEnv* env) {
            driver->sendType(jvmpi::EVENT_JVM_INIT_DONE, env);
            started = true;
        });
    }
    ASSERT_EQ(technology::java::JavaConfiguration::NO, agent->getJavaConfiguration()->getGcTimes()) << logText();
    int32_t count = 0;
    int64_t time = 0;
    agent->takeSuspensionStatistics(count, time);
    JNIEnv* env = FakeJvm::currentEnv();
    for (int i = 0; i < 3; ++i) {
        driver->sendType(jvmpi::EVENT_GC_START, env);
        driver->sendType(jvmpi::EVENT_GC_FINISH, env);
    }
    agent->takeSuspensionStatistics(count, time);
    EXPECT_EQ(0, count) << "collections counted after the times were switched off";
}

}  // namespace
