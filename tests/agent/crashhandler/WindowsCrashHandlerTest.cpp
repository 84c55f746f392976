// ctest-labels: threads
// The crash handler in child processes that crash: the exception line, the dump beside the log
// that the dump reader reads, the listener, and the end by the same signal; and what a
// disabled, destroyed or directory-less handler does instead.
#include "agent/crashhandler/WindowsCrashHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/DumpWriter.h"
#include "support/base/DumpReader.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using agent::crashhandler::CrashHandlerConfig;
using agent::crashhandler::WindowsCrashHandler;
using testsupport::ScratchDirectory;

// Serves as configuration and as listener. The fixed answer decides whether the handler gets
// enabled, and the line written by onCrash lets the parent process see from the log that the
// listener was called.
class Owner : public CrashHandlerConfig {
public:
    explicit Owner(int32_t answer) : answer_(answer) {}
    int32_t isCrashHandlerEnabled(bool) override { return answer_; }
    void onCrash(util::Log* log) override { util::Log::logAt(log, util::Log::INFO, "listener told"); }

private:
    int32_t answer_;
};

// What the child does between creating the handler and crashing.
enum class Setup { KEPT, DESTROYED, DUMP_OPEN_FAILS };

// The fields up to setup are the input of the child; the three flags behind it are what the parent
// must find afterwards.
struct CrashCase {
    const char* name;
    int32_t enabled;      // the configuration's answer
    bool withDirectory;   // else an empty dump directory
    Setup setup;
    bool exceptionLogged;
    bool dumpWritten;
    bool listenerTold;
};

class WindowsCrashHandlerTest : public ::testing::TestWithParam<CrashCase> {};

// The crash happens in a child process, so the parent can judge it by what remains: the wait
// status, the log file and the dump.
TEST_P(WindowsCrashHandlerTest, ChildCrashEndsWithItsSignal) {
    const CrashCase& row = GetParam();
    ScratchDirectory directory("qvcrash");
    const std::string logPath = directory.file("qvhostagent.log");
    int child = 0;
    int status = testsupport::runInChild(
        [&] {
            // Signal handlers survive a fork, so any inherited ones are reset first. Without this,
            // a crash that is passed on could end in one of them instead of in the default action.
            for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fatal, SIG_DFL);
            util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "crash");
            util::Log log(pool.getPool());
            // The log goes to a file because the memory of the child is gone when the parent
            // checks.
            testsupport::LogCapture::writeEverythingTo(log, logPath);
            Owner owner(row.enabled);
            Owner listener(1);
            // Allocated with new so that the DESTROYED case can delete it before the crash; in the
            // other cases it stays alive until the process dies.
            auto* handler = new WindowsCrashHandler(&log, row.withDirectory ? directory.path().c_str() : "", &owner,
                                                    &listener);
            // _exit leaves without running the cleanup of the copied test process. The codes 10
            // and 11 show up in the status printed by the parent. A disabled handler is still the
            // active one, but installs no filter.
            if (WindowsCrashHandler::getActive() != handler) _exit(10);
            if (WindowsCrashHandler::isFilterInstalled() != (row.enabled != 0)) _exit(11);
            if (row.setup == Setup::DESTROYED) delete handler;
            if (row.setup == Setup::DUMP_OPEN_FAILS) platform::setDumpOpenFailure(EACCES);
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16)) = 1;
        },
        &child);
    // Even a crash that was logged and dumped must end the process by SIGSEGV. A child that
    // returned or left through _exit fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));

    // The log's file name gets its rotation index: the one ".log" file of the directory.
    std::string log;
    const std::string files = testsupport::listDirectory(directory.path());
    // Cuts the listing into names, each of which ends with a newline.
    for (size_t start = 0, end; (end = files.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string name = files.substr(start, end - start);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            log = testsupport::readWholeFile(directory.file(name));
        }
    }
    // Comparing two booleans also checks that the line is absent where none is expected. 0xb is
    // signal 11, SIGSEGV, and 0x10 is the address 16 that the child writes to.
    EXPECT_EQ(row.exceptionLogged, log.find("An exception occurred. Error code: 0xb, Address: 0x10\n") != std::string::npos)
        << log;
    EXPECT_EQ(row.listenerTold, log.find("listener told") != std::string::npos) << log;
    const std::string listing = testsupport::listDirectory(directory.path());
    // The newline in the pattern ties the match to the end of a name.
    const size_t dumpEnd = listing.find(".dmp\n");
    ASSERT_EQ(row.dumpWritten, dumpEnd != std::string::npos) << listing;
    if (row.dumpWritten) {
        // If the dump is the first entry, rfind gives npos, and adding 1 wraps to 0, the start of
        // the listing. For "a.dmp\nb.log\n", dumpEnd is 1 and dumpStart 0, so 5 characters are
        // taken: "a.dmp".
        const size_t dumpStart = listing.rfind('\n', dumpEnd) + 1;
        const std::string dump = directory.file(listing.substr(dumpStart, dumpEnd + 4 - dumpStart));
        EXPECT_NE(std::string::npos, log.find("Wrote minidump to " + dump)) << log;
        std::string output;
        ASSERT_EQ(0, testsupport::runDumpReader(dump, output)) << output;
        // The pid ties the dump to this child, and signal 11 to the crash it caused.
        EXPECT_NE(std::string::npos, output.find("pid: " + std::to_string(child) + "\n")) << output;
        EXPECT_NE(std::string::npos, output.find("signal: 11 (")) << output;
    }
    if (row.setup == Setup::DUMP_OPEN_FAILS) {
        EXPECT_NE(std::string::npos, log.find("Failed to write minidump to " + directory.path() + ".")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, WindowsCrashHandlerTest,
    ::testing::Values(CrashCase{"DumpBesideTheLog", 1, true, Setup::KEPT, true, true, true},
                      CrashCase{"WithoutDirectoryNoDump", 1, false, Setup::KEPT, true, false, true},
                      CrashCase{"DisabledInstallsNothing", 0, true, Setup::KEPT, false, false, false},
                      CrashCase{"DestroyedPassesTheCrashOn", 1, true, Setup::DESTROYED, false, false, false},
                      CrashCase{"FailedDumpIsOnlyLogged", 1, true, Setup::DUMP_OPEN_FAILS, true, false, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// The active handler is a single slot, not a stack: when the second handler goes, the slot becomes
// empty, although the first one still exists. Both are disabled, so this process gets no filter.
TEST(WindowsCrashHandlerActiveTest, ANewHandlerReplacesTheActiveOneAndDestroyingLeavesNone) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "active");
    util::Log log(pool.getPool());
    Owner disabled(0);
    {
        WindowsCrashHandler first(&log, "/tmp", &disabled, nullptr);
        EXPECT_EQ(&first, WindowsCrashHandler::getActive());
        {
            WindowsCrashHandler second(nullptr, "", &disabled, nullptr);
            EXPECT_EQ(&second, WindowsCrashHandler::getActive());
            // Without a log a crash is passed on at once.
            EXPECT_FALSE(second.handleException(SIGSEGV, 16));
        }
        EXPECT_EQ(nullptr, WindowsCrashHandler::getActive());
    }
    EXPECT_FALSE(WindowsCrashHandler::isFilterInstalled());
}

}  // namespace
