#include "agent/PerfMonSubscriptionRepository.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/agent/TestChannels.h"
#include "util/SocketConnection.h"

namespace {

using agent::PerfMonSubscriptionRepository;
using testsupport::ChannelAgent;
using testsupport::OptionList;
using util::PerfMonSubscription;

std::map<int32_t, std::string> contents(const PerfMonSubscriptionRepository& repository) {
    std::map<int32_t, std::string> seen;
    auto it = repository.iterate();
    while (it.hasNext()) {
        const auto* entry = it.next();
        const PerfMonSubscription& s = entry->value;
        seen[entry->key] = std::string(s.object.c_str()) + "|" + s.counter.c_str() + "|" + s.instance.c_str() + "|" +
                           std::to_string(s.available);
    }
    return seen;
}

TEST(PerfMonSubscriptionRepositoryTest, DuplicateIdReplacesAndEveryOperationKeepsTheMapRight) {
    ChannelAgent agent{OptionList{{"agentname", "perf"}}};
    PerfMonSubscriptionRepository repository(&agent, agent.getPool());
    EXPECT_TRUE(repository.addSubscription(PerfMonSubscription(1, "Memory", "Available Bytes", "")));
    EXPECT_TRUE(repository.addSubscription(PerfMonSubscription(2, "Process", "Working Set", "app")));
    EXPECT_TRUE(repository.addSubscription(PerfMonSubscription(1, "Processor", "% Processor Time", "_Total")));
    EXPECT_EQ(2u, repository.size());
    EXPECT_EQ((std::map<int32_t, std::string>{{1, "Processor|% Processor Time|_Total|1"},
                                              {2, "Process|Working Set|app|1"}}),
              contents(repository));
    EXPECT_EQ(1, agent.countLogLines("PerfMonSubscriptionRepository already contained subscription with runtimeId 1"));

    repository.setValue(2, 0);
    repository.setValue(7, 0);
    EXPECT_EQ("Process|Working Set|app|0", contents(repository)[2]);
    EXPECT_EQ(2u, repository.size());

    EXPECT_TRUE(repository.removeSubscription(2));
    EXPECT_FALSE(repository.removeSubscription(2));
    EXPECT_EQ(1u, repository.size());
    repository.clear();
    EXPECT_EQ(0u, repository.size());
    EXPECT_TRUE(repository.addSubscription(PerfMonSubscription(1, "Memory", "Available Bytes", "")));
    EXPECT_EQ(1u, repository.size());
}

TEST(PerfMonSubscriptionRepositoryTest, DebugLinesOnlyWithTheirFlag) {
    const struct {
        const char* name;
        const char* flags;
        int lines;
    } cases[] = {
        {"flag set", "debugPerformanceCountersNative=true", 1},
        {"flag clear", "", 0},
    };
    for (const auto& c : cases) {
        ChannelAgent agent{OptionList{{"agentname", "perf"}, {"debugflags", c.flags}}};
        PerfMonSubscriptionRepository repository(&agent, agent.getPool());
        repository.addSubscription(PerfMonSubscription(5, "Memory", "Cache Bytes", "x"));
        repository.removeSubscription(5);
        repository.clear();
        EXPECT_EQ(c.lines,
                  agent.countLogLines(
                      "Adding perfmon subscription: {Instance=x,Counter=Cache Bytes,Object=Memory,runtimeId=5}"))
            << c.name;
        EXPECT_EQ(c.lines, agent.countLogLines("Removing perfmon subscription: {runtimeId=5}")) << c.name;
        EXPECT_EQ(c.lines, agent.countLogLines("Clearing all perfmon subscriptions")) << c.name;
    }
}

}  // namespace
