// The native kit's method registry against the collector stand-in: ids in order of first
// request, one request 24 per new method, the cache, the re-send of every method after the
// collector changes, and get_method_id from several threads while the re-send runs.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKAgentTestSupport.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "util/AutoLock.h"
#include "util/NonReentrantAtomicLock.h"

namespace {

using technology::sdk::SDKAgent;
using technology::sdk::SDKMethodInfo;
using testsupport::CollectorStandIn;

constexpr uint16_t UTF8 = 367;
// A collector that declines the peer-list query, so that the agent keeps the list it was given.
const char* const KEEP_LIST = R"({"channels": {"Load Balancing": {"response": 500}}})";

// The request-24 frames of a stand-in: method id -> number of announcements.
std::vector<std::string> transformations(const CollectorStandIn& standIn) {
    std::vector<std::string> result;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "24") result.push_back(line);
    }
    return result;
}

std::set<int> announcedIds(const CollectorStandIn& standIn) {
    std::set<int> ids;
    for (const std::string& line : transformations(standIn)) ids.insert(std::stoi(CollectorStandIn::field(line, "id")));
    return ids;
}

bool waitForIds(const CollectorStandIn& standIn, int highest, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        const std::set<int> ids = announcedIds(standIn);
        bool all = true;
        for (int id = 1; id <= highest && all; ++id) all = ids.count(id) != 0;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int methodId(SDKAgent& agent, const char* name, int line, uint16_t nameCharset = UTF8,
             const char* source = "shop.c", const char* api = "shop") {
    return agent.getMethodId(name, static_cast<int32_t>(strlen(name)), nameCharset, source,
                             source != nullptr ? static_cast<int32_t>(strlen(source)) : 0, UTF8, line, api,
                             static_cast<int32_t>(strlen(api)), UTF8, 0);
}

class SDKMethodRegistryTest : public ::testing::Test {
protected:
    // Starts an agent in native-kit mode against the given collectors (a list file when more than
    // one, so that the instrumentation thread moves on to the next when one goes).
    void start(const std::vector<const CollectorStandIn*>& collectors) {
        ASSERT_FALSE(collectors.empty());
        setup_.collector(*collectors.front());
        if (collectors.size() > 1) {
            std::string group;
            for (const CollectorStandIn* standIn : collectors) {
                if (!group.empty()) group += "|";
                group += sdktest::endpointOf(*standIn);
            }
            const std::string list = setup_.scratch().file("collectors");
            ASSERT_TRUE(testsupport::writeWholeFile(list, group + "\n"));
            setup_.add("collectorlist=" + list);
        }
        setup_.add("wait=10");
        agent_.reset(new SDKAgent(setup_.makeLog()));
        ASSERT_TRUE(agent_->init(setup_.argc(), setup_.argv(), SDKAgent::SUBTECHNOLOGY_NATIVE));
        ASSERT_TRUE(agent_->isActive());
    }
    void TearDown() override { agent_.reset(); }

    sdktest::AgentSetup setup_;
    std::unique_ptr<SDKAgent> agent_;
};

TEST_F(SDKMethodRegistryTest, IdsFollowFirstRequestAndEachNewMethodIsAnnouncedOnce) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    start({&standIn});

    EXPECT_EQ(1, methodId(*agent_, "checkout", 10));
    EXPECT_EQ(2, methodId(*agent_, "checkout", 11));          // another line
    EXPECT_EQ(1, methodId(*agent_, "checkout", 10));          // cached
    EXPECT_EQ(3, methodId(*agent_, "checkout", 10, 1208));    // another character set
    EXPECT_EQ(4, methodId(*agent_, "pay", 20, UTF8, nullptr));
    EXPECT_EQ(4, methodId(*agent_, "pay", 20, UTF8, nullptr));  // null source hits the cache too

    ASSERT_TRUE(standIn.waitForFrames("request", 4, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> sent = transformations(standIn);
    ASSERT_EQ(4u, sent.size()) << standIn.record();
    const char* expected[][4] = {{"1", "\"checkout\"", "\"shop.c\"", "10"},
                                 {"2", "\"checkout\"", "\"shop.c\"", "11"},
                                 {"3", "\"checkout\"", "\"shop.c\"", "10"},
                                 {"4", "\"pay\"", "\"unknown\"", "20"}};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i]);
        EXPECT_EQ(expected[i][0], CollectorStandIn::field(sent[i], "id"));
        EXPECT_EQ(expected[i][1], CollectorStandIn::field(sent[i], "method"));
        EXPECT_EQ(expected[i][2], CollectorStandIn::field(sent[i], "source"));
        EXPECT_EQ(expected[i][3], CollectorStandIn::field(sent[i], "line"));
        EXPECT_EQ("[\"shop\"]", CollectorStandIn::field(sent[i], "texts"));
    }

    util::AutoLock<util::NonReentrantAtomicLock> guard(agent_->getTransformationLock());
    const SDKMethodInfo* unknownSource = agent_->getMethodInfo(4);
    ASSERT_NE(nullptr, unknownSource);
    EXPECT_STREQ("unknown", unknownSource->getSourceFile());
    EXPECT_EQ(7, unknownSource->getSourceLength());
    EXPECT_EQ(367, unknownSource->getSourceCharset());
    EXPECT_EQ(1208, agent_->getMethodInfo(3)->getNameCharset());
    for (int32_t invalid : {0, -1, 5, INT32_MIN}) EXPECT_EQ(nullptr, agent_->getMethodInfo(invalid)) << invalid;
}

// Request 24 tags each text with the character set the registry keeps for it, so methods that
// differ only in their name's character set stay apart at the collector.
TEST_F(SDKMethodRegistryTest, EachTextGoesOutInItsOwnCharacterSet) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    start({&standIn});

    struct Row {
        const char* name;
        uint16_t nameCharset;
        uint16_t sourceCharset;
        uint16_t apiCharset;
    };
    const Row rows[] = {
        {"ascii", 367, 1209, 819},
        {"utf8 \xc3\xbc", 1209, 819, 367},
        {"latin1 \xfc", 819, 367, 1209},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(static_cast<int>(i) + 1,
                  agent_->getMethodId(row.name, static_cast<int32_t>(strlen(row.name)), row.nameCharset, "s.c", 3,
                                      row.sourceCharset, 7, "api", 3, row.apiCharset, 0))
            << row.name;
    }
    ASSERT_TRUE(waitForIds(standIn, 3, 10)) << standIn.record();
    const std::vector<std::string> sent = transformations(standIn);
    ASSERT_EQ(3u, sent.size()) << standIn.record();
    for (size_t i = 0; i < sent.size(); ++i) {
        const Row& row = rows[std::stoi(CollectorStandIn::field(sent[i], "id")) - 1];
        SCOPED_TRACE(sent[i]);
        EXPECT_EQ(std::to_string(row.nameCharset), CollectorStandIn::field(sent[i], "methodTag"));
        EXPECT_EQ(std::to_string(row.sourceCharset), CollectorStandIn::field(sent[i], "sourceTag"));
        EXPECT_EQ("[" + std::to_string(row.apiCharset) + "]", CollectorStandIn::field(sent[i], "textTags"));
        EXPECT_EQ("", CollectorStandIn::field(sent[i], "warnings"));
    }
}

TEST_F(SDKMethodRegistryTest, InputWithoutTextsOrWithNegativeLengthsGetsIdsWithoutCrashing) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    start({&standIn});

    const int32_t nullTexts = agent_->getMethodId(nullptr, 5, UTF8, nullptr, 3, UTF8, 1, nullptr, 9, UTF8, 0);
    EXPECT_EQ(1, nullTexts);
    EXPECT_EQ(nullTexts, agent_->getMethodId("", 0, UTF8, nullptr, 0, UTF8, 1, "", 0, UTF8, 0));
    EXPECT_EQ(2, agent_->getMethodId("m", -7, UTF8, "s.c", -1, UTF8, 1, "a", -3, UTF8, 1));
    // Only the given bytes count: a longer buffer with the same prefix is the same method.
    EXPECT_EQ(3, agent_->getMethodId("runner", 3, UTF8, "x.c", 3, UTF8, 2, "api", 3, UTF8, 0));
    EXPECT_EQ(3, agent_->getMethodId("runtime", 3, UTF8, "x.c", 3, UTF8, 2, "api", 3, UTF8, 0));
}

TEST_F(SDKMethodRegistryTest, EveryMethodIsAnnouncedAgainToTheNextCollector) {
    auto first = std::make_unique<CollectorStandIn>(KEEP_LIST);
    CollectorStandIn second(KEEP_LIST);
    ASSERT_TRUE(first->ready());
    ASSERT_TRUE(second.ready());
    start({first.get(), &second});

    EXPECT_EQ(1, methodId(*agent_, "a", 1));
    EXPECT_EQ(2, methodId(*agent_, "b", 2));
    ASSERT_TRUE(waitForIds(*first, 2, 10));
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(agent_->getTransformationLock());
        agent_->getMethodInfo(2)->getCaptureTypes().add(6);
        agent_->getMethodInfo(2)->getCaptureTypes().add(17);
        agent_->getMethodInfo(2)->setArgumentsRegistered();
        agent_->getMethodInfo(2)->setReturnType(7);
        agent_->getMethodInfo(2)->setReturnTypeRegistered();
    }
    first.reset();
    // While the channel is down a new method still gets its id.
    EXPECT_EQ(3, methodId(*agent_, "c", 3));

    ASSERT_TRUE(waitForIds(second, 3, 30)) << second.record() << setup_.logText(agent_->getLog());
    std::vector<std::string> arguments;
    std::vector<std::string> returnTypes;
    for (const std::string& line : second.frames("request")) {
        if (CollectorStandIn::field(line, "request") == "29") arguments.push_back(line);
        if (CollectorStandIn::field(line, "request") == "30") returnTypes.push_back(line);
    }
    ASSERT_EQ(1u, arguments.size()) << second.record();
    EXPECT_EQ("2", CollectorStandIn::field(arguments[0], "id"));
    EXPECT_EQ("[6, 17]", CollectorStandIn::field(arguments[0], "types"));
    ASSERT_EQ(1u, returnTypes.size());
    EXPECT_EQ("7", CollectorStandIn::field(returnTypes[0], "type"));
    EXPECT_NE(std::string::npos, setup_.logText(agent_->getLog()).find("Instrumentation channel: Sending 3 Transformations"));
}

// Four application threads register methods while the collector goes away and the channel
// re-sends from its copy: ids stay unique and dense, each record keeps its method, and the new
// collector learns every method.
TEST_F(SDKMethodRegistryTest, ConcurrentRegistrationDuringResendLosesNoMethod) {
    auto first = std::make_unique<CollectorStandIn>(KEEP_LIST);
    CollectorStandIn second(KEEP_LIST);
    ASSERT_TRUE(first->ready());
    ASSERT_TRUE(second.ready());
    start({first.get(), &second});

    constexpr int THREADS = 4;
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::pair<int, int>>> results(THREADS);  // (id, line)
    std::vector<std::thread> threads;
    // Stops and joins the threads also when an assertion below ends the test early.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop.store(true);
            for (std::thread& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
    } joiner{stop, threads};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "worker" + std::to_string(t);
            // Paced so that the threads are still registering when the re-send runs.
            for (int line = 1; (!stop.load() || line <= 50) && line <= 200000; ++line) {
                const int id = methodId(*agent_, name.c_str(), line);
                results[t].emplace_back(id, line);
                // Every repeat finds the method's first id.
                if (line % 7 == 0) results[t].emplace_back(methodId(*agent_, name.c_str(), line - 3), line - 3);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.reset();
    // The re-send has started once the second collector sees transformations.
    ASSERT_TRUE(second.waitForFrames("request", 1, 30)) << second.record();
    // The registrations go on until some came in after the re-send took its copy (however slow
    // the machine), at most 60 s.
    const auto copied = [&]() -> int {
        agent_->getLog()->flush();
        const std::string text = setup_.logText(agent_->getLog());
        const size_t at = text.find("Instrumentation channel: Sending ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 33));
    };
    for (int i = 0; i < 600; ++i) {
        const int count = copied();
        if (count >= 0 && agent_->getMethodCount() > static_cast<uint64_t>(count)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    agent_->getLog()->flush();

    std::set<std::pair<int, int>> methods;  // (thread, line)
    std::vector<std::pair<int, int>> byId(1);
    for (int t = 0; t < THREADS; ++t) {
        for (const auto& [id, line] : results[t]) {
            ASSERT_GT(id, 0);
            if (static_cast<size_t>(id) >= byId.size()) byId.resize(id + 1, {-1, -1});
            if (byId[id].first == -1) byId[id] = {t, line};
            ASSERT_EQ(std::make_pair(t, line), byId[id]) << "id " << id << " given to two methods";
            methods.insert({t, line});
        }
    }
    const int highest = static_cast<int>(byId.size()) - 1;
    EXPECT_EQ(methods.size(), static_cast<size_t>(highest));
    EXPECT_EQ(static_cast<uint64_t>(highest), agent_->getMethodCount());
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(agent_->getTransformationLock());
        for (int id = 1; id <= highest; ++id) {
            ASSERT_NE(nullptr, agent_->getMethodInfo(id)) << id;
            ASSERT_EQ(byId[id].second, agent_->getMethodInfo(id)->getLine()) << id;
        }
    }
    EXPECT_TRUE(waitForIds(second, highest, 60)) << "highest id " << highest;
    const std::string log = setup_.logText(agent_->getLog());
    const size_t sending = log.find("Instrumentation channel: Sending ");
    ASSERT_NE(std::string::npos, sending);
    // Methods came in after the copy was taken, while the re-send was going on.
    EXPECT_LT(std::stoi(log.substr(sending + 33)), highest);
}

}  // namespace
