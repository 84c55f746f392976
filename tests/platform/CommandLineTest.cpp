/*
 * Checks that zero-separated process arguments are joined with single spaces, first from prepared
 * bytes and then for the running test itself.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(CommandLineTest, ParsesZeroSeparatedArguments) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::string expected;
    };
    // The lengths are given because a string built from the literal alone would end at the first
    // zero: 5 + 5 + 6 bytes make the 16 of the first row.
    const Case cases[] = {
        {"Terminated", std::string("java\0-jar\0a.jar\0", 16), true, "java -jar a.jar"},
        {"LastUnterminated", std::string("a\0b", 3), true, "a b"},
        {"EmptyArgumentKept", std::string("a\0\0b\0", 5), true, "a  b"},
        {"SingleArgument", std::string("prog\0", 5), true, "prog"},
        {"Empty", std::string(), false, "untouched"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.bytes);
        // A preset value shows that a failed parse leaves the result alone.
        std::string result = "untouched";
        EXPECT_EQ(c.ok, platform::parseCommandLine(in, result)) << c.name;
        EXPECT_EQ(c.expected, result) << c.name;
    }
}

TEST(CommandLineTest, ReadsTheRunningProcess) {
    std::string line;
    ASSERT_TRUE(platform::CommandLineSource::system().read(line));
    // Relies on the test program's name appearing in its own command line.
    EXPECT_NE(std::string::npos, line.find("CommandLineTest"));
    platform::CommandLineSource missing("/nonexistent-root");
    std::string untouched = "x";
    EXPECT_FALSE(missing.read(untouched));
    EXPECT_EQ("x", untouched);
}

}  // namespace
