// A real JDK 17 virtual machine with the agent core (-agentpath, the test build and the shipped
// one) never waits on a misbehaving collector beyond the agent's bounds: against a collector that
// accepts and never answers, and one that answers every handshake and then goes silent, the
// program's main starts within the wait budget plus 1.5 s and the program ends normally; when the
// collector stops reading at the end the virtual machine exits within the shut-down bound after
// main, and within a second when no collector was ever there.
#include <gtest/gtest.h>

#include <apr_time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

constexpr double WAIT_SECONDS = 3.0;
// What the agent may add to the start beyond its budget.
constexpr double START_ALLOWANCE_SECONDS = 1.5;
// Shut-down: the event channel's flush (10 s) and its last 2 s, the log-off's 0.25 s and the
// threads' ends.
constexpr double SHUTDOWN_BOUND_SECONDS = 12.5;
constexpr double NO_COLLECTOR_SHUTDOWN_SECONDS = 1.0;
// The machine's own share of a sanitizer build's start and exit on a loaded machine: added to
// every bound above, far below the socket time-out of 30 s that the bounds replace.
constexpr double LOAD_MARGIN_SECONDS = 2.0;

struct JvmRun {
    int exitStatus = -1;
    std::string output;
    double mainStarted = -1;  // seconds from exec to main's start
    double exitAfterMain = -1;  // seconds from main's end to the process's end
};

// The millisecond time the program printed after label, -1 when absent.
double printedMillis(const std::string& output, const std::string& label) {
    const size_t at = output.find(label + " ");
    if (at == std::string::npos) return -1;
    return std::atof(output.c_str() + at + label.size() + 1);
}

JvmRun runStartTime(const std::vector<std::string>& jvmOptions, const std::string& doneFile = "") {
    std::vector<std::string> arguments = {QV_JAVA};
    arguments.insert(arguments.end(), jvmOptions.begin(), jvmOptions.end());
    arguments.insert(arguments.end(), {"-cp", FIXTURES, "qvtest.StartTime"});
    if (!doneFile.empty()) arguments.push_back(doneFile);
    const double exec = static_cast<double>(apr_time_as_msec(apr_time_now()));
    testsupport::ChildResult result = testsupport::runChild(arguments, testsupport::jvmSanitizerEnvironment());
    const double end = static_cast<double>(apr_time_as_msec(apr_time_now()));
    JvmRun run;
    run.exitStatus = result.exitStatus;
    run.output = result.output;
    const double started = printedMillis(result.output, "main started");
    const double ended = printedMillis(result.output, "main ended");
    if (started >= 0) run.mainStarted = (started - exec) / 1000.0;
    if (ended >= 0) run.exitAfterMain = (end - ended) / 1000.0;
    return run;
}

// The virtual machine's own start without the agent, the base of the start bounds.
double jvmStartSeconds() {
    static const double seconds = [] {
        const JvmRun run = runStartTime({});
        return run.mainStarted;
    }();
    return seconds;
}

std::string agentOptions(const std::string& collector, const ScratchDirectory& scratch) {
    return "server=" + collector + ",storage=" + scratch.path() +
           ",agentname=bounds,loglevelcon=off,loglevelfile=fine,wait=" + std::to_string(static_cast<int>(WAIT_SECONDS));
}

struct Library {
    const char* name;
    const char* path;
};

const Library LIBRARIES[] = {{"TestBuild", QV_AGENT_CORE_TESTVM_LIBRARY}, {"ShippedBuild", QV_AGENT_CORE_LIBRARY}};

struct SilentCase {
    const char* name;
    const char* script;
};

const SilentCase SILENT_CASES[] = {
    {"AcceptsAndNeverAnswers", R"({"default": {"part1": "stall"}})"},
    {"AnswersTheHandshakesThenGoesSilent", R"({"default": {"after": "stall"}})"},
    {"EventChannelNeverAnswers", R"({"channels": {"Eventsender": {"part2": "stall"}}})"},
};

class JvmtiStartBoundTest : public ::testing::TestWithParam<std::tuple<SilentCase, Library>> {};

TEST_P(JvmtiStartBoundTest, MainStartsWithinTheBudgetAndTheProgramEndsNormally) {
    const SilentCase& c = std::get<0>(GetParam());
    const Library& library = std::get<1>(GetParam());
    const double base = jvmStartSeconds();
    ASSERT_GT(base, 0) << "the virtual machine did not run without the agent";
    CollectorStandIn standIn(c.script);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    ScratchDirectory scratch("qvjvmtibounds");
    const JvmRun run = runStartTime(
        {std::string("-agentpath:") + library.path + "=" + agentOptions("127.0.0.1:" + std::to_string(standIn.port()), scratch)});
    const std::string log = testsupport::agentLogText(scratch.path(), "bounds");
    EXPECT_EQ(0, run.exitStatus) << run.output << "\nagent log:\n" << log;
    ASSERT_GE(run.mainStarted, 0) << run.output;
    EXPECT_LT(run.mainStarted, base + WAIT_SECONDS + START_ALLOWANCE_SECONDS + LOAD_MARGIN_SECONDS)
        << "without the agent: " << base << " s\nagent log:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Collectors, JvmtiStartBoundTest,
                         ::testing::Combine(::testing::ValuesIn(SILENT_CASES), ::testing::ValuesIn(LIBRARIES)),
                         [](const ::testing::TestParamInfo<std::tuple<SilentCase, Library>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The stand-in answers normally until the program's main is done, then reads nothing more on any
// connection. The test build's class loads during the exit (it sends class files on this JDK)
// may each meet the class-file exchange's own bound once, before the channel counts as
// unresponsive.
constexpr double CLASS_ANSWER_BOUND_SECONDS = 2.0;

class JvmtiShutdownBoundTest : public ::testing::TestWithParam<Library> {};

TEST_P(JvmtiShutdownBoundTest, ExitAfterMainWithinTheBoundWhenTheCollectorStopsReading) {
    ScratchDirectory scratch("qvjvmtibounds");
    const std::string done = scratch.file("done");
    CollectorStandIn standIn("{\"deafAfterFile\": \"" + done + "\"}");
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const JvmRun run = runStartTime({std::string("-agentpath:") + GetParam().path + "=" +
                                     agentOptions("127.0.0.1:" + std::to_string(standIn.port()), scratch)},
                                    done);
    const std::string log = testsupport::agentLogText(scratch.path(), "bounds");
    EXPECT_EQ(0, run.exitStatus) << run.output << "\nagent log:\n" << log;
    EXPECT_NE(std::string::npos, log.find("Native Agent registered with Server")) << log;
    ASSERT_GE(run.exitAfterMain, 0) << run.output;
    EXPECT_LT(run.exitAfterMain, SHUTDOWN_BOUND_SECONDS + CLASS_ANSWER_BOUND_SECONDS + LOAD_MARGIN_SECONDS) << log;
}

INSTANTIATE_TEST_SUITE_P(Libraries, JvmtiShutdownBoundTest, ::testing::ValuesIn(LIBRARIES),
                         [](const ::testing::TestParamInfo<Library>& info) { return info.param.name; });

class JvmtiNoCollectorShutdownTest : public ::testing::TestWithParam<Library> {};

TEST_P(JvmtiNoCollectorShutdownTest, ExitAfterMainWithinASecondWithoutAnyCollector) {
    ScratchDirectory scratch("qvjvmtibounds");
    const JvmRun run = runStartTime({std::string("-agentpath:") + GetParam().path + "=" + agentOptions("127.0.0.1:1", scratch)});
    const std::string log = testsupport::agentLogText(scratch.path(), "bounds");
    EXPECT_EQ(0, run.exitStatus) << run.output << "\nagent log:\n" << log;
    ASSERT_GE(run.exitAfterMain, 0) << run.output;
    EXPECT_LT(run.exitAfterMain, NO_COLLECTOR_SHUTDOWN_SECONDS + LOAD_MARGIN_SECONDS) << log;
}

INSTANTIATE_TEST_SUITE_P(Libraries, JvmtiNoCollectorShutdownTest, ::testing::ValuesIn(LIBRARIES),
                         [](const ::testing::TestParamInfo<Library>& info) { return info.param.name; });

}  // namespace
