// ctest-labels: threads
#include "arch/win32/CrashDumpHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "support/base/DumpReader.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "util/Log.h"

namespace {

using testsupport::ScratchDirectory;

// The leading 1024LL makes the whole product 64-bit, so multiples such as 10 * GIB = 10737418240,
// which int cannot hold, come out right.
constexpr int64_t GIB = 1024LL * 1024 * 1024;

// An agent whose log writes every level to logPath (with the process id before the
// extension, as agents name their logs) and whose configuration is its own.
class CrashAgent : public test::TestAgent {
public:
    // The base class is constructed before the members, so log_ can already be handed to
    // ownConfiguration_ here. The body then points the base's configuration_ at that member.
    explicit CrashAgent(const std::string& logPath) : ownConfiguration_(log_, "qvagentcore") {
        log_->setConsoleLevel(util::Log::NONE);
        log_->setFileLevel(util::Log::FINEST);
        log_->setFile(false, logPath.c_str(), 0, true, false);
        configuration_ = &ownConfiguration_;
    }
    // ownConfiguration_ is destroyed before the base class destructor runs, so the base pointer is
    // cleared first and cannot dangle there.
    ~CrashAgent() override { configuration_ = nullptr; }

    agent::DebugFlags& flags() { return *ownConfiguration_.getDebugFlags(); }
    // Flushes before reading the file back, so lines still held in a buffer are part of the text.
    std::string logText() {
        log_->flush();
        return testsupport::readWholeFile(log_->getFileName().c_str());
    }
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }

private:
    agent::Configuration ownConfiguration_;
};

// The handler with the process size and the free disk space set by the test.
class SeamHandler : public arch::win32::CrashDumpHandler {
public:
    using CrashDumpHandler::CrashDumpHandler;

    // Left empty, either value makes its reader below return false, which stands for a size that
    // could not be determined.
    std::optional<int64_t> workingSet;
    std::optional<uint64_t> freeBytes;

protected:
    bool readWorkingSet(int64_t& bytes) override {
        if (!workingSet) return false;
        bytes = *workingSet;
        return true;
    }
    bool readFreeDiskBytes(const util::String&, uint64_t& bytes) override {
        if (!freeBytes) return false;
        bytes = *freeBytes;
        return true;
    }
};

// The "b" is SIGSEGV, 11 on Linux, in hexadecimal, so this text fits only calls of
// filter(SIGSEGV).
const char* const INITIATED = "An unhandled exception with code b has occurred. Memorydump file creation initiated";
const char* const INSUFFICIENT =
    "Suppressing memorydump file creation due to insufficient or undeterminable disk space / process size";
const char* const SUFFICIENT = "Found sufficient disk space for memorydump file creation";

struct FilterCase {
    const char* name;
    bool suppressFlag;
    std::optional<int64_t> workingSet;
    std::optional<uint64_t> freeBytes;
    bool expected;
    const char* message;  // null: nothing at all is logged
};

TEST(CrashDumpHandlerFilter, WritesOnlyWhenTheDiskTakesTwiceTheProcess) {
    // The bound is exclusive. For a process of 1073741824 bytes, 1610612736 and exactly 2147483648
    // free bytes are refused, and 2147483649 is the first amount accepted. An unknown size on
    // either side is refused with the same message as too little space.
    const FilterCase cases[] = {
        {"SuppressFlag", true, GIB, 10 * GIB, false, nullptr},
        {"HalfAgainTheProcess", false, GIB, GIB * 3 / 2, false, INSUFFICIENT},
        {"ExactlyTwice", false, GIB, 2 * GIB, false, INSUFFICIENT},
        {"MoreThanTwice", false, GIB, 2 * GIB + 1, true, SUFFICIENT},
        {"UnknownWorkingSet", false, std::nullopt, 10 * GIB, false, INSUFFICIENT},
        {"UnknownFreeSpace", false, GIB, std::nullopt, false, INSUFFICIENT},
    };
    for (const FilterCase& row : cases) {
        // Each row gets its own directory, agent and handler: a handler grants only its first
        // crash a dump, and a shared log would carry the messages of earlier rows into later
        // checks.
        ScratchDirectory directory("qvcrashdump");
        CrashAgent agent(directory.file("qv_foo.log"));
        agent.flags().debugSuppressCrashDumpNative.set(row.suppressFlag);
        SeamHandler handler(&agent);
        handler.workingSet = row.workingSet;
        handler.freeBytes = row.freeBytes;
        EXPECT_EQ(row.expected, handler.filter(SIGSEGV)) << row.name;
        if (row.message == nullptr) {
            EXPECT_EQ("", agent.logText()) << row.name;
        } else {
            EXPECT_TRUE(agent.logged(INITIATED)) << row.name << ": " << agent.logText();
            EXPECT_TRUE(agent.logged(row.message)) << row.name << ": " << agent.logText();
        }
    }
}

TEST(CrashDumpHandlerFilter, OnlyTheFirstCrashGetsADump) {
    ScratchDirectory directory("qvcrashdump");
    CrashAgent agent(directory.file("qv_foo.log"));
    SeamHandler handler(&agent);
    // There is ample space for both calls, so the second refusal can only come from the first call
    // having been made.
    handler.workingSet = GIB;
    handler.freeBytes = 10 * GIB;
    EXPECT_TRUE(handler.filter(SIGSEGV));
    EXPECT_FALSE(handler.filter(SIGSEGV));
    EXPECT_TRUE(agent.logged("Suppressing repeated memorydump file creation")) << agent.logText();
}

TEST(CrashDumpHandlerFilter, DoesNothingWithoutAgent) {
    // With a null agent install() leaves the handler uninstalled, and the two callbacks can still
    // be called directly and just return false.
    arch::win32::CrashDumpHandler handler(nullptr);
    handler.install();
    EXPECT_FALSE(handler.isInstalled());
    EXPECT_FALSE(handler.filter(SIGSEGV));
    EXPECT_FALSE(handler.dumpWritten("/tmp", "id", true));
}

TEST(CrashDumpHandlerNames, RecognisesDumpsOfTheSameAgentOnly) {
    struct Row {
        const char* file;
        const char* configured;
        bool expected;
    };
    // The configured name is split at its extension: "qv_foo.log" accepts "qv_foo_", digits,
    // optionally a part like "(2)" and one like ".3", then ".log.dmp". "qv_foobar_99" fails
    // because "bar" stands where the underscore must be, "qv_foo_1_99" because a second underscore
    // follows the digits, and ".x" because it is not a number. A name without extension, "agent",
    // allows none in the dump either, and an empty name matches nothing.
    const Row rows[] = {
        {"qv_foo_123.log.dmp", "qv_foo.log", true},
        {"qv_foo_123.0.log.dmp", "qv_foo.log", true},
        {"qv_foo_123(2).3.log.dmp", "qv_foo.log", true},
        {"qv_foobar_99.log.dmp", "qv_foo.log", false},
        {"qv_foo_1_99.log.dmp", "qv_foo.log", false},
        {"qv_foo_.log.dmp", "qv_foo.log", false},
        {"qv_foo_123.log", "qv_foo.log", false},
        {"qv_foo_123.txt.dmp", "qv_foo.log", false},
        {"qv_foo_123.x.log.dmp", "qv_foo.log", false},
        {"qv_foo.log.dmp", "qv_foo.log", false},
        {"agent_5.dmp", "agent", true},
        {"agent_5.2.dmp", "agent", true},
        {"agent_5.txt.dmp", "agent", false},
        {"qv_foo_123.log.dmp", "", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, arch::win32::CrashDumpHandler::isDumpOfAgent(row.file, row.configured))
            << row.file << " of " << row.configured;
    }
}

// The dump callback over a log directory holding dumps of this agent and of others.
class CrashDumpHandlerWrittenTest : public ::testing::Test {
protected:
    // Old dumps contain "old" and the fresh one "new", so a test can tell by content which file
    // ended up under the final name.
    void SetUp() override {
        for (const char* name : {"qv_foo_111.log.dmp", "qv_foo_222.0.log.dmp", "qv_foobar_99.log.dmp", "notes.txt"}) {
            ASSERT_TRUE(testsupport::writeWholeFile(directory_.file(name), "old"));
        }
        ASSERT_TRUE(testsupport::writeWholeFile(directory_.file(ID + std::string(".dmp")), "new"));
        agent_.getLog()->log(util::Log::INFO, "opened");  // the log file exists from here on
    }
    // An empty file counts as missing, so every file checked this way must have been written with
    // some content.
    bool exists(const std::string& name) { return !testsupport::readWholeFile(directory_.file(name)).empty(); }

    static constexpr const char* ID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // The order of these members matters: the agent's log lies in the directory and the handler
    // points to the agent. Destruction runs in reverse, so neither is used after it is gone.
    ScratchDirectory directory_{"qvcrashdump"};
    CrashAgent agent_{directory_.file("qv_foo.log")};
    arch::win32::CrashDumpHandler handler_{&agent_};
};

TEST_F(CrashDumpHandlerWrittenTest, PrunesOneOwnDumpAndRenamesTheNewOneAfterTheLog) {
    // The result is false even when everything worked, so success has to be read from the files
    // and the log.
    EXPECT_FALSE(handler_.dumpWritten(directory_.path().c_str(), ID, true));

    // The name is taken from the log itself because it contains the process id, which the
    // configured "qv_foo.log" does not.
    std::string final = agent_.getLog()->getFileName().c_str() + std::string(".dmp");
    EXPECT_EQ("new", testsupport::readWholeFile(final));
    EXPECT_FALSE(exists(ID + std::string(".dmp")));
    // Comparing two bools with NE is an exclusive or: one of the two old dumps must be left and
    // one gone, and either choice passes.
    EXPECT_NE(exists("qv_foo_111.log.dmp"), exists("qv_foo_222.0.log.dmp")) << "exactly one own dump is pruned";
    EXPECT_TRUE(exists("qv_foobar_99.log.dmp"));
    EXPECT_TRUE(exists("notes.txt"));
    // Whichever old dump is now missing is the one the deletion message has to name.
    std::string pruned = exists("qv_foo_111.log.dmp") ? "qv_foo_222.0.log.dmp" : "qv_foo_111.log.dmp";
    EXPECT_TRUE(agent_.logged("Deleting previous memorydump file '" + directory_.file(pruned) + "'")) << agent_.logText();
    EXPECT_TRUE(agent_.logged("Memorydump file '" + final + "' has been created")) << agent_.logText();
}

TEST_F(CrashDumpHandlerWrittenTest, FailedWriteTouchesNoFile) {
    // SetUp has already made the log file appear, so the message logged by the call below adds no
    // new entry to the listing.
    std::string before = testsupport::listDirectory(directory_.path());
    EXPECT_FALSE(handler_.dumpWritten(directory_.path().c_str(), ID, false));
    EXPECT_EQ(before, testsupport::listDirectory(directory_.path()));
    EXPECT_TRUE(agent_.logged("Memorydump file '" + directory_.file(ID) + ".dmp' could not be created (log file directory is '" +
                              directory_.path() + "')"))
        << agent_.logText();
}

TEST_F(CrashDumpHandlerWrittenTest, FailedRenameIsLogged) {
    // No file was written for this id. Reporting the write as successful takes the handler on to
    // the rename, which then fails for want of a source.
    const char* missing = "11111111-2222-4333-8444-555555555555";
    EXPECT_FALSE(handler_.dumpWritten(directory_.path().c_str(), missing, true));
    std::string final = agent_.getLog()->getFileName().c_str() + std::string(".dmp");
    EXPECT_TRUE(agent_.logged("Memorydump file '" + directory_.file(missing) + ".dmp' could not be renamed to '" + final +
                              "'"))
        << agent_.logText();
}

// A child process that installs the handler and crashes.

struct CrashCase {
    const char* name;
    int signal;
};

class CrashDumpHandlerCrashTest : public ::testing::TestWithParam<CrashCase> {};

// The crash ends the process, so it happens in a child, and the parent judges it by the wait
// status and the files left behind.
TEST_P(CrashDumpHandlerCrashTest, DumpLandsBesideTheLogAndPrunesOneOwnDump) {
    const int signal = GetParam().signal;
    ScratchDirectory directory("qvcrashdump");
    for (const char* name : {"qv_foo_111.log.dmp", "qv_foo_222.log.dmp", "qv_foobar_99.log.dmp"}) {
        ASSERT_TRUE(testsupport::writeWholeFile(directory.file(name), "old"));
    }
    int child = 0;
    int status = testsupport::runInChild(
        [&] {
            // Signal dispositions are inherited from the parent. Resetting them lets the crash end
            // the child by the signal itself, and it must come before install(), or it would
            // remove the handler again.
            for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fatal, SIG_DFL);
            CrashAgent agent(directory.file("qv_foo.log"));
            arch::win32::CrashDumpHandler handler(&agent);
            handler.install();
            // A normal exit makes the WIFSIGNALED check below fail, and the printed status, 2560
            // on Linux (10 shifted left by 8), points to this line.
            if (!handler.isInstalled()) _exit(10);
            // Address 16 is not mapped, so the write faults, and volatile keeps the compiler from
            // dropping it. Only the SIGABRT case is meant to reach abort().
            if (signal == SIGSEGV) *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16)) = 1;
            abort();
        },
        &child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The child must still die of the original signal after the dump is written, so the handler
    // may not swallow it.
    EXPECT_EQ(signal, WTERMSIG(status));

    // The agent is created inside the child, so the log carries the child's process id: for 4321
    // the files are qv_foo_4321.0.log and qv_foo_4321.0.log.dmp.
    std::string log = directory.file("qv_foo_" + std::to_string(child) + ".0.log");
    std::string dump = log + ".dmp";
    std::string listing = testsupport::listDirectory(directory.path());
    std::string output;
    ASSERT_EQ(0, testsupport::runDumpReader(dump, output)) << listing << output;
    // The line end here, and the " (" in the next check, close the number, so that 432 is not
    // found in 4321.
    EXPECT_NE(std::string::npos, output.find("pid: " + std::to_string(child) + "\n")) << output;
    EXPECT_NE(std::string::npos, output.find("signal: " + std::to_string(signal) + " (")) << output;

    // The names are searched in one listing taken after the child ended, each with its line end so
    // that only a complete file name matches.
    bool first = listing.find("qv_foo_111.log.dmp\n") != std::string::npos;
    bool second = listing.find("qv_foo_222.log.dmp\n") != std::string::npos;
    EXPECT_NE(first, second) << "exactly one own dump is pruned:\n" << listing;
    EXPECT_NE(std::string::npos, listing.find("qv_foobar_99.log.dmp\n")) << listing;
    std::string text = testsupport::readWholeFile(log);
    EXPECT_NE(std::string::npos, text.find("Activating windows crash handler")) << text;
    EXPECT_NE(std::string::npos, text.find("Memorydump file '" + dump + "' has been created")) << text;
}

// The case name becomes the last part of the test name, where GoogleTest permits only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, CrashDumpHandlerCrashTest,
                         ::testing::Values(CrashCase{"SegmentationFault", SIGSEGV}, CrashCase{"Abort", SIGABRT}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
