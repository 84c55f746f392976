#include "agent/BaseAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestAgent.h"
#include "util/BuildInfo.h"
#include "util/Counter.h"

namespace {

using test::TestAgent;

struct AgentIdCase {
    const char* name;
    const char* text;  // null: no "agent.id" property
    uint32_t expected;
};

class AgentIdTest : public ::testing::TestWithParam<AgentIdCase> {};

TEST_P(AgentIdTest, ParsesTheWholeTextAsHexadecimal) {
    TestAgent agent;
    if (GetParam().text != nullptr) agent.putProperty("agent.id", GetParam().text);
    EXPECT_EQ(GetParam().expected, agent.getAgentId());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AgentIdTest,
    ::testing::Values(AgentIdCase{"lower", "1a2b", 0x1a2b}, AgentIdCase{"upperWithPrefix", "0X1A2B", 0x1a2b},
                      AgentIdCase{"blanksAround", " ff\t", 0xff}, AgentIdCase{"largest", "ffffffff", 0xffffffffu},
                      AgentIdCase{"beyond32Bits", "100000000", 0}, AgentIdCase{"trailingText", "12zz", 0},
                      AgentIdCase{"negative", "-1", 0}, AgentIdCase{"prefixOnly", "0x", 0},
                      AgentIdCase{"empty", "", 0}, AgentIdCase{"notHex", "zz", 0},
                      AgentIdCase{"zero", "0", 0}, AgentIdCase{"missing", nullptr, 0}),
    [](const ::testing::TestParamInfo<AgentIdCase>& info) { return std::string(info.param.name); });

TEST(BaseAgentTest, AgentIdIsKeptOnceParsedAndReparsedWhileZero) {
    TestAgent agent;
    agent.putProperty("agent.id", "zz");
    EXPECT_EQ(0u, agent.getAgentId());
    agent.putProperty("agent.id", "1f");
    EXPECT_EQ(0x1fu, agent.getAgentId());
    agent.putProperty("agent.id", "2e");
    EXPECT_EQ(0x1fu, agent.getAgentId());
}

struct BuildInfoCase {
    const char* name;
    const char* key;
    const char* osProperty;  // null: "build.os.name" not set
    bool known;
    std::string expected;
};

class BuildInfoTest : public ::testing::TestWithParam<BuildInfoCase> {};

TEST_P(BuildInfoTest, KnowsExactlyTwoKeys) {
    const BuildInfoCase& c = GetParam();
    TestAgent agent;
    if (c.osProperty != nullptr) agent.putProperty("build.os.name", c.osProperty);
    util::String value("untouched");
    ASSERT_EQ(c.known, agent.getBuildInfo(c.key, value));
    EXPECT_STREQ(c.known ? c.expected.c_str() : "untouched", value.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BuildInfoTest,
    ::testing::Values(
        BuildInfoCase{"version", "agent.version", nullptr, true, util::BuildInfo::getVersionString()},
        BuildInfoCase{"osFromBuild", "build.os.name", nullptr, true, util::BuildInfo::getOsName()},
        BuildInfoCase{"osFromProperty", "build.os.name", "Other", true, "Other"},
        BuildInfoCase{"versionIgnoresOsProperty", "agent.version", "Other", true,
                      util::BuildInfo::getVersionString()},
        BuildInfoCase{"otherCase", "AGENT.VERSION", nullptr, false, ""},
        BuildInfoCase{"prefixOfKey", "agent.versio", nullptr, false, ""},
        BuildInfoCase{"unknown", "os.name", nullptr, false, ""},
        BuildInfoCase{"nullKey", nullptr, nullptr, false, ""}),
    [](const ::testing::TestParamInfo<BuildInfoCase>& info) { return std::string(info.param.name); });

TEST(BaseAgentTest, PropertyLookupPrefersAgentPropertiesOverBuildInfo) {
    TestAgent agent;
    util::String value("untouched");
    EXPECT_FALSE(agent.getProperty("no.such.key", value));
    EXPECT_FALSE(agent.getProperty(nullptr, value));
    EXPECT_STREQ("untouched", value.c_str());

    ASSERT_TRUE(agent.getProperty("agent.version", value));
    EXPECT_STREQ(util::BuildInfo::getVersionString(), value.c_str());

    agent.putProperty("agent.version", "9.9");
    agent.putProperty("some.key", "some value");
    ASSERT_TRUE(agent.getProperty("agent.version", value));
    EXPECT_STREQ("9.9", value.c_str());
    ASSERT_TRUE(agent.getProperty("some.key", value));
    EXPECT_STREQ("some value", value.c_str());
}

// A reader's value stays whole while another thread replaces the property: each value read is
// one of the written texts, never freed or mixed memory (ASan / TSan catch a borrowed pointer).
TEST(BaseAgentTest, PropertyCopySurvivesConcurrentOverwrite) {
    TestAgent agent;
    const std::string first(200, 'a');
    const std::string second(300, 'b');
    agent.putProperty("shared", first.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) agent.putProperty("shared", (i % 2 == 0 ? second : first).c_str());
        stop = true;
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            util::String value;
            do {
                if (!agent.getProperty("shared", value)) {
                    ++bad;
                    continue;
                }
                std::string text(value.c_str(), static_cast<size_t>(value.length()));
                if (text != first && text != second) ++bad;
            } while (!stop);
        });
    }
    writer.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
}

struct InstrumentationCase {
    const char* name;
    std::vector<int32_t> states;
    int32_t expected;
};

class InstrumentationStateTest : public ::testing::TestWithParam<InstrumentationCase> {};

TEST_P(InstrumentationStateTest, DisablingIsOneWay) {
    TestAgent agent;
    for (int32_t state : GetParam().states) agent.setInstrumentationEnabled(state);
    EXPECT_EQ(GetParam().expected, agent.getInstrumentationState());
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, InstrumentationStateTest,
    ::testing::Values(InstrumentationCase{"initial", {}, -1},
                      InstrumentationCase{"enableBeforeRegistrationRefused", {0}, -1},
                      InstrumentationCase{"disable", {5}, 5},
                      InstrumentationCase{"reEnableRefused", {5, 0}, 5},
                      InstrumentationCase{"laterReasonReplaces", {5, 0, 17}, 17}),
    [](const ::testing::TestParamInfo<InstrumentationCase>& info) { return std::string(info.param.name); });

struct ManagedCase {
    const char* name;
    int32_t technologyType;
    bool managed;
};

class ManagedRuntimeTest : public ::testing::TestWithParam<ManagedCase> {};

TEST_P(ManagedRuntimeTest, ByTechnologyType) {
    TestAgent agent(GetParam().technologyType);
    EXPECT_EQ(GetParam().technologyType, agent.getTechnologyType());
    EXPECT_EQ(GetParam().managed, agent.isManagedRuntime());
}

INSTANTIATE_TEST_SUITE_P(Types, ManagedRuntimeTest,
                         ::testing::Values(ManagedCase{"java", 1, true}, ManagedCase{"dotnet", 2, true},
                                           ManagedCase{"native", 4, false}, ManagedCase{"webserver", 16, false},
                                           ManagedCase{"none", 0, false}),
                         [](const ::testing::TestParamInfo<ManagedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BaseAgentTest, BaseAnswersOfTheDumpAndRuntimeOperations) {
    TestAgent agent;
    EXPECT_EQ(200, agent.prepareMemoryDump());
    EXPECT_FALSE(agent.runGarbageCollector());
    EXPECT_STREQ("UNKNOWN", agent.getRuntimeVersion().c_str());
    int32_t reason = 42;
    EXPECT_FALSE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(0, reason);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
    EXPECT_EQ(nullptr, agent.getConfiguration());
    EXPECT_EQ(nullptr, agent.getInstrumentorClient());
    ASSERT_NE(nullptr, agent.getPerfMonSubscriptionMutex());
    EXPECT_STREQ("PerfMonSubscriptionMutex", agent.getPerfMonSubscriptionMutex()->getName());
}

// Fork hooks reach every live agent in creation order, and nothing once all are gone.
TEST(BaseAgentTest, ForkHooksWalkTheProcessWideAgentList) {
    auto first = std::make_unique<TestAgent>();
    auto second = std::make_unique<TestAgent>(1);
    agent::BaseAgent::forkPrepare();
    agent::BaseAgent::forkParent();
    agent::BaseAgent::forkChild();
    const std::vector<std::string> expected{"lockTransformation()", "unlockTransformation()", "shutdown(true)"};
    EXPECT_EQ(expected, first->recorder.calls());
    EXPECT_EQ(expected, second->recorder.calls());

    first.reset();
    second->recorder.clear();
    agent::BaseAgent::forkPrepare();
    EXPECT_EQ(std::vector<std::string>{"lockTransformation()"}, second->recorder.calls());

    second.reset();
    agent::BaseAgent::forkPrepare();  // no agent: nothing to reach

    TestAgent third;
    agent::BaseAgent::forkChild();
    EXPECT_EQ(std::vector<std::string>{"shutdown(true)"}, third.recorder.calls());
}

TEST(BaseAgentTest, SerialNumbersStartAtOneAndWrapBeforeTheSignBit) {
    TestAgent agent;
    EXPECT_EQ(1, agent.nextSerialNumber());
    EXPECT_EQ(2, agent.nextSerialNumber());
    agent.setSerialCounter(0x7FFFFFFE);
    EXPECT_EQ(0x7FFFFFFE, agent.nextSerialNumber());
    EXPECT_EQ(1, agent.nextSerialNumber());
    EXPECT_EQ(2, agent.nextSerialNumber());
}

// Threads drawing serial numbers across the wrap get distinct positive numbers.
TEST(BaseAgentTest, SerialNumbersAreDistinctAcrossThreadsAndTheWrap) {
    TestAgent agent;
    agent.setSerialCounter(0x7FFFFFFE - 50);
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::vector<std::vector<int32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) drawn[t].push_back(agent.nextSerialNumber());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<int32_t> all;
    for (const auto& numbers : drawn) {
        for (int32_t n : numbers) {
            EXPECT_GE(n, 1);
            EXPECT_LE(n, 0x7FFFFFFE);
            all.insert(n);
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kCalls), all.size());
}

// A seam onto the two statistics, which the technology agents fill.
class StatisticsAgent : public TestAgent {
public:
    void addTransformation(int64_t value) { transformationStatistic_->add(value); }
    void addClassHook(int64_t value) { classHookStatistic_->add(value); }
};

TEST(BaseAgentTest, StatisticsSnapshotsCopyAndResetTheirOwnCounter) {
    StatisticsAgent agent;
    agent.addTransformation(5);
    agent.addTransformation(7);
    agent.addClassHook(100);

    util::Counter target(agent.getPool());
    agent.takeStatisticsSnapshot1(target);
    EXPECT_EQ(2u, target.getCount());
    EXPECT_EQ(12, target.getTotal());
    EXPECT_EQ(5, target.getMinimum());
    EXPECT_EQ(7, target.getMaximum());

    agent.takeStatisticsSnapshot1(target);
    EXPECT_EQ(0u, target.getCount());

    agent.takeStatisticsSnapshot2(target);
    EXPECT_EQ(1u, target.getCount());
    EXPECT_EQ(100, target.getTotal());
    agent.takeStatisticsSnapshot2(target);
    EXPECT_EQ(0u, target.getCount());
    EXPECT_EQ(INT64_MAX, target.getMinimum());
}

struct CallbackLog {
    std::vector<std::string> calls;
};

void recordCallback(const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* value,
                    void* context) {
    static_cast<CallbackLog*>(context)->calls.push_back(std::string(name.c_str()) +
                                                        (value == nullptr ? ":null" : ":list"));
}

TEST(BaseAgentTest, PropertyCallbacksRegisterOncePerName) {
    TestAgent agent;
    CallbackLog firstLog;
    CallbackLog secondLog;
    EXPECT_TRUE(agent.registerPropertyCallback("sensor", recordCallback, &firstLog));
    EXPECT_FALSE(agent.registerPropertyCallback("sensor", recordCallback, &secondLog));
    EXPECT_TRUE(agent.registerPropertyCallback("silent", nullptr, &secondLog));

    agent.callPropertyCallback("sensor", nullptr);
    agent.callPropertyCallback("silent", nullptr);
    agent.callPropertyCallback("unknown", nullptr);
    EXPECT_EQ(std::vector<std::string>{"sensor:null"}, firstLog.calls);
    EXPECT_TRUE(secondLog.calls.empty());
}

}  // namespace
