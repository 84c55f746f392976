/*
 * Checks how version texts are parsed, compared, recognised and written back. Parsing is lenient
 * and yields 0 for what it cannot read, whereas isVersionString is the strict test of whether a
 * text is a version at all. The last test ties the pieces together by parsing the text form of the
 * default version and comparing it with the original.
 */
#include "util/Version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, ParsesFourParts) {
    struct Case {
        const char* name;
        const char* text;
        int32_t major, minor, revision, build;
    };
    const Case cases[] = {
        {"two parts", "7.2", 7, 2, 0, 0},
        {"four parts", "7.2.0.1697", 7, 2, 0, 1697},
        {"stops at garbage", "1.x.3.4", 1, 0, 0, 0},
        {"trailing text", "6.5.4.3-beta", 6, 5, 4, 3},
        {"negative part", "-1.2", -1, 2, 0, 0},
        {"empty", "", 0, 0, 0, 0},
        {"no number", "abc", 0, 0, 0, 0},
        {"null", nullptr, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::Version v(c.text);
        EXPECT_EQ(c.major, v.getMajor());
        EXPECT_EQ(c.minor, v.getMinor());
        EXPECT_EQ(c.revision, v.getRevision());
        EXPECT_EQ(c.build, v.getBuild());
    }
}

TEST(VersionTest, ComparesPartByPartNumerically) {
    struct Case {
        const char* name;
        const char* left;
        const char* right;
        int expected;
    };
    // As plain text "7.10" would sort before "7.2"; the first row requires the parts to be
    // compared as numbers.
    const Case cases[] = {
        {"minor 2 below minor 10", "7.2.0.1697", "7.10.0.0", -1},
        {"equal", "7.2.0.1697", "7.2.0.1697", 0},
        {"missing parts are 0", "7.2", "7.2.0.0", 0},
        {"build decides", "7.2.0.1698", "7.2.0.1697", 1},
        {"revision before build", "7.2.1.0", "7.2.0.9999", 1},
        {"major before all", "6.99.99.99", "7.0.0.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, util::Version(c.left).compareTo(util::Version(c.right)));
        // Swapping the sides must flip the sign, and the results must be exactly -1, 0 or 1.
        EXPECT_EQ(-c.expected, util::Version(c.right).compareTo(util::Version(c.left)));
    }
}

TEST(VersionTest, RecognisesVersionStrings) {
    struct Case {
        const char* name;
        const char* text;
        // The fewest parts the text must have; null is refused even when 0 are asked for.
        int minimum;
        bool expected;
    };
    const Case cases[] = {
        {"two parts, four asked", "7.2", 4, false},
        {"two parts, two asked", "7.2", 2, true},
        {"four parts", "7.2.0.1697", 4, true},
        {"directory name", "downloads", 1, false},
        {"empty", "", 1, false},
        {"null", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, util::Version::isVersionString(c.text, c.minimum));
    }
}

TEST(VersionTest, TextFormAndBuildVersion) {
    EXPECT_STREQ("7.2.0.1697", util::Version::fromParts(7, 2, 0, 1697).toString().c_str());
    EXPECT_STREQ("0.0.0.0", util::Version("").toString().c_str());
    util::Version own;
    // Only major and minor are pinned, so revision and build can change without touching this
    // test.
    EXPECT_EQ(7, own.getMajor());
    EXPECT_EQ(2, own.getMinor());
    EXPECT_EQ(0, util::Version(own.toString().c_str()).compareTo(own));
}

}  // namespace
