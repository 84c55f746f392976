#include "technology/shared/SharedAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestAgent.h"
#include "util/TimeProvider.h"

namespace {

using test::TestSharedAgent;

// An agent whose time provider runs on the standard timer (microsecond ticks).
class SharedAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent.getTimeProvider()->setVerbose(false);
        agent.calibrateTimeProvider(util::TimeProvider::TIMER_STANDARD, -1);
        ASSERT_EQ(1000000u, agent.getTimeProvider()->getFrequency());
    }
    int64_t now() { return agent.getTimeProvider()->getTicks(); }

    TestSharedAgent agent;
};

struct ReasonCase {
    const char* name;
    int32_t reason;
    bool counted;
};

class SuspensionReasonTest : public SharedAgentTest, public ::testing::WithParamInterface<ReasonCase> {};

// Every finished suspension adds to the total GC time; only reasons 2 and 7 reach the
// suspension statistics, which the next read resets.
TEST_P(SuspensionReasonTest, OnlyCountedReasonsReachTheStatistics) {
    const ReasonCase& c = GetParam();
    const int64_t start = now() - 50000;  // 50 ms ago
    agent.gcStarted(c.reason, start);
    const int64_t duration = agent.gcFinished();
    EXPECT_GE(duration, 50000);
    EXPECT_LT(duration, 50000 + 60 * 1000000);
    EXPECT_GE(agent.getTotalGCTime(), 50);
    EXPECT_EQ(duration / 1000, agent.getTotalGCTime());
    EXPECT_EQ(1, agent.getGCActivations());

    int32_t count = -1;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(c.counted ? 1 : 0, count);
    EXPECT_EQ(c.counted ? duration : 0, time);

    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, time);
}

INSTANTIATE_TEST_SUITE_P(Reasons, SuspensionReasonTest,
                         ::testing::Values(ReasonCase{"garbageCollection", 2, true},
                                           ReasonCase{"seven", 7, true}, ReasonCase{"five", 5, false},
                                           ReasonCase{"zero", 0, false}, ReasonCase{"one", 1, false},
                                           ReasonCase{"eight", 8, false}, ReasonCase{"negative", -2, false}),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SharedAgentTest, FinishWithoutStartChangesNothing) {
    EXPECT_EQ(0, agent.gcFinished());
    int32_t count = -1;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, time);
    EXPECT_EQ(0, agent.getGCActivations());
    EXPECT_EQ(0, agent.getTotalGCTime());
}

// A second start while one is open is ignored: the duration runs from the first start.
TEST_F(SharedAgentTest, NestedStartKeepsTheFirst) {
    const int64_t first = now() - 2000000;  // 2 s ago
    agent.gcStarted(7, first);
    agent.gcStarted(2, first + 1900000);
    int32_t reason = 0;
    ASSERT_TRUE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(7, reason);
    EXPECT_TRUE(agent.getSuspensionReason(nullptr));
    EXPECT_GE(agent.gcFinished(), 2000000);
    EXPECT_EQ(1, agent.getGCActivations());

    EXPECT_FALSE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(0, reason);
    EXPECT_EQ(0, agent.gcFinished());
}

TEST_F(SharedAgentTest, StartNowOpensASuspension) {
    agent.gcStartedNow(2);
    int32_t reason = 0;
    EXPECT_TRUE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(2, reason);
    EXPECT_GE(agent.gcFinished(), 0);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

// A start given at or before tick 0 would read as "none open"; it is ignored, so it can neither
// be closed with a huge duration nor be counted.
TEST_F(SharedAgentTest, NonPositiveStartIsIgnored) {
    agent.gcStarted(2, 0);
    agent.gcStarted(2, -5);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
    EXPECT_EQ(0, agent.gcFinished());
    EXPECT_EQ(0, agent.getGCActivations());
}

// A start that lies in the future (a clock that went backwards) closes with duration 0 instead
// of subtracting from the totals.
TEST_F(SharedAgentTest, BackwardsClockCountsNoTime) {
    agent.gcStarted(2, now() + 60 * 1000000);
    EXPECT_EQ(0, agent.gcFinished());
    int32_t count = 0;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, time);
    EXPECT_EQ(0, agent.getTotalGCTime());
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

// Threads open and close suspensions while another takes the statistics: every closed
// suspension is counted exactly once, with its duration, across all reads.
TEST_F(SharedAgentTest, StatisticsLoseNothingUnderConcurrentReads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int64_t> closed{0};
    std::atomic<int64_t> closedTime{0};
    std::atomic<bool> done{false};
    int64_t readCount = 0;
    int64_t readTime = 0;
    std::thread reader([&] {
        while (!done) {
            int32_t count = 0;
            int64_t time = 0;
            agent.takeSuspensionStatistics(count, time);
            readCount += count;
            readTime += time;
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                agent.gcStarted(2, now() - 1000);
                int64_t duration = agent.gcFinished();
                if (duration > 0) {
                    ++closed;
                    closedTime += duration;
                }
                int32_t reason = 0;
                agent.getSuspensionReason(&reason);
            }
        });
    }
    for (std::thread& reporter : reporters) reporter.join();
    done = true;
    reader.join();
    int32_t count = 0;
    int64_t time = 0;
    agent.takeSuspensionStatistics(count, time);
    readCount += count;
    readTime += time;
    EXPECT_GT(closed.load(), 0);
    EXPECT_EQ(closed.load(), readCount);
    EXPECT_EQ(closedTime.load(), readTime);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

}  // namespace
