/*
 * Tests path handling in two parts: functions that work on the text of a path, driven by tables,
 * and functions that touch the file system, run inside a scratch directory. The text tables fix
 * one canonical form, with forward slashes, no trailing separator except on a root, and "." and
 * ".." folded where possible. The file tests observe directory creation through callbacks that
 * record paths in a static list, which SetUp empties before each test.
 */
#include "util/Path.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/Exceptions.h"

namespace {

using util::Path;
using util::String;

struct PathCase {
    const char* name;
    const char* input;
    const char* expected;
};

// gtest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizeTest, GivesCanonicalFormKeepingCase) {
    EXPECT_STREQ(GetParam().expected, Path::normalize(GetParam().input).c_str());
}

// Folding the only component of a relative path leaves ".", so "a/../b" becomes "./b". In
// "a/b/../../.." the first two parents use up b and a, and the third has nothing to remove and
// stays: "./..". Above a root a parent is dropped instead. A leading double backslash shrinks to a
// single slash like any other run.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeTest,
    ::testing::Values(PathCase{"BackslashesRunsAndTrailing", "C:\\Data\\\\Logs\\", "C:/Data/Logs"},
                      PathCase{"Root", "/", "/"}, PathCase{"DriveRoot", "C:/", "C:/"},
                      PathCase{"DriveOnly", "C:", "C:/"}, PathCase{"Empty", "", ""},
                      PathCase{"SingleDot", "a/./b", "a/b"},
                      PathCase{"RepeatedSlashes", "/var//log///", "/var/log"},
                      PathCase{"MixedSeparators", "\\\\server/share\\x", "/server/share/x"},
                      PathCase{"ParentFolded", "x/y/../z", "x/z"},
                      PathCase{"ParentToDot", "a/../b", "./b"},
                      PathCase{"LeadingParentStays", "../a", "../a"},
                      PathCase{"ParentsBeyondStart", "a/b/../../..", "./.."},
                      PathCase{"ParentAboveRoot", "/..", "/"},
                      PathCase{"ParentToRoot", "/a/..", "/"},
                      PathCase{"ParentAboveDriveRoot", "C:/a/../..", "C:/"},
                      PathCase{"TrailingDot", "/opt/app/.", "/opt/app"},
                      PathCase{"CaseKept", "/Var/Log/Agent.LOG", "/Var/Log/Agent.LOG"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// other is the possible root for relativize and the base directory for makeAbsolute.
struct TwoPathCase {
    const char* name;
    const char* path;
    const char* other;
    const char* expected;
};

TEST(PathTest, ParentAndFileName) {
    // A root is its own parent, and so is a name without a slash. Code that climbs with getParent
    // must therefore stop when the result equals its input, or it never ends.
    const PathCase parents[] = {
        {"DriveChild", "c:/a", "c:/"},          {"RootChild", "/a", "/"},
        {"NoSlash", "a", "a"},                  {"Nested", "/var/log/x.log", "/var/log"},
        {"TrailingSeparator", "C:\\x\\y\\", "C:/x"}, {"RootItself", "/", "/"},
    };
    for (const PathCase& c : parents) {
        EXPECT_STREQ(c.expected, Path::getParent(c.input).c_str()) << c.name;
    }
    // A root has no last component and is returned whole, so the result can contain a slash.
    const PathCase names[] = {
        {"DriveRoot", "c:/", "c:/"},   {"Nested", "c:/a/b.log", "b.log"}, {"Root", "/", "/"},
        {"Bare", "name", "name"},      {"TrailingSeparator", "/var/log/", "log"},
        {"BackslashPath", "D:\\Logs\\Agent.log", "Agent.log"},
    };
    for (const PathCase& c : names) {
        EXPECT_STREQ(c.expected, Path::getFileName(c.input).c_str()) << c.name;
    }
}

TEST(PathTest, RelativizeAndMakeAbsolute) {
    // "/optional/b" begins with the text "/opt", but the match does not end at a separator, so the
    // path comes back whole. A path equal to the root is also returned unchanged rather than as an
    // empty string.
    const TwoPathCase relativize[] = {
        {"Below", "c:/x/y", "c:/x", "y"},
        {"OtherDrive", "d:/y", "c:/x", "d:/y"},
        {"RootWithSlash", "/opt/a/b", "/opt/", "a/b"},
        {"PrefixButNotDirectory", "/optional/b", "/opt", "/optional/b"},
        {"RootItself", "/x", "/x", "/x"},
        {"RelativePathNormalised", "a\\.\\b", "/x", "a/b"},
    };
    for (const TwoPathCase& c : relativize) {
        EXPECT_STREQ(c.expected, Path::relativize(c.path, c.other).c_str()) << c.name;
    }
    try {
        Path::relativize("/a/b", "a");
        ADD_FAILURE() << "a relative root was accepted";
    } catch (const util::IllegalStateException& e) {
        EXPECT_STREQ("Path::relativize(): potential_root must be absolute", e.what());
    }

    // The path is joined to the base and then normalised: "../b" on "/a/x" gives "/a/x/../b" and
    // so "/a/b". An absolute path ignores the base.
    const TwoPathCase absolute[] = {
        {"Relative", "b", "/a", "/a/b"},
        {"AlreadyAbsolute", "/c", "/a", "/c"},
        {"ParentOfBase", "../b", "/a/x", "/a/b"},
        {"BaseWithBackslashes", "f.log", "C:\\Logs\\", "C:/Logs/f.log"},
    };
    for (const TwoPathCase& c : absolute) {
        EXPECT_STREQ(c.expected, Path::makeAbsolute(c.path, c.other).c_str()) << c.name;
    }
}

TEST(PathTest, RootsAndAbsoluteness) {
    // isRoot judges the text as given: "C:" is absolute but no root, although normalize would turn
    // it into "C:/". A digit before the colon does not count as a drive.
    struct Case {
        const char* text;
        bool root;
        bool absolute;
        bool drive;
    } cases[] = {
        {"/", true, true, false},       {"C:/", true, true, true},  {"C:", false, true, true},
        {"C:/x", false, true, true},    {"/x", false, true, false}, {"x/", false, false, false},
        {"", false, false, false},      {"1:/", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.root, Path::isRoot(c.text)) << c.text;
        EXPECT_EQ(c.absolute, Path::isAbsolute(c.text)) << c.text;
        EXPECT_EQ(c.drive, Path::hasDriveLetter(c.text)) << c.text;
    }
}

TEST(PathTest, CurrentDirectoryIsAbsoluteAndNormal) {
    String current = Path::getCurrentDirectory();
    EXPECT_TRUE(Path::isAbsolute(current));
    // Normalising once more must change nothing, which shows that the directory is already in
    // canonical form.
    EXPECT_STREQ(Path::normalize(current).c_str(), current.c_str());
}

class PathFilesTest : public ::testing::Test {
protected:
    // Static because the creation callback is a plain function without a context argument and has
    // no other way to reach the test.
    static std::vector<std::string> created;
    static apr_status_t recordCreation(const String& path, apr_fileperms_t) {
        created.push_back(path.c_str());
        return 0;
    }
    static apr_status_t refuseCreation(const String&, apr_fileperms_t) { return 13; }

    void SetUp() override { created.clear(); }

    apr_fileperms_t permissionsOf(const std::string& path) {
        // Stays zero if the lookup fails, so the caller's comparison fails in addition to the
        // check here.
        apr_fileperms_t bits = 0;
        EXPECT_TRUE(Path::getPermissions(path.c_str(), &bits)) << path;
        return bits;
    }

    testsupport::ScratchDirectory scratch{"qvpath"};
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "PathFilesTest"};
};

std::vector<std::string> PathFilesTest::created;

TEST_F(PathFilesTest, MakeDirectoriesCreatesChainWithCallbacksOnce) {
    std::string leaf = scratch.file("a/b/c");
    ASSERT_EQ(0, Path::makeDirectories(leaf.c_str(), Path::DIRECTORY_PERMISSIONS, pool,
                                       &recordCreation, false));
    // The callback runs once for each new directory, from the outermost inwards, so the order of
    // this list matters.
    std::vector<std::string> expected = {scratch.file("a"), scratch.file("a/b"), leaf};
    EXPECT_EQ(expected, created);
    for (const std::string& dir : expected) {
        EXPECT_TRUE(Path::exists(dir.c_str(), pool)) << dir;
        // APR writes permissions as hexadecimal digits, so 0x0755 is the mode that chmod calls
        // 755.
        EXPECT_EQ(0x0755, permissionsOf(dir)) << dir;
    }

    created.clear();
    EXPECT_EQ(0, Path::makeDirectories(leaf.c_str(), Path::DIRECTORY_PERMISSIONS, pool,
                                       &recordCreation, true));
    // With the whole chain in place nothing is created, so the callback must not run at all.
    EXPECT_TRUE(created.empty());
}

TEST_F(PathFilesTest, MakeDirectoriesStatuses) {
    std::string file = scratch.file("plain");
    ASSERT_TRUE(testsupport::writeWholeFile(file, "x"));

    EXPECT_EQ(17, Path::makeDirectories("", Path::DIRECTORY_PERMISSIONS, pool));
    // An existing file is not a directory: not reported as success.
    EXPECT_EQ(APR_ENOTDIR, Path::makeDirectories(file.c_str(), Path::DIRECTORY_PERMISSIONS, pool));
    // A plain file in the middle of the path makes creation fail; only a nonzero status is
    // required, not a particular one.
    EXPECT_NE(0, Path::makeDirectories((file + "/sub/dir").c_str(), Path::DIRECTORY_PERMISSIONS,
                                       pool));
    // The callback's result counts only when asked for.
    EXPECT_EQ(13, Path::makeDirectories(scratch.file("r1").c_str(), Path::DIRECTORY_PERMISSIONS,
                                        pool, &refuseCreation, true));
    EXPECT_EQ(0, Path::makeDirectories(scratch.file("r2").c_str(), Path::DIRECTORY_PERMISSIONS,
                                       pool, &refuseCreation, false));
}

TEST_F(PathFilesTest, EffectivePermissionsOfNearestExistingParent) {
    std::string dir = scratch.file("p");
    ASSERT_EQ(0, Path::makeDirectories(dir.c_str(), 0x0750, pool));
    // Neither the file nor its two parent directories exist, so the lookup climbs to dir and
    // reports the mode it was created with.
    EXPECT_EQ(0x0750, Path::getEffectivePermissions((dir + "/missing/deeper/f.log").c_str(), pool));
    EXPECT_EQ(0x0750, Path::getEffectivePermissions(dir.c_str()));
    apr_fileperms_t bits = 0;
    EXPECT_FALSE(Path::getPermissions("", &bits));
    EXPECT_FALSE(Path::getPermissions(scratch.file("none").c_str(), &bits));
    EXPECT_EQ(0x0755, Path::getDirectoryPermissions("x", true));
    EXPECT_EQ(0x0644, Path::getDirectoryPermissions("x", false));
}

// Everyone gains read access, and on directories also the execute bit needed to enter them: 0x0700
// becomes 0x0755, while the file goes from 0x0600 to 0x0644.
TEST_F(PathFilesTest, GrantEveryoneAccessAddsReadNeverWrite) {
    std::string dir = scratch.file("shared");
    std::string file = scratch.file("shared.txt");
    ASSERT_EQ(0, Path::makeDirectories(dir.c_str(), 0x0700, pool));
    ASSERT_TRUE(testsupport::writeWholeFile(file, "x"));
    // Set explicitly, because the mode of a newly written file depends on the umask.
    ASSERT_EQ(APR_SUCCESS, apr_file_perms_set(file.c_str(), 0x0600));

    EXPECT_EQ(0, Path::grantEveryoneAccess(dir.c_str()));
    EXPECT_EQ(0x0755, permissionsOf(dir));
    EXPECT_EQ(0, Path::grantEveryoneAccess(file.c_str()));
    EXPECT_EQ(0x0644, permissionsOf(file));
    EXPECT_EQ(20014, Path::grantEveryoneAccess(scratch.file("missing").c_str()));
}

TEST_F(PathFilesTest, ExistsForFilesAndDirectories) {
    std::string file = scratch.file("f");
    // The file is empty, so existence must not be judged by size.
    ASSERT_TRUE(testsupport::writeWholeFile(file, ""));
    EXPECT_TRUE(Path::exists(file.c_str(), pool));
    EXPECT_TRUE(Path::exists(scratch.path().c_str(), pool));
    EXPECT_FALSE(Path::exists(scratch.file("g").c_str(), pool));
}

}  // namespace
