/*
 * Feeds ControllerClient hand-built subscription messages and checks what arrives in the agent's
 * PerfMonSubscriptionRepository and which counter paths get opened. The test agent hands out a
 * real repository and, if asked to, real PerformanceCounters that read a fixture process tree
 * through a recording layer. One test follows a subscription from adding through replacement to
 * removal and then sends the bulk completion; the other repeats the add and the completion on an
 * agent without counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/PerfCounters.h"
#include "support/agent/Payload.h"
#include "support/base/ProcTree.h"
// Complete before the channel headers, whose inline members delete a connection.
#include "util/SocketConnection.h"
#include "agent/ControllerClient.h"
#include "support/agent/TestChannels.h"

namespace {

using agent::ControllerClient;
using agent::PerfMonSubscriptionRepository;
using agent::PerformanceCounters;
using testsupport::ChannelAgent;
using testsupport::OptionList;
using testsupport::Payload;

// Notes the path before calling the base class, so a path is on record even when the base call
// fails to open it.
class RecordingCounters : public platform::PerfCounters {
public:
    explicit RecordingCounters(const std::string& root) : PerfCounters(root) {}
    uint32_t addCounter(Handle query, const std::string& path, Handle& counter) override {
        added.push_back(path);
        return PerfCounters::addCounter(query, path, counter);
    }
    std::vector<std::string> added;
};

// An agent whose counters read a fixture tree in which it is the third process named "app", or
// an agent without counters.
class PerfMonAgent : public ChannelAgent {
public:
    PerfMonAgent(const std::string& root, bool withCounters)
        : ChannelAgent(OptionList{{"agentname", "perf"}}), layer(root), repository(this, getPool()) {
        if (withCounters) {
            // 300 is the id of the last process the fixture adds, and so decides which "app"
            // instance the monitored process is. The layer passed here is the recording one.
            counters.reset(new PerformanceCounters(getLog(), 300, this, &layer));
            EXPECT_EQ(APR_SUCCESS, counters->init());
        }
    }
    PerfMonSubscriptionRepository* getPerfMonSubscriptionRepository() override { return &repository; }
    PerformanceCounters* getPerformanceCounters() override { return counters.get(); }

    // The counters keep a pointer to the layer. Members are destroyed in reverse order of
    // declaration, so counters must stay below layer to be gone before it.
    RecordingCounters layer;
    PerfMonSubscriptionRepository repository;
    std::unique_ptr<PerformanceCounters> counters;
};

class ControllerClientPerfMonTest : public ::testing::Test {
protected:
    ControllerClientPerfMonTest() {
        // Equal names are told apart by a suffix that starts at the second process: 100 is app,
        // 200 is app#1 and 300 is app#2.
        tree.addProcess(100, "app");
        tree.addProcess(200, "app");
        tree.addProcess(300, "app");
    }
    testsupport::ProcTree tree;
};

// A subscription is stored as sent and its counter opened with the placeholders expanded; a
// second one with the same id replaces it; removal and the bulk completion reach the repository.
TEST_F(ControllerClientPerfMonTest, SubscriptionsReachTheRepositoryAndOpenTheirCounter) {
    PerfMonAgent agent(tree.root(), true);
    ControllerClient client(&agent, &agent.configuration(), nullptr);
    client.addPerfMonSubscription(
        *Payload().str("Process").str("Working Set").str("{monitored_process}").u8(1).i32(5).buffer());
    ASSERT_EQ(1u, agent.repository.size());
    {
        auto it = agent.repository.iterate();
        const auto* entry = it.next();
        EXPECT_EQ(5, entry->key);
        // The stored entry keeps the placeholder as sent; only the path given to the counter layer
        // has app#2 in its place.
        EXPECT_STREQ("{monitored_process}", entry->value.instance.c_str());
    }
    EXPECT_NE(agent.layer.added.end(),
              std::find(agent.layer.added.begin(), agent.layer.added.end(), "\\Process(app#2)\\Working Set"));

    // Same id 5 with another object: the size stays 1, the new object is found under the id, and
    // the replacement is logged once.
    client.addPerfMonSubscription(*Payload().str("Memory").str("Available Bytes").str("").u8(1).i32(5).buffer());
    ASSERT_EQ(1u, agent.repository.size());
    EXPECT_STREQ("Memory", agent.repository.iterate().next()->value.object.c_str());
    EXPECT_EQ(1, agent.countLogLines("PerfMonSubscriptionRepository already contained subscription with runtimeId 5"));

    client.removeSubscription(*Payload().i32(5).buffer());
    EXPECT_EQ(0u, agent.repository.size());
    // The value needs more than 32 bits; cut down to 32 it would arrive as 0.
    client.finishBulkSubscriptions(*Payload().i64(int64_t(1) << 40).buffer());
    EXPECT_EQ(int64_t(1) << 40, agent.repository.getCompletion());
}

TEST_F(ControllerClientPerfMonTest, WithoutCountersNothingIsStored) {
    PerfMonAgent agent(tree.root(), false);
    ControllerClient client(&agent, &agent.configuration(), nullptr);
    client.addPerfMonSubscription(*Payload().str("Memory").str("Available Bytes").str("").u8(1).i32(5).buffer());
    // The completion is dropped along with the subscription: 9 is sent, yet the repository still
    // answers 0.
    client.finishBulkSubscriptions(*Payload().i64(9).buffer());
    EXPECT_EQ(0u, agent.repository.size());
    EXPECT_EQ(0, agent.repository.getCompletion());
    EXPECT_TRUE(agent.layer.added.empty());
}

}  // namespace
