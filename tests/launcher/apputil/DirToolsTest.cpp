/*
 * Runs the directory tools on real files in a scratch directory and checks the outcome on disk as
 * well as the returned codes. Trees are built with the tested mkdir, so a failure there shows up
 * in the copy and removal tests too. Return values differ: mkdir and the copy calls give an APR
 * status, while removeTree gives true for failure. The last test changes HOME and the working
 * directory, which belong to the whole process, and puts them back.
 */
#include "launcher/apputil/DirTools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apputil::DirTools;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// stat follows links, so a link to a directory counts as one; a path that cannot be read gives
// false.
bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class DirToolsTest : public ::testing::Test {
protected:
    std::string at(const std::string& relative) { return directory_.file(relative); }
    // Holds three directories and three files that get copied (src, a and a/b; top.txt, one.bin
    // and two.txt) plus dot entries that do not. A failed ASSERT leaves only this helper, not the
    // calling test.
    void makeTree() {
        ASSERT_EQ(APR_SUCCESS, DirTools::mkdir(at("src/a/b").c_str()));
        ASSERT_EQ(APR_SUCCESS, DirTools::mkdir(at("src/.git/objects").c_str()));
        ASSERT_TRUE(writeWholeFile(at("src/top.txt"), "top"));
        ASSERT_TRUE(writeWholeFile(at("src/a/one.bin"), std::string(200000, '\x01')));
        ASSERT_TRUE(writeWholeFile(at("src/a/b/two.txt"), "two"));
        ASSERT_TRUE(writeWholeFile(at("src/.hidden"), "h"));
        ASSERT_TRUE(writeWholeFile(at("src/.git/objects/x"), "x"));
    }
    testsupport::ScratchDirectory directory_{"qvdirtools"};
};

TEST_F(DirToolsTest, MkdirCreatesParentsAndRefusesParentReferences) {
    // A null or empty path means there is nothing to create and counts as success.
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(nullptr));
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(""));
    EXPECT_EQ(APR_SUCCESS, DirTools::mkdir(at("x/y/z").c_str()));
    EXPECT_TRUE(isDirectory(at("x/y/z")));
    struct stat info;
    ASSERT_EQ(0, stat(at("x/y").c_str(), &info));
    // The check is on y, which was made only on the way to z: parents must not be writable by
    // others either.
    EXPECT_EQ(0u, info.st_mode & S_IWOTH);
    // The path is refused for its "..", although it would still end inside the scratch directory.
    EXPECT_NE(APR_SUCCESS, DirTools::mkdir(at("x/../escaped").c_str()));
    EXPECT_FALSE(DirTools::exists(at("escaped").c_str()));
    EXPECT_TRUE(DirTools::exists(at("x").c_str()));
    EXPECT_FALSE(DirTools::exists(at("nothing").c_str()));
    EXPECT_TRUE(DirTools::hasParentReference("a/../b"));
    EXPECT_TRUE(DirTools::hasParentReference(".."));
    EXPECT_TRUE(DirTools::hasParentReference("a\\..\\b"));
    // Only a whole component equal to ".." counts, with either slash as divider, so "..b", "c.."
    // and "..." are ordinary names.
    EXPECT_FALSE(DirTools::hasParentReference("a/..b/c..d/..."));
}

TEST_F(DirToolsTest, CopyTreeSkipsDotEntriesAndCountsWhatItCopied) {
    makeTree();
    testsupport::LogCapture capture;
    EXPECT_EQ(APR_SUCCESS, DirTools::copyTree(at("src").c_str(), at("dst/copy").c_str(), capture.get()));
    EXPECT_EQ("top", readWholeFile(at("dst/copy/top.txt")));
    EXPECT_EQ(std::string(200000, '\x01'), readWholeFile(at("dst/copy/a/one.bin")));
    EXPECT_EQ("two", readWholeFile(at("dst/copy/a/b/two.txt")));
    EXPECT_FALSE(DirTools::exists(at("dst/copy/.git").c_str()));
    EXPECT_FALSE(DirTools::exists(at("dst/copy/.hidden").c_str()));
    // The dot entries are missing from the totals as well as from the copy.
    EXPECT_TRUE(capture.hasLineEndingWith("  Copied: 3 directories, 3 files"));
    EXPECT_TRUE(capture.contains("  Copy from: \"" + at("src") + "\""));
    EXPECT_TRUE(capture.contains("  Copy to:   \"" + at("dst/copy") + "\""));
}

TEST_F(DirToolsTest, CopyTreeRefusesCopiesIntoItselfAndOutsideTheTree) {
    makeTree();
    // A target inside the source would make the copy meet its own output. The refusal must come
    // before anything is created, which the next check confirms.
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(at("src").c_str(), at("src/a/inner").c_str(), nullptr));
    EXPECT_FALSE(DirTools::exists(at("src/a/inner").c_str()));
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(at("src").c_str(), at("src").c_str(), nullptr));
    // Through a link that leads back into the source.
    ASSERT_EQ(0, symlink(at("src/a").c_str(), at("link").c_str()));
    // Comparing path texts would miss this one: link/inner shares no prefix with src but resolves
    // to src/a/inner.
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(at("src").c_str(), at("link/inner").c_str(), nullptr));
    EXPECT_FALSE(DirTools::exists(at("src/a/inner").c_str()));
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(at("src/../src").c_str(), at("other").c_str(), nullptr));
    EXPECT_NE(APR_SUCCESS, DirTools::copyTree(at("src").c_str(), at("dst/../../outside").c_str(), nullptr));
    EXPECT_FALSE(DirTools::exists(at("other").c_str()));
}

// A missing source is success with zero counts, not an error, and leaves no target behind. A
// caller that needs the source must test for it first.
TEST_F(DirToolsTest, CopyOfAMissingSourceCopiesNothing) {
    testsupport::LogCapture capture;
    EXPECT_EQ(APR_SUCCESS, DirTools::copyTree(at("missing").c_str(), at("dst").c_str(), capture.get()));
    EXPECT_FALSE(DirTools::exists(at("dst").c_str()));
    EXPECT_TRUE(capture.hasLineEndingWith("  Copied: 0 directories, 0 files"));
    EXPECT_EQ(APR_SUCCESS, DirTools::copyFileTo(at("missing").c_str(), at("d/e/f").c_str()));
    EXPECT_FALSE(DirTools::exists(at("d/e/f").c_str()));
}

TEST_F(DirToolsTest, CopyFileToCreatesTheDirectoryAndKeepsTheProgramBit) {
    ASSERT_TRUE(writeWholeFile(at("tool"), "#!/bin/sh\n"));
    // chmod sets the mode exactly, whatever the umask. The copy must keep the owner's execute bit
    // and lose write access for others.
    ASSERT_EQ(0, chmod(at("tool").c_str(), 0777));
    EXPECT_EQ(APR_SUCCESS, DirTools::copyFileTo(at("tool").c_str(), at("bin/sub/tool").c_str()));
    EXPECT_EQ("#!/bin/sh\n", readWholeFile(at("bin/sub/tool")));
    struct stat info;
    ASSERT_EQ(0, stat(at("bin/sub/tool").c_str(), &info));
    EXPECT_NE(0u, info.st_mode & S_IXUSR);
    EXPECT_EQ(0u, info.st_mode & S_IWOTH);
    EXPECT_NE(APR_SUCCESS, DirTools::copyFileTo(at("tool").c_str(), at("bin/../../tool").c_str()));
}

TEST_F(DirToolsTest, RemoveTreeDeletesLinksNotWhatTheyPointAt) {
    makeTree();
    ASSERT_EQ(APR_SUCCESS, DirTools::mkdir(at("keep").c_str()));
    ASSERT_TRUE(writeWholeFile(at("keep/precious"), "p"));
    ASSERT_EQ(0, symlink(at("keep").c_str(), at("src/a/outlink").c_str()));
    ASSERT_EQ(0, symlink(at("keep/precious").c_str(), at("src/filelink").c_str()));
    // False means the whole tree is gone, dot entries included. The two links inside it are
    // removed as links, so the file they lead to keeps its "p".
    EXPECT_FALSE(DirTools::removeTree(at("src").c_str()));
    EXPECT_FALSE(DirTools::exists(at("src").c_str()));
    EXPECT_EQ("p", readWholeFile(at("keep/precious")));
    EXPECT_TRUE(DirTools::removeTree(at("src").c_str()));  // missing counts as a failure
    // A path with ".." is refused and reported as a failure, and keep stays untouched.
    EXPECT_TRUE(DirTools::removeTree(at("keep/../keep").c_str()));
    EXPECT_TRUE(DirTools::exists(at("keep/precious").c_str()));
    // A single file is accepted as well as a directory.
    EXPECT_FALSE(DirTools::removeTree(at("keep/precious").c_str()));
    EXPECT_FALSE(DirTools::exists(at("keep/precious").c_str()));
}

TEST_F(DirToolsTest, ProfileCurrentDirectoryAndNames) {
    const char* saved = std::getenv("HOME");
    // The value is copied because later setenv calls may invalidate the pointer from getenv; after
    // that, saved only tells whether HOME existed.
    std::string home = saved != nullptr ? saved : "";
    setenv("HOME", "/home/qvuser", 1);
    char buffer[64];
    EXPECT_TRUE(DirTools::getUserProfile(buffer, sizeof(buffer)));
    EXPECT_STREQ("/home/qvuser", buffer);
    // Four bytes cannot hold "/home/qvuser", which needs 13 with its terminator, so the call must
    // report failure instead of a cut path.
    char small[4];
    EXPECT_FALSE(DirTools::getUserProfile(small, sizeof(small)));
    EXPECT_FALSE(DirTools::getUserProfile(buffer, 0));
    unsetenv("HOME");
    EXPECT_FALSE(DirTools::getUserProfile(buffer, sizeof(buffer)));
    if (saved != nullptr) setenv("HOME", home.c_str(), 1);

    util::String before = DirTools::getCurrentDirectory();
    ASSERT_FALSE(before.isEmpty());
    ASSERT_TRUE(DirTools::setCurrentDirectory(directory_.path().c_str()));
    char resolved[4096];
    // The system reports the working directory with links resolved, so the scratch path is
    // resolved the same way before comparing.
    ASSERT_NE(nullptr, realpath(directory_.path().c_str(), resolved));
    EXPECT_STREQ(resolved, DirTools::getCurrentDirectory().c_str());
    EXPECT_FALSE(DirTools::getCurrentDirectory(small, sizeof(small)));
    // Puts the process back where it started, so that later tests do not run from a scratch
    // directory that is about to go.
    EXPECT_TRUE(DirTools::setCurrentDirectory(before.c_str()));
    EXPECT_FALSE(DirTools::setCurrentDirectory(at("missing").c_str()));

    EXPECT_STREQ("libqvagent.so", DirTools::libraryFileName("qvagent").c_str());
    EXPECT_STREQ("/", DirTools::separator());
}

}  // namespace
