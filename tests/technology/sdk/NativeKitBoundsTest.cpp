// ctest-labels: threads
// A kit application never waits on a misbehaving collector beyond its bounds: getNXI returns
// within its wait budget, releaseNXI within its shut-down bound.
#include <gtest/gtest.h>
#include <qvnxi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// releaseNXI after a normal run: within the shut-down bound (10 s of flush, 2 s more; the
// log-off's wait comes on top) when the collector stops reading at the end, within a second when
// no collector was ever there.
struct ReleaseCase {
    const char* name;
    bool collector;     // a stand-in that answers until the release, then reads nothing
    double bound;       // seconds
};

const ReleaseCase RELEASE_CASES[] = {
    {"CollectorStopsReadingAtTheEnd", true, 12.5},
    {"NoCollectorEver", false, 1.0},
};

// A loaded machine's share, far below the socket time-out (30 s) that the bounds replace.
constexpr double RELEASE_MARGIN_SECONDS = 2.0;

class NativeKitReleaseBoundTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(NativeKitReleaseBoundTest, ReleaseReturnsWithinItsBound) {
    const ReleaseCase& c = GetParam();
    testsupport::ScratchDirectory scratch("qvkitrelease");
    const std::string deaf = scratch.file("deaf");
    std::unique_ptr<CollectorStandIn> standIn;
    std::string collector = "127.0.0.1:1";
    if (c.collector) {
        standIn.reset(new CollectorStandIn("{\"deafAfterFile\": \"" + deaf + "\"}"));
        ASSERT_TRUE(standIn->ready());
        collector = "127.0.0.1:" + std::to_string(standIn->port());
    }
    Kit kit(collector, c.collector ? "10" : "0");
    ASSERT_NE(kit.table, nullptr);
    const int id = kit.table->get_method_id(kit.table->agent, "m", "bounds.c", 1, "bounds", 0);
    const int serial = kit.table->get_serial_no(kit.table->agent, id, 1);
    kit.table->enter(kit.table->agent, id, serial);
    kit.table->exit(kit.table->agent, id, serial);
    if (c.collector) {
        ASSERT_TRUE(standIn->waitForFrames("event", 1, 20)) << kit.logText();
        ASSERT_TRUE(testsupport::writeWholeFile(deaf, ""));
    }
    const Clock::time_point releaseStart = Clock::now();
    kit.release();
    EXPECT_LT(secondsSince(releaseStart), c.bound + RELEASE_MARGIN_SECONDS) << kit.logText();
}

INSTANTIATE_TEST_SUITE_P(Collectors, NativeKitReleaseBoundTest, ::testing::ValuesIn(RELEASE_CASES),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// Option values are built a character at a time: a very long one still costs linear time.
TEST(NativeKitStartupBoundTest, AnAgentNameOfOneMebibyteStartsWithinTheBudget) {
    CollectorStandIn standIn(R"({"default": {"part1": "close"}})");
    ASSERT_TRUE(standIn.ready());
    const Clock::time_point start = Clock::now();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "1", {"agentname=" + std::string(1 << 20, 'n')});
    // Far below what growth by one byte cost (minutes), and generous for sanitizer builds.
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_NE(kit.table, nullptr);
}

// The collector completes the handshake, then answers no method registration on the first
// instrumentation connection (it recovers on the next one).
constexpr const char* SILENT_REGISTRATION =
    R"({"channels": {"Instrumentation": [{"answerDelays": {"24": 60}}, {}]}})";
constexpr int REGISTERING_THREADS = 4;
constexpr int METHODS_PER_THREAD = 5;
// The registration bound is 200 ms; the margin covers a loaded machine.
constexpr double REGISTRATION_BOUND_SECONDS = 1.5;

std::string methodName(int thread, int method) {
    return "registered_" + std::to_string(thread) + "_" + std::to_string(method);
}

// A request-24 frame for name that was answered at once (the re-send after the reconnect).
bool reachedStandIn(const CollectorStandIn& standIn, const std::string& name) {
    for (const std::string& line : standIn.frames("request")) {
        if (line.find("\"" + name + "\"") != std::string::npos && CollectorStandIn::field(line, "answerDelay").empty()) {
            return true;
        }
    }
    return false;
}

TEST(NativeKitRegistrationBoundTest, UnansweredRegistrationsReturnWithinTheBoundAndReachTheCollectorLater) {
    CollectorStandIn standIn(SILENT_REGISTRATION);
    ASSERT_TRUE(standIn.ready());
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "10", {"ctimeout=1"});
    ASSERT_NE(kit.table, nullptr);
    NxiFunctionTable60300* table = kit.table;

    std::atomic<int> slow{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < REGISTERING_THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < METHODS_PER_THREAD; ++m) {
                const Clock::time_point start = Clock::now();
                const int id = table->get_method_id(table->agent, methodName(t, m).c_str(), "bounds.c", m, "bounds", 0);
                if (secondsSince(start) >= REGISTRATION_BOUND_SECONDS) ++slow;
                if (id <= 0) ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(slow.load(), 0);
    EXPECT_EQ(failed.load(), 0);

    // The first registration did meet the silent collector.
    EXPECT_TRUE(standIn.waitFor(10, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("request")) {
            if (!CollectorStandIn::field(line, "answerDelay").empty()) return true;
        }
        return false;
    }));
    // The channel reconnects and sends the whole registry again.
    for (int t = 0; t < REGISTERING_THREADS; ++t) {
        for (int m = 0; m < METHODS_PER_THREAD; ++m) {
            const std::string name = methodName(t, m);
            EXPECT_TRUE(standIn.waitFor(60, [&name](const CollectorStandIn& s) { return reachedStandIn(s, name); }))
                << name;
        }
    }
    // Transactions flow on the recovered agent. The control channel ended with the first
    // instrumentation connection, and until its next try (10 s) nothing is captured: a
    // transaction a second until one arrives, however fast the registry was sent again.
    const int id = table->get_method_id(table->agent, methodName(0, 0).c_str(), "bounds.c", 0, "bounds", 0);
    const auto rootPathArrived = [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("event")) {
            if (CollectorStandIn::field(line, "type") == std::to_string(nativekit::ev::EVENT_START_ROOT_PATH)) return true;
        }
        return false;
    };
    bool arrived = false;
    for (int attempt = 0; attempt < 40 && !arrived; ++attempt) {
        const int serial = table->get_serial_no(table->agent, id, 1);
        EXPECT_GE(table->enter(table->agent, id, serial), 0);
        table->exit(table->agent, id, serial);
        arrived = standIn.waitFor(1, rootPathArrived);
    }
    EXPECT_TRUE(arrived) << kit.logText();
}

}  // namespace
