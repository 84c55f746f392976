// The native kit agent: its name from the executable, start-up without a collector, what each
// sub-technology's profile makes of the start-up, the collector's sensor blacklist, shutdown
// reasons and re-initialisation from an old agent.
// ctest-labels: threads
#include "technology/sdk/SDKAgent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "technology/sdk/SDKAgentTestSupport.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKController.h"
#include "util/Bitset.h"
#include "util/OSPerformanceMetrics.h"
#include "util/ProcessMetricsImpl.h"

namespace {

using technology::sdk::SDKAgent;
using technology::sdk::SDKConfiguration;
using testsupport::CollectorStandIn;

int methodId(SDKAgent& agent, const char* name, int line) {
    return agent.getMethodId(name, static_cast<int32_t>(strlen(name)), 367, "main.c", 6, 367, line, "api", 3, 367, 0);
}

// --- agent name --------------------------------------------------------------------------------

const char* fakePath = nullptr;
// The source is installed as a plain function pointer and cannot carry state, so the path travels
// through fakePath. With a null fakePath it returns false and leaves path untouched, which plays a
// failed lookup.
bool fakeExecutablePath(util::String& path) {
    if (fakePath == nullptr) return false;
    path = fakePath;
    return true;
}

struct NameCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    const char* path;  // null: the lookup fails
    const char* expected;
};

class SDKConfigurationNameTest : public ::testing::TestWithParam<NameCase> {
protected:
    // The source is static and outlives the test. If the fake stayed installed, a later
    // configuration in this process would be named after fakePath instead of the real program.
    void TearDown() override { SDKConfiguration::setExecutablePathSource(nullptr); }
};

TEST_P(SDKConfigurationNameTest, AgentNameIsTheExecutablesFileName) {
    fakePath = GetParam().path;
    // Both the path and the source are set before the configuration exists, so it cannot pick up
    // the real executable at any point.
    SDKConfiguration::setExecutablePathSource(&fakeExecutablePath);
    SDKConfiguration configuration(nullptr);
    EXPECT_STREQ(GetParam().expected, configuration.getAgentName().c_str());
    EXPECT_STREQ("qvagentcore", configuration.getLibraryName().c_str());
    EXPECT_EQ(10, configuration.getTransformationMaxAverageWait());
}

// Both kinds of separator count on every platform. "/opt/shop/" has nothing behind its last
// separator, so it falls back to "unnamed" just as a failed lookup does.
const NameCase NAME_CASES[] = {
    {"WindowsPath", "C:\\apps\\shop.exe", "shop.exe"},
    {"UnixPath", "/usr/local/bin/shop", "shop"},
    {"BareName", "shop", "shop"},
    {"TrailingSeparator", "/opt/shop/", "unnamed"},
    {"LookupFails", nullptr, "unnamed"},
};
INSTANTIATE_TEST_SUITE_P(Paths, SDKConfigurationNameTest, ::testing::ValuesIn(NAME_CASES),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(SDKConfigurationTest, RunningProcessIsNamedAfterItsProgram) {
    SDKConfiguration configuration(nullptr);
    // Ties the test to the name of its own binary. Renaming the executable breaks this line and
    // the KitApplication rows of the profile table.
    EXPECT_STREQ("technology_sdk_SDKAgentTest", configuration.getAgentName().c_str());
}

// --- agent without a reachable collector ------------------------------------------------------

class SDKAgentTest : public ::testing::Test {
protected:
    // An agent whose collector refuses connections; the wait budget ends at once.
    SDKAgent& startUnreachable() {
        setup_.add("server=127.0.0.1:1");
        setup_.add("wait=0");
        agent_.reset(new SDKAgent(setup_.makeLog()));
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return a reference.
        EXPECT_TRUE(agent_->init(setup_.argc(), setup_.argv(), SDKAgent::SUBTECHNOLOGY_NATIVE));
        return *agent_;
    }
    technology::sdk::SDKController& controller() {
        // The cast is unchecked and agent_ is empty until startUnreachable has run, so call this
        // only afterwards.
        return *static_cast<technology::sdk::SDKController*>(agent_->getController());
    }
    void TearDown() override { agent_.reset(); }

    sdktest::AgentSetup setup_;
    // Declared after setup_, so that the agent is destroyed before the scratch directory holding
    // its log.
    std::unique_ptr<SDKAgent> agent_;
};

TEST_F(SDKAgentTest, UnreachableCollectorIsLoggedAndStartupGoesOn) {
    SDKAgent& agent = startUnreachable();
    ASSERT_NE(nullptr, agent.getController());
    ASSERT_NE(nullptr, agent.getEventSender());
    EXPECT_TRUE(agent.isActive());
    EXPECT_GT(agent.getCpuTimeReuseInterval(), 0);
    const std::string log = setup_.logText(agent.getLog());
    EXPECT_NE(std::string::npos, log.find("Trying to connect to Server/Collector for up to 0 seconds"));
    EXPECT_NE(std::string::npos, log.find("Unable to register with Server/Collector 127.0.0.1:1"));
    EXPECT_NE(std::string::npos, log.find("Using OS specific cpu time provider"));
    // A method still gets its id; it is announced once a collector is reached.
    EXPECT_EQ(1, methodId(agent, "main", 1));
    EXPECT_NE(std::string::npos, setup_.logText(agent.getLog()).find(
                                     "Transformation not registered due to disconnected Instrumentation channel"));
}

// --- sub-technology profiles ----------------------------------------------------------------------

// An agent whose timer ticks every 200 ms, whose process metrics select this program and whose
// OS metrics have a measure subscribed, so that every periodic provider it starts sends within
// the first tick.
class TickingAgent : public SDKAgent {
public:
    using SDKAgent::SDKAgent;
    // Stops the channels while the object is still a TickingAgent. Once this body has ended,
    // virtual calls reach only the SDKAgent versions.
    ~TickingAgent() override { shutdownChannels(); }

    // Takes the sender the base class built and adjusts it before init gets it back, so the short
    // period holds from the start. Both metrics objects are dereferenced here and must therefore
    // exist before the sender is created.
    agent::communication::EventSender* createEventSender() override {
        agent::communication::EventSender* sender = SDKAgent::createEventSender();
        sender->setTimerPeriod(200000);
        getProcessMetrics()->setPattern(util::String("SDKAgentTest"));
        // Sized by MEASURE_COUNT, so that every measure constant, THREAD_COUNT here, is a valid
        // index.
        auto* measures = new util::Bitset(util::OSPerformanceMetrics::MEASURE_COUNT);
        measures->set(util::OSPerformanceMetrics::THREAD_COUNT);
        getOSPerformanceMetrics()->setProcessPerformanceSubscriptions(measures);
        return sender;
    }
};

struct ProfileCase {
    const char* name;
    int32_t subTechnology;
    const char* debugFlags;  // null: none
    const char* agentName;
    const char* subTechnologyProperty;
    const char* banner;
    // False means that init sets up no registry for this sub-technology, and asking for a method
    // id then gives -1 although the agent started.
    bool methodRegistry;
    const char* waitLine;
    std::vector<std::string> timerEvents;  // of one tick, in order
};

class SDKAgentProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// The row of the sub-technology given to init decides the names, the wait, the registry and the
// periodic providers, each as the collector sees it.
TEST_P(SDKAgentProfileTest, RowChoicesReachTheAgent) {
    const ProfileCase& c = GetParam();
    // Declared before setup and agent, so it is destroyed last and the agent still has its
    // collector while it shuts down.
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    sdktest::AgentSetup setup;
    setup.collector(standIn);
    if (c.debugFlags != nullptr) setup.add(std::string("debugflags=") + c.debugFlags);
    TickingAgent agent(setup.makeLog());
    ASSERT_TRUE(agent.init(setup.argc(), setup.argv(), c.subTechnology));

    EXPECT_STREQ(c.agentName, agent.getConfiguration()->getAgentName().c_str());
    util::String property;
    EXPECT_TRUE(agent.getProperty("agent.subtechtype", property));
    EXPECT_STREQ(c.subTechnologyProperty, property.c_str());
    EXPECT_EQ(c.methodRegistry ? 1 : -1, methodId(agent, "main", 1));

    // One whole tick: the timer events up to the first buffer statistics (the last provider).
    auto tick = [](const CollectorStandIn& s) {
        std::vector<std::string> names;
        for (const std::string& line : s.frames("event")) {
            const std::string name = CollectorStandIn::field(line, "event");
            // Pings do not belong to the periodic providers' sequence and would make the compared
            // list depend on timing. The field keeps its JSON quotes, hence the quoted literal.
            if (name == "\"Ping\"") continue;
            // Strips the quotes: "HostMetric" arrives as 12 characters, and substr(1, 10) leaves
            // the 10 of the name.
            names.push_back(name.substr(1, name.size() - 2));
            if (names.back() == "BufferStatistics") return names;
        }
        // No BufferStatistics yet means the tick is incomplete. The empty list makes the wait
        // below go on instead of comparing half a tick.
        return std::vector<std::string>();
    };
    ASSERT_TRUE(standIn.waitFor(30, [&](const CollectorStandIn& s) { return !tick(s).empty(); })) << standIn.record();
    // The scan stops at the first BufferStatistics, so ticks that arrived in the meantime do not
    // change the result.
    EXPECT_EQ(c.timerEvents, tick(standIn));

    const std::string log = setup.logText(agent.getLog());
    EXPECT_NE(std::string::npos, log.find(c.banner)) << log;
    EXPECT_NE(std::string::npos, log.find(c.waitLine)) << log;
}

// The first two rows differ only in the debug flag, which puts ProcessMetric between HostMetric
// and OSMetric. The host row sends ProcessMetric without that flag, has no OSMetric or
// TransformationStatistics, and waits 5 seconds instead of 20.
const ProfileCase PROFILE_CASES[] = {
    {"KitApplication", SDKAgent::SUBTECHNOLOGY_NATIVE, nullptr, "technology_sdk_SDKAgentTest", "vanilla",
     "Agent for NXI ", true, "Trying to connect to Server/Collector for up to 20 seconds",
     {"HostMetric", "OSMetric", "TransformationStatistics", "BufferStatistics"}},
    {"KitApplicationWithProcessMetrics", SDKAgent::SUBTECHNOLOGY_NATIVE, "debugEnableProcessMetricsNative=true",
     "technology_sdk_SDKAgentTest", "vanilla", "Agent for NXI ", true,
     "Trying to connect to Server/Collector for up to 20 seconds",
     {"HostMetric", "ProcessMetric", "OSMetric", "TransformationStatistics", "BufferStatistics"}},
    {"HostAgent", SDKAgent::SUBTECHNOLOGY_HOST, nullptr, "host", "host", "Agent for HOST ", false,
     "Trying to connect to Server/Collector for up to 5 seconds", {"HostMetric", "ProcessMetric", "BufferStatistics"}},
};
INSTANTIATE_TEST_SUITE_P(SubTechnologies, SDKAgentProfileTest, ::testing::ValuesIn(PROFILE_CASES),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

struct BlacklistCase {
    const char* name;
    std::vector<int32_t> ids;
    bool capturing;
};

// SDKAgentTest already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base.
class SDKAgentBlacklistTest : public SDKAgentTest, public ::testing::WithParamInterface<BlacklistCase> {};

TEST_P(SDKAgentBlacklistTest, KitSensorOnTheBlacklistMakesTheAgentInactive) {
    SDKAgent& agent = startUnreachable();
    agent::AgentParameters::SensorTypeList list;
    agent::AgentParameters::makeSensorTypeList(GetParam().ids.data(), static_cast<int32_t>(GetParam().ids.size()),
                                               list);
    // The list must be published first: the next call makes the agent act on the list that is
    // current at that moment.
    controller().getAgentParameters().sensorTypeCaptureList.publish(list);
    controller().publishBlackListGlobalSensorTypeCapture();

    EXPECT_EQ(GetParam().capturing, agent.isSensorCapturing());
    EXPECT_EQ(GetParam().capturing, agent.isActive());
    // An inactive agent refuses new methods with -1. An active one hands out 1, since no method
    // was registered before.
    EXPECT_EQ(GetParam().capturing ? 1 : -1, methodId(agent, "main", 1));
    const std::string log = setup_.logText(agent.getLog());
    EXPECT_NE(std::string::npos, log.find(GetParam().capturing ? "NXI sensor capturing ........ active"
                                                               : "NXI sensor capturing ........ inactive"))
        << log;

    // An empty list switches capturing back on.
    controller().getAgentParameters().sensorTypeCaptureList.publish(agent::AgentParameters::SensorTypeList());
    controller().publishBlackListGlobalSensorTypeCapture();
    EXPECT_TRUE(agent.isActive());
}

// The kit's sensor stands in the middle of its row, so a check of the first entry alone would not
// find it.
const BlacklistCase BLACKLIST_CASES[] = {
    {"Empty", {}, true},
    {"OtherSensors", {0x1234, 0x6A402B53}, true},
    {"KitSensorAmongOthers", {0x1234, SDKAgent::NXI_SENSOR_TYPE, 0x99}, false},
    // The list ends at its first 0: a blacklisted id behind it does not count.
    {"BehindTheEnd", {0x1234, 0, SDKAgent::NXI_SENSOR_TYPE}, true},
};
INSTANTIATE_TEST_SUITE_P(Lists, SDKAgentBlacklistTest, ::testing::ValuesIn(BLACKLIST_CASES),
                         [](const ::testing::TestParamInfo<BlacklistCase>& info) {
                             return std::string(info.param.name);
                         });

// Covers both sides of the flag: reason 0 is stored and means no shutdown, while reason 2 is
// stored, ends activity and makes methodId return -1.
TEST_F(SDKAgentTest, ShutdownReasonIsKeptAsTheFlagAndANonzeroOneEndsActivity) {
    SDKAgent& agent = startUnreachable();
    agent.shutdownWithReason(0);
    EXPECT_EQ(0, agent.getShutdownFlag());
    agent.shutdownWithReason(2);
    EXPECT_EQ(2, agent.getShutdownFlag());
    EXPECT_FALSE(agent.isActive());
    EXPECT_EQ(-1, methodId(agent, "main", 1));
}

// --- re-initialisation ---------------------------------------------------------------------------

struct ReinitCase {
    const char* name;
    uint8_t oldShutdownFlag;  // 0: still running when re-initialised
    // The old agent's flag after the hand-over: 0 turns into 1, while a reason already set, such
    // as 3, is not overwritten.
    uint8_t expectedFlag;
};

class SDKAgentReinitTest : public ::testing::TestWithParam<ReinitCase> {};

TEST_P(SDKAgentReinitTest, NewAgentContinuesTheRegistryAndAnnouncesItAgain) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    sdktest::AgentSetup setup;
    setup.collector(standIn);
    setup.add("wait=10");
    auto oldAgent = std::make_unique<SDKAgent>(setup.makeLog());
    ASSERT_TRUE(oldAgent->init(setup.argc(), setup.argv(), SDKAgent::SUBTECHNOLOGY_NATIVE));
    ASSERT_EQ(1, methodId(*oldAgent, "first", 1));
    ASSERT_EQ(2, methodId(*oldAgent, "second", 2));
    if (GetParam().oldShutdownFlag != 0) oldAgent->shutdownWithReason(GetParam().oldShutdownFlag);

    auto newAgent = std::make_unique<SDKAgent>(nullptr);
    // release() gives up ownership without deleting. If the unique_ptr kept it, the old agent
    // would be deleted twice.
    SDKAgent* old = oldAgent.release();  // the new agent deletes it with itself
    ASSERT_TRUE(newAgent->initFromAgent(old));
    EXPECT_EQ(GetParam().expectedFlag, old->getShutdownFlag());
    // Compares pointers: the two agents share one configuration object, not two equal ones.
    EXPECT_EQ(old->getConfiguration(), newAgent->getConfiguration());
    EXPECT_EQ(SDKAgent::SUBTECHNOLOGY_NATIVE, newAgent->getSubTechnology());
    // The methods have moved out of the old agent. The ids below show where they went: "second" is
    // still 2 and "third" continues with 3.
    EXPECT_EQ(0u, old->getMethodCount());

    EXPECT_EQ(2, methodId(*newAgent, "second", 2));
    EXPECT_EQ(3, methodId(*newAgent, "third", 3));
    // The old methods went out again with the reconnection, then the new one.
    ASSERT_TRUE(standIn.waitForFrames("request", 5, 10)) << standIn.record();
    int announcementsOfFirst = 0;
    for (const std::string& line : standIn.frames("request")) {
        // Request 24 announces a method, and id 1 is "first", which no test step asks the new
        // agent for. Its second announcement can therefore come only from the hand-over.
        if (CollectorStandIn::field(line, "request") == "24" && CollectorStandIn::field(line, "id") == "1") {
            ++announcementsOfFirst;
        }
    }
    EXPECT_EQ(2, announcementsOfFirst);

    // Deleting the new agent deletes the old one before the configuration they share.
    newAgent.reset();
}

const ReinitCase REINIT_CASES[] = {
    {"RunningOldAgentIsShutDown", 0, 1},
    {"OldAgentAlreadyShutDownKeepsItsReason", 3, 3},
};
INSTANTIATE_TEST_SUITE_P(OldAgents, SDKAgentReinitTest, ::testing::ValuesIn(REINIT_CASES),
                         [](const ::testing::TestParamInfo<ReinitCase>& info) { return std::string(info.param.name); });

}  // namespace
