// A kit application never waits on a misbehaving collector beyond its bounds: getNXI returns
// within its wait budget, releaseNXI within its shut-down bound.
#include <gtest/gtest.h>
#include <qvnxi.h>

#include <chrono>
#include <string>

#include "NativeKitFixture.h"

namespace {

using nativekit::Kit;
using testsupport::CollectorStandIn;
using Clock = std::chrono::steady_clock;

constexpr int WAIT_SECONDS = 4;
// Beyond the budget: the last read's own end and the start-up around the road.
constexpr double STARTUP_MARGIN_SECONDS = 2.0;
// Shut-down flushes for at most 10 s and waits 2 s more; then the threads end.
constexpr double RELEASE_BOUND_SECONDS = 15.0;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct MisbehaviourCase {
    const char* name;
    const char* script;
};

const MisbehaviourCase MISBEHAVIOUR_CASES[] = {
    {"AcceptsAndNeverAnswers", R"({"default": {"part1": "stall"}})"},
    {"AByteASecond",
     R"({"default": {"part1": "trickle", "charset": "trickle", "part2": "trickle", "final": "trickle"}})"},
    {"AnswersTheHandshakePartsButNotTheRegistration", R"({"channels": {"Instrumentation": {"final": "stall"}}})"},
    {"EventChannelNeverAnswers", R"({"channels": {"Eventsender": {"part2": "stall"}}})"},
};

class NativeKitStartupBoundTest : public ::testing::TestWithParam<MisbehaviourCase> {};

TEST_P(NativeKitStartupBoundTest, GetNxiReturnsWithinItsWaitAndReleaseWithinItsBound) {
    CollectorStandIn standIn(GetParam().script);
    ASSERT_TRUE(standIn.ready());
    const Clock::time_point start = Clock::now();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), std::to_string(WAIT_SECONDS).c_str());
    const double startup = secondsSince(start);
    EXPECT_LT(startup, WAIT_SECONDS + STARTUP_MARGIN_SECONDS) << kit.logText();
    // The application goes on with whatever the agent could do.
    if (kit.table != nullptr) kit.table->get_method_id(kit.table->agent, "m", "bounds.c", 1, "bounds", 0);
    const Clock::time_point releaseStart = Clock::now();
    kit.release();
    EXPECT_LT(secondsSince(releaseStart), RELEASE_BOUND_SECONDS) << kit.logText();
}

INSTANTIATE_TEST_SUITE_P(Collectors, NativeKitStartupBoundTest, ::testing::ValuesIn(MISBEHAVIOUR_CASES),
                         [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

}  // namespace
