/*
 * Checks the reading of process and system figures from a procfs tree, first on fixture trees with
 * known content, then on the running system. The readers return a status (0, an errno value or
 * READ_MALFORMED) and fill an output argument, and the corrupt and absent trees show that a failed
 * read leaves the earlier value in place. The stat line parser is also fed single lines directly,
 * one defect per line, without a tree.
 */
#include "platform/ProcessSource.h"
#include "support/base/BuildPaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::ProcessSource;

// Ends in a slash, so a tree name can be appended as it is.
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/";

TEST(ProcessSourceTest, ReadsEveryFileOfAGoodTree) {
    ProcessSource source(fixtures + "proc-good");
    const int32_t self = source.currentProcessId();

    platform::ProcessStat stat;
    // An ASSERT, because after a failed read the field checks below would only compare defaults.
    // Reads with a single result use EXPECT, so one failure does not hide the others.
    ASSERT_EQ(0, source.readStat(self, stat));
    EXPECT_EQ(4242, stat.pid);
    EXPECT_EQ("my (odd) prog", stat.name);  // parentheses inside the name
    EXPECT_EQ('S', stat.state);
    EXPECT_EQ(1, stat.parentPid);
    EXPECT_EQ(1500u, stat.minorFaults);
    EXPECT_EQ(25u, stat.majorFaults);
    EXPECT_EQ(250u, stat.userTicks);
    EXPECT_EQ(130u, stat.systemTicks);
    EXPECT_EQ(7, stat.threads);
    EXPECT_EQ(12000u, stat.startTicks);

    int64_t threads = 0;
    EXPECT_EQ(0, source.readStatusThreads(self, threads));
    EXPECT_EQ(7, threads);
    uint64_t pages = 0;
    EXPECT_EQ(0, source.readResidentPages(self, pages));
    EXPECT_EQ(250u, pages);
    platform::ProcessIo io;
    ASSERT_EQ(0, source.readIo(self, io));
    EXPECT_EQ(5000000000u, io.bytesRead);  // above 2^32
    EXPECT_EQ(2048u, io.bytesWritten);
    EXPECT_EQ(300u, io.readOperations);
    EXPECT_EQ(40u, io.writeOperations);
    int64_t files = 0;
    EXPECT_EQ(0, source.countOpenFiles(self, files));
    EXPECT_EQ(3, files);
    std::string commandLine;
    EXPECT_EQ(0, source.readCommandLine(self, commandLine));
    EXPECT_EQ("/usr/bin/my-prog --flag value", commandLine);
    platform::MemoryInfo memory;
    ASSERT_EQ(0, source.readMemoryStatus(memory));
    // The file counts in units of 1024 bytes. The ull suffix is needed: 16000000 * 1024 is
    // 16384000000, which does not fit in an int.
    EXPECT_EQ(16000000ull * 1024, memory.totalBytes);
    EXPECT_EQ(6000000ull * 1024, memory.availableBytes);
    uint64_t uptime = 0;
    EXPECT_EQ(0, source.readUptime(uptime));
    EXPECT_EQ(1000500000000u, uptime);

    std::vector<int32_t> pids;
    ASSERT_EQ(0, source.listProcessIds(pids));
    // Vector equality includes the order, so the ids must come in ascending order.
    EXPECT_EQ((std::vector<int32_t>{100, 200, 300, 400}), pids);  // "self" and "abc" are no ids
}

TEST(ProcessSourceTest, CorruptTruncatedAndMissingFilesAreReportedNotGuessed) {
    ProcessSource corrupt(fixtures + "proc-corrupt");
    ProcessSource empty(fixtures + "proc-empty");
    ProcessSource missing(fixtures + "no-such-tree");
    const int32_t self = corrupt.currentProcessId();
    platform::ProcessStat stat;
    // The start values are ones a reader would hardly produce, so a failed read that still writes
    // its output shows up in the checks after the table.
    int64_t threads = -5;
    uint64_t pages = 99;
    platform::ProcessIo io;
    platform::MemoryInfo memory;
    uint64_t uptime = 77;
    std::string commandLine = "kept";
    int64_t files = -7;
    struct Case {
        const char* name;
        int status;
        int expected;
    };
    // The entries of a braced list are evaluated from top to bottom, so every read has run before
    // the first status is compared. stat and memory are each passed to two failing reads, and the
    // checks below cover both.
    const Case cases[] = {
        {"truncatedStat", corrupt.readStat(self, stat), platform::READ_MALFORMED},
        {"wordForThreads", corrupt.readStatusThreads(self, threads), platform::READ_MALFORMED},
        {"garbageStatm", corrupt.readResidentPages(self, pages), platform::READ_MALFORMED},
        {"ioWithoutCallCounts", corrupt.readIo(self, io), platform::READ_MALFORMED},
        {"meminfoWithoutTotal", corrupt.readMemoryStatus(memory), platform::READ_MALFORMED},
        {"wordForUptime", corrupt.readUptime(uptime), platform::READ_MALFORMED},
        {"noCmdline", corrupt.readCommandLine(self, commandLine), ENOENT},
        {"noFdDirectory", corrupt.countOpenFiles(self, files), ENOENT},
        {"emptyMeminfo", empty.readMemoryStatus(memory), platform::READ_MALFORMED},
        {"noProcDirectory", missing.readStat(self, stat), ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.status) << c.name;
    // Nothing here sets the pid, so -1 is the default of a new ProcessStat, kept through both
    // failed reads.
    EXPECT_EQ(-1, stat.pid);
    EXPECT_EQ(-5, threads);
    EXPECT_EQ(99u, pages);
    EXPECT_EQ(0u, memory.totalBytes);
    EXPECT_EQ(77u, uptime);
    EXPECT_EQ("kept", commandLine);
    EXPECT_EQ(-7, files);

    // Starts with one id to show that a listing replaces old content. A tree without processes is
    // a success with an empty list, unlike a missing tree.
    std::vector<int32_t> pids{1};
    EXPECT_EQ(0, empty.listProcessIds(pids));
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(ENOENT, missing.listProcessIds(pids));
    // READ_MALFORMED has a text of its own; an errno value gets the system's message.
    EXPECT_EQ("malformed content", platform::describeReadStatus(platform::READ_MALFORMED));
    EXPECT_EQ("No such file or directory", platform::describeReadStatus(ENOENT));
}

struct StatLine {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* text;
    bool parses;
};

class StatParseTest : public ::testing::TestWithParam<StatLine> {};

TEST_P(StatParseTest, ParsesOnlyCompleteLines) {
    std::istringstream in(GetParam().text);
    platform::ProcessStat stat;
    EXPECT_EQ(GetParam().parses, platform::parseProcessStat(in, stat));
}

// The complete line has 22 fields and ends with the start time 5; oneFieldShort drops that last
// one. Plain stream extraction into an unsigned type would wrap -3 to a huge number, so the parser
// has to refuse the sign itself. The overflowing fault count, about 1.0e20, lies above the 64-bit
// maximum of about 1.8e19.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatParseTest,
    ::testing::Values(
        StatLine{"complete", "1 (init) S 0 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0 5", true},
        StatLine{"blankInName", "1 (a b) R 0 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0 5", true},
        StatLine{"oneFieldShort", "1 (init) S 0 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0", false},
        StatLine{"noClosingParenthesis", "1 (init S 0 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0 5", false},
        StatLine{"negativeTicks", "1 (init) S 0 1 1 0 -1 0 10 0 2 0 -3 4 0 0 20 0 1 0 5", false},
        StatLine{"overflowingFaults",
                 "1 (init) S 0 1 1 0 -1 0 99999999999999999999 0 2 0 3 4 0 0 20 0 1 0 5", false},
        StatLine{"parentNotANumber", "1 (init) S ? 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0 5", false},
        StatLine{"pidNotANumber", "x (init) S 0 1 1 0 -1 0 10 0 2 0 3 4 0 0 20 0 1 0 5", false},
        StatLine{"empty", "", false}),
    [](const ::testing::TestParamInfo<StatLine>& info) { return info.param.name; });

TEST(ProcessSourceTest, TheRunningSystemDescribesThisProcess) {
    const ProcessSource& source = ProcessSource::system();
    platform::ProcessStat stat;
    ASSERT_EQ(0, source.readStat(source.currentProcessId(), stat));
    EXPECT_EQ(static_cast<int32_t>(getpid()), stat.pid);
    std::vector<int32_t> pids;
    ASSERT_EQ(0, source.listProcessIds(pids));
    // This process exists for the whole test, so its id must be listed whatever else starts or
    // ends meanwhile.
    EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), stat.pid));
    std::string commandLine;
    ASSERT_EQ(0, source.readCommandLine(stat.pid, commandLine));
    // This check and the one on the program's file name depend on the name of the test binary;
    // renaming the build target breaks both.
    EXPECT_NE(std::string::npos, commandLine.find("ProcessSourceTest"));
    // The program, as procfs links it; a process that does not exist has none.
    std::string program;
    ASSERT_EQ(0, source.readExecutablePath(stat.pid, program));
    EXPECT_EQ(program.substr(program.rfind('/') + 1), "platform_ProcessSourceTest");
    EXPECT_EQ(ENOENT, ProcessSource(fixtures + "no-such-tree").readExecutablePath(stat.pid, program));
}

}  // namespace
