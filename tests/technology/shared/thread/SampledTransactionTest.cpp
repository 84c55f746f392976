// Ageing: which sampling cycles capture a transaction, by its age and the time since its last
// capture.
#include <gtest/gtest.h>

#include <vector>

#include "technology/shared/thread/SampledTransaction.h"

namespace {

using technology::shared::thread::SampledTransaction;

constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000 * MS;

struct AgeingCase {
    const char* name;
    int64_t age;         // at the first cycle
    int64_t maximumAge;
    int64_t cycle;       // time between cycles
    std::vector<bool> captured;
};

class AgeingTest : public ::testing::TestWithParam<AgeingCase> {};

// Runs the cycles as the sampling thread does: a capture sets the last sample time.
TEST_P(AgeingTest, CapturesFollowTheAge) {
    const AgeingCase& c = GetParam();
    SampledTransaction t;
    t.startTime = 1000 * S;
    int64_t now = t.startTime + c.age;
    std::vector<bool> captured;
    for (size_t i = 0; i < c.captured.size(); ++i, now += c.cycle) {
        const bool take = t.shouldSample(now, c.maximumAge);
        if (take) t.lastSampleTime = now;
        captured.push_back(take);
    }
    EXPECT_EQ(c.captured, captured);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, AgeingTest,
    ::testing::Values(
        // Younger than 60 s: every cycle.
        AgeingCase{"young", 10 * S, 3600 * S, 50 * MS, {true, true, true, true, true}},
        AgeingCase{"exactlySixtySeconds", 60 * S, 3600 * S, 50 * MS, {true, true}},
        // 65 s holds two whole 30 s periods: after each capture two cycles are passed over.
        AgeingCase{"sixtyFiveSeconds", 65 * S, 3600 * S, 50 * MS, {true, false, false, true, false, false, true}},
        // 95 s: three.
        AgeingCase{"ninetyFiveSeconds", 95 * S, 3600 * S, 50 * MS, {true, false, false, false, true}},
        // A second after the last capture the skips no longer apply.
        AgeingCase{"slowCycles", 65 * S, 3600 * S, 1 * S, {true, true, true}},
        // Beyond the maximum age: never, whatever the skips.
        AgeingCase{"tooOld", 120 * S, 100 * S, 50 * MS, {false, false, false}},
        AgeingCase{"reachesTheMaximum", 98 * S, 100 * S, 1100 * MS, {true, true, false, false}}),
    [](const ::testing::TestParamInfo<AgeingCase>& info) { return info.param.name; });

}  // namespace
