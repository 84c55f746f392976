/*
 * Writes real dumps of the running process into scratch directories and checks the outcome, the
 * reported path and what is left on disk. isDumpPathIn takes a reported path apart, and a separate
 * dump reader confirms that the file can be used. The injected open failure is process-wide and is
 * cleared straight after the call.
 */
#include "util/Minidump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/DumpWriter.h"
#include "support/base/DumpReader.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::ScratchDirectory;

// "<directory>/" + id + ".dmp" with an id of the fixed length; the id in id.
bool isDumpPathIn(const std::string& directory, const std::string& path, std::string* id) {
    // The total length is compared first, so the later positions can't run past the text; the 4
    // stands for ".dmp". The id is written only on a match.
    std::string prefix = directory + "/";
    if (path.size() != prefix.size() + platform::DUMP_ID_LENGTH + 4 || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - 4, 4, ".dmp") != 0) {
        return false;
    }
    *id = path.substr(prefix.size(), platform::DUMP_ID_LENGTH);
    return true;
}

TEST(Minidump, WritesReadableDumpUnderFreshIdAndReportsItsPath) {
    ScratchDirectory directory("qvminidump");
    char first[util::MINIDUMP_PATH_BUFFER_SIZE];
    char second[util::MINIDUMP_PATH_BUFFER_SIZE];
    ASSERT_TRUE(util::writeMinidump(directory.path().c_str(), first, sizeof first));
    ASSERT_TRUE(util::writeMinidump(directory.path().c_str(), second, sizeof second));

    std::string firstId;
    std::string secondId;
    ASSERT_TRUE(isDumpPathIn(directory.path(), first, &firstId)) << first;
    ASSERT_TRUE(isDumpPathIn(directory.path(), second, &secondId)) << second;
    // Two dumps into one directory must not overwrite each other.
    EXPECT_NE(firstId, secondId);

    std::string output;
    ASSERT_EQ(0, testsupport::runDumpReader(first, output)) << output;
    // The newline ends the number, so pid 12 would not match a dump of pid 123.
    EXPECT_NE(std::string::npos, output.find("pid: " + std::to_string(getpid()) + "\n")) << output;
    EXPECT_NE(std::string::npos, output.find("signal: none")) << output;
    EXPECT_NE(std::string::npos, output.find("dump type: full")) << output;
}

TEST(Minidump, FailureLeavesNoFileButTheIntendedPath) {
    ScratchDirectory directory("qvminidump");
    char result[util::MINIDUMP_PATH_BUFFER_SIZE];
    platform::setDumpOpenFailure(ENOSPC);
    bool written = util::writeMinidump(directory.path().c_str(), result, sizeof result);
    platform::setDumpOpenFailure(0);
    EXPECT_FALSE(written);
    std::string id;
    // The path is reported even on failure, so a caller can name the file that could not be
    // written.
    EXPECT_TRUE(isDumpPathIn(directory.path(), result, &id)) << result;
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));

    std::string missing = directory.file("missing");
    EXPECT_FALSE(util::writeMinidump(missing.c_str(), result, sizeof result));
    EXPECT_TRUE(isDumpPathIn(missing, result, &id)) << result;
}

TEST(Minidump, RefusesBadArgumentsAndCutsThePathToTheBuffer) {
    ScratchDirectory directory("qvminidump");
    // A marker: refused calls must return before writing to the buffer.
    char result[util::MINIDUMP_PATH_BUFFER_SIZE] = "untouched";
    EXPECT_FALSE(util::writeMinidump(nullptr, result, sizeof result));
    EXPECT_FALSE(util::writeMinidump("", result, sizeof result));
    EXPECT_FALSE(util::writeMinidump(directory.path().c_str(), nullptr, sizeof result));
    EXPECT_FALSE(util::writeMinidump(directory.path().c_str(), result, 0));
    EXPECT_STREQ("untouched", result);
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));

    char small[8];
    ASSERT_TRUE(util::writeMinidump(directory.path().c_str(), small, sizeof small));
    // Eight bytes hold seven characters and the terminator. The dump itself is still written, so a
    // cut path means success with an incomplete name.
    EXPECT_EQ(directory.path().substr(0, sizeof small - 1), std::string(small));
    EXPECT_FALSE(std::filesystem::is_empty(directory.path()));
}

}  // namespace
