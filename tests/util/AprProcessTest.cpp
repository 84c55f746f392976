// Child processes over real programs: exit codes, signals, missing programs, the environment
// given to the child, waits with and without a child, and the lines that report each end.
#include "util/AprProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"

namespace {

using testsupport::LogCapture;
using util::AprProcess;

// The process object logs to the capture and uses the pool, so it is declared after both: members
// are built in this order and destroyed in reverse.
class AprProcessTest : public ::testing::Test {
protected:
    AprProcessTest() : pool_(static_cast<apr_pool_t*>(nullptr), "AprProcessTest"), process_(capture_.get(), pool_.getPool()) {}

    // Runs a script through the shell. The list starts with the program's own name and ends with
    // null, as for exec. A null environment lets the child inherit this process's.
    apr_status_t startShell(const char* script, const char* const* environment = nullptr) {
        const char* const arguments[] = {"sh", "-c", script, nullptr};
        return process_.start("/bin/sh", arguments, environment);
    }
    // Has to be read before a wait ends the child, since getPid() is 0 from then on.
    std::string pidText() { return std::to_string(process_.getPid()); }

    LogCapture capture_;
    util::AprPool pool_;
    AprProcess process_;
};

// One way for a child to end, with the code and log line that must follow.
struct EndCase {
    const char* name;
    const char* script;
    int signal;  // sent after the start, 0 for none
    // For a child killed by a signal this is 128 plus the signal number, as a shell reports it:
    // SIGTERM is 15, so 128 + 15 = 143.
    int32_t exitCode;
    const char* endLine;  // after "Process <pid> terminated, exitcode: "
};

class AprProcessEndTest : public AprProcessTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AprProcessEndTest, WaitReturnsTheExitCodeAndLogsHowTheChildEnded) {
    const EndCase& row = GetParam();
    ASSERT_EQ(APR_SUCCESS, startShell(row.script));
    const std::string pid = pidText();
    EXPECT_TRUE(capture_.contains("Process created successfully, pid: " + pid)) << capture_.text();
    if (row.signal != 0) {
        // The signal cases run "exec sleep", which replaces the shell under the same pid, so no
        // separate sleep process is left behind when the signal ends it.
        EXPECT_EQ(APR_SUCCESS, process_.sendSignal(row.signal));
        EXPECT_TRUE(capture_.contains("Signal " + std::to_string(row.signal) + " sent to process " + pid));
    }
    EXPECT_EQ(row.exitCode, process_.waitForExit());
    // Tells a real signal from a code that merely looks like one: "exit 130" is logged with
    // "(signal: 2)", yet endedBySignal() must stay false for it.
    EXPECT_EQ(row.signal != 0, process_.endedBySignal());
    EXPECT_EQ(0, process_.getPid());
    EXPECT_TRUE(capture_.hasLineEndingWith("Process " + pid + " terminated, exitcode: " + row.endLine))
        << capture_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Children, AprProcessEndTest,
    ::testing::Values(EndCase{"ExitCode", "exit 3", 0, 3, "3"},
                      EndCase{"Success", "true", 0, 0, "0"},
                      // A code above 128 reads as a signal, as the code a shell gives such a child.
                      EndCase{"ExitCodeOfASignal", "exit 130", 0, 130, "130 (signal: 2)"},
                      EndCase{"Terminated", "exec sleep 30", SIGTERM, 128 + SIGTERM, "143 (signal: 15)"},
                      EndCase{"Killed", "exec sleep 30", SIGKILL, 128 + SIGKILL, "137 (signal: 9)"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A failed start leaves the object without a child: the pid stays 0 and a wait returns -1 at once.
// The cause is readable from the error message and detail.
TEST_F(AprProcessTest, MissingProgramCreatesNothing) {
    const char* const arguments[] = {"nothing", nullptr};
    EXPECT_EQ(APR_EGENERAL, process_.start("/nonexistent/qv-no-such-program", arguments, nullptr));
    EXPECT_STREQ("Failed to create new process", process_.getErrorMessage().c_str());
    EXPECT_STREQ("Executable not found", process_.getErrorDetail().c_str());
    EXPECT_EQ(0, process_.getPid());
    EXPECT_EQ(-1, process_.waitForExit());
}

TEST_F(AprProcessTest, TheChildGetsExactlyTheGivenEnvironment) {
    // Set in the parent so that the first script can prove it is not merged into a given
    // environment, and the second that it is inherited when none is given.
    setenv("QV_APRPROCESS_INHERITED", "parent", 1);
    const char* const environment[] = {"QV_GIVEN=yes", nullptr};
    ASSERT_EQ(APR_SUCCESS,
              startShell("test \"$QV_GIVEN\" = yes && test -z \"$QV_APRPROCESS_INHERITED\"", environment));
    EXPECT_EQ(0, process_.waitForExit());
    // Without an environment the child inherits this process's.
    ASSERT_EQ(APR_SUCCESS, startShell("test \"$QV_APRPROCESS_INHERITED\" = parent"));
    EXPECT_EQ(0, process_.waitForExit());
    // The variable belongs to the whole test process and would otherwise be inherited by children
    // of later tests.
    unsetenv("QV_APRPROCESS_INHERITED");
}

TEST_F(AprProcessTest, TheChildRunsInTheWorkingDirectory) {
    testsupport::ScratchDirectory directory("qvaprcwd");
    // The scratch path may lead through symbolic links, while "pwd -P" prints the physical path,
    // so the expected text is resolved first. With a null buffer realpath allocates the result,
    // which has to be freed.
    char* real = realpath(directory.path().c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    const std::string expected = real;
    free(real);
    EXPECT_EQ(APR_SUCCESS, process_.setWorkingDirectory(directory.path().c_str()));
    EXPECT_STREQ(directory.path().c_str(), process_.getWorkingDirectory().c_str());
    ASSERT_EQ(APR_SUCCESS, startShell(("test \"$(pwd -P)\" = '" + expected + "'").c_str()));
    EXPECT_EQ(0, process_.waitForExit());
}

// Sending without a child counts as success but does nothing and logs nothing. This matters
// because the pid is 0 then, and kill() with pid 0 would signal the caller's whole process group.
TEST_F(AprProcessTest, WithoutAChildNothingIsSentOrAwaited) {
    EXPECT_EQ(-1, process_.waitForExit());
    EXPECT_FALSE(process_.waitForExitWithin(5000));
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    EXPECT_FALSE(capture_.contains("Signal"));
}

TEST_F(AprProcessTest, TimedWaitAndTheSignalThatIsNeverSent) {
    ASSERT_EQ(APR_SUCCESS, startShell("exec sleep 30"));
    const std::string pid = pidText();
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(AprProcess::IGNORED_SIGNAL));  // would stop the child
    // A wait of 0 only polls. Neither this nor the wait that runs out may lose the child, which is
    // still signalled and collected below.
    EXPECT_FALSE(process_.waitForExitWithin(0));
    EXPECT_FALSE(process_.waitForExitWithin(300));
    // The ignored signal is reported as success but must leave no "sent" line.
    EXPECT_FALSE(capture_.contains("Signal 18"));
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    EXPECT_TRUE(process_.waitForExitWithin(10000));
    EXPECT_EQ(143, process_.getExitCode());
    EXPECT_TRUE(capture_.hasLineEndingWith("Process " + pid + " terminated, exitcode: 143 (signal: 15)"));
}

// The signal suffix is for codes above 128 within the range of an exit status: 130 gives 130 - 128
// = 2, while 128 would mean signal 0 and 256 lies beyond the range, so both are printed bare. The
// Windows Ctrl-C status has a wording of its own.
TEST(AprProcessDescribeTest, EndLines) {
    EXPECT_STREQ("Process 7 terminated, exitcode: 130 (signal: 2)", AprProcess::describeEnd(7, 130).c_str());
    EXPECT_STREQ("Process 7 terminated, exitcode: 128", AprProcess::describeEnd(7, 128).c_str());
    EXPECT_STREQ("Process 7 terminated, exitcode: 256", AprProcess::describeEnd(7, 256).c_str());
    EXPECT_STREQ("Process 7 terminated, exitcode: -1073741510 (application exit by Ctrl-C)",
                 AprProcess::describeEnd(7, AprProcess::STATUS_CONTROL_C_EXIT).c_str());
}

}  // namespace
