// ctest-labels: threads
// The kit's log says what happened, and a fault met at every reconnect is written once a minute
// whichever thread meets it: against a collector that resets every connection, a refused port,
// and a console level that names no level.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "NativeKitFixture.h"

namespace {

using nativekit::Kit;
using testsupport::CollectorStandIn;
using Clock = std::chrono::steady_clock;

// The fault a warning or severe line reports: its text, or for a line of the fold the text it
// counts ("<text> (<n> more times since ...)", "... \"<text>\" repeated ...").
std::map<std::string, int> faultLines(const std::string& log) {
    std::map<std::string, int> faults;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] warning ") == std::string::npos && line.find("] severe ") == std::string::npos) continue;
        const size_t origin = line.find("[native] ");
        if (origin == std::string::npos) continue;
        std::string text = line.substr(origin + 9);
        if (text.rfind("... \"", 0) == 0) {
            text = text.substr(5, text.find("\" repeated ") - 5);
        } else if (const size_t more = text.find(" more time"); more != std::string::npos) {
            text = text.substr(0, text.rfind(" (", more));
        }
        ++faults[text];
    }
    return faults;
}

struct PeerCase {
    const char* name;
    const char* script;
    const char* fault;  // what the instrumentation channel's ping meets
};

class NativeKitFaultTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(NativeKitFaultTest, AFaultAtEveryConnectionIsWrittenOnceAMinute) {
    CollectorStandIn standIn(GetParam().script);
    ASSERT_TRUE(standIn.ready());
    const Clock::time_point start = Clock::now();
    Kit kit("127.0.0.1:" + std::to_string(standIn.port()), "5");
    ASSERT_NE(nullptr, kit.table) << kit.logText();
    // Several reconnect cycles, each of which meets the fault again.
    auto instrumentationSessions = [](const CollectorStandIn& s) {
        size_t count = 0;
        for (const std::string& frame : s.frames("part2"))
            count += CollectorStandIn::field(frame, "channelName") == "\"Instrumentation\"";
        return count;
    };
    ASSERT_TRUE(standIn.waitFor(120, [&](const CollectorStandIn& s) { return instrumentationSessions(s) >= 4; }))
        << standIn.record() << kit.logText();
    kit.release();
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    const std::string log = kit.logText();

    const std::map<std::string, int> faults = faultLines(log);
    const std::string fault = GetParam().fault;
    ASSERT_EQ(1u, faults.count(fault)) << log;
    // The bound: one line for each minute begun, and one with the count of what was folded
    // since when the log closes.
    for (const auto& [text, count] : faults) EXPECT_LE(count, 2 + static_cast<int>(minutes)) << text << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("\"" + fault + "\" repeated ")) << log;
    EXPECT_EQ(std::string::npos, log.find("server did not reply to ping request")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NativeKitFaultTest,
    ::testing::Values(PeerCase{"ResetsEveryConnection", R"({"default": {"after": {"action": "reset", "delay": 1}}})",
                               "Instrumentation channel disconnected: connection reset by the collector"},
                      PeerCase{"ClosesEveryConnection", R"({"default": {"after": {"action": "close", "delay": 1}}})",
                               "Instrumentation channel disconnected: connection closed by the collector"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(NativeKitLogTest, ARefusedPortIsReportedAsRefused) {
    Kit kit("127.0.0.1:1", "1");
    kit.release();
    const std::string log = kit.logText();
    const size_t line = log.find("Exception while connecting to Server/Collector 127.0.0.1, info:<");
    ASSERT_NE(std::string::npos, line) << log;
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(std::string::npos, text.find("Connection refused")) << text;
    EXPECT_EQ(std::string::npos, log.find("Connection timed out")) << log;
}

TEST(NativeKitLogTest, AConsoleLevelThatNamesNoLevelKeepsTheConsoleQuiet) {
    ::testing::internal::CaptureStderr();
    {
        Kit kit("127.0.0.1:1", "1", {"loglevelcon=nonsense"});
        kit.release();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos,
              err.find("invalid log level 'nonsense' in option 'loglevelcon' - no log lines on the console"))
        << err;
}

}  // namespace
