// The throttler's windows under an injected clock: the base, suppression inside it, the single
// doubling, the return to the base after a quiet window, and ids registered with their own base.
#include "util/LogMessageThrottler.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int64_t SECOND = 1000 * 1000;

struct Step {
    int64_t at;  // seconds
    const char* id;
    int64_t expected;  // seconds, 0 = suppressed
};

TEST(LogMessageThrottlerTest, WindowsFollowTheTimeline) {
    int64_t now = 0;
    util::LogMessageThrottler throttler([&now] { return now; });
    const Step steps[] = {
        {1000, "a", 300},                                      // first sight opens the base window
        {1100, "a", 0},   {1299, "a", 0},   {1000, "b", 300},  // other ids keep their own window
        {1301, "a", 600},                                      // after the window: doubled once
        {1850, "a", 0},   {1901, "a", 600},                    // still not beyond twice the base
        {3201, "a", 300},                                      // quiet for a whole further window: back to the base
        {3300, "a", 0},
    };
    for (const Step& step : steps) {
        now = step.at * SECOND;
        EXPECT_EQ(step.expected * SECOND, throttler.shouldLog(step.id)) << step.id << " at " << step.at;
    }
    EXPECT_EQ(1u, throttler.getSuppressed("a"));
    EXPECT_EQ(0u, throttler.getSuppressed("b"));
}

TEST(LogMessageThrottlerTest, SetIntervalRestartsAnIdWithItsOwnBase) {
    int64_t now = 10 * SECOND;
    util::LogMessageThrottler throttler([&now] { return now; });
    EXPECT_EQ(300 * SECOND, throttler.shouldLog("x"));
    EXPECT_EQ(0, throttler.shouldLog("x"));
    ASSERT_TRUE(throttler.setInterval("x", 20 * SECOND));
    ASSERT_TRUE(throttler.setInterval("y", 5 * SECOND));
    EXPECT_EQ(20 * SECOND, throttler.shouldLog("x"));
    EXPECT_EQ(5 * SECOND, throttler.shouldLog("y"));
    now += 7 * SECOND;
    EXPECT_EQ(0, throttler.shouldLog("x"));
    EXPECT_EQ(10 * SECOND, throttler.shouldLog("y"));
    now += 14 * SECOND;
    EXPECT_EQ(40 * SECOND, throttler.shouldLog("x"));
}

TEST(LogMessageThrottlerTest, AnAllowedLineCountsTheRepeatsItFolded) {
    int64_t now = 0;
    util::LogMessageThrottler throttler([&now] { return now; });
    const struct {
        int64_t at;  // seconds
        bool allowed;
        uint32_t folded;
    } steps[] = {{1000, true, 0}, {1010, false, 0}, {1020, false, 0}, {1301, true, 2}, {1302, false, 0}, {3000, true, 1}};
    for (const auto& step : steps) {
        now = step.at * SECOND;
        uint32_t folded = 99;
        EXPECT_EQ(step.allowed, throttler.shouldLog("a", folded) != 0) << "at " << step.at;
        if (step.allowed) {
            EXPECT_EQ(step.folded, folded) << "at " << step.at;
        }
    }
}

}  // namespace
