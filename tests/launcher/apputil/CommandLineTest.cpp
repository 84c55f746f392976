/*
 * Table-driven checks of option parsing, lookup, usage text and memory sizes. Each parser case
 * starts with a fresh CommandLine that gets the same declarations, then the strict flag, then the
 * arguments, and is read back as a list of strings showing section, key, value and order. The
 * error text is compared for accepted input as well, because an overwritten option leaves a
 * message although the parse succeeds.
 */
#include "launcher/apputil/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ScratchDirectory.h"

namespace {

using apputil::CommandLine;
using apputil::ConfValue;
using apputil::Parameter;

// The nullptr closes a variable list of value texts; the list may be empty, as it is for the debug
// flags.
void declare(CommandLine& line) {
    line.addParameter(new Parameter("instance", "Instance name", " <name>", nullptr));
    line.addParameter(new Parameter("server", "Collector address", " <host:port>", nullptr));
    line.addParameter(new Parameter("loglevel", "Log level", " <level>", nullptr));
    // The trailing star declares a prefix, so strict mode accepts both -debugflags and
    // -debugBootstrap through this one entry.
    line.addParameter(new Parameter("debug*", "Debug flags", nullptr));
    // The parser takes one dash off an argument, so --add-opens is looked up as -add-opens and the
    // declared name must keep its own dash.
    line.addParameter(new Parameter("-add-opens", "Module opening", nullptr));
    // The empty description is what makes isUndocumented("v") true further down.
    line.addParameter(new Parameter("v", "", nullptr));
}

// The program path fills index 0, which the parser skips: no expected list contains it. The vector
// is taken by value so that the insertion leaves the case table alone.
bool parse(CommandLine& line, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "/opt/qv/qvlauncher");
    return line.parse(static_cast<int>(arguments.size()), arguments.data());
}

// next takes no argument, so the position of the walk is kept in the command line and two walks
// over one object cannot be nested.
std::vector<std::string> values(CommandLine& line) {
    std::vector<std::string> result;
    for (ConfValue* e = line.first(); e != nullptr; e = line.next()) {
        result.push_back(std::to_string(e->getSection()) + ":" + e->toString().c_str());
    }
    return result;
}

struct ParseCase {
    const char* name;
    std::vector<const char*> arguments;
    bool strict;
    bool accepted;
    std::vector<std::string> expected;
    const char* error;
};

TEST(CommandLineTest, ParsesDeclaredRepeatedAndUndeclaredOptions) {
    // Declared options land in section 1 without their dash. Undeclared ones, orphans and whatever
    // follows -vmargs land in section 5, where the dash stays and a colon separates the value:
    // "-Dx=y" becomes "5:-Dx: y". An orphan gets "-" as its key.
    const ParseCase cases[] = {
        {"separate_value", {"-instance", "abc"}, false, true, {"1:instance=abc"}, ""},
        {"joined_value", {"-instance=abc"}, false, true, {"1:instance=abc"}, ""},
        {"trimmed_argument", {"  -instance=abc "}, false, true, {"1:instance=abc"}, ""},
        {"last_without_value", {"-instance"}, false, true, {"1:instance"}, ""},
        {"vmargs", {"-instance=a", "-vmargs", "-Xmx512m", "-Dx=y"}, false, true,
         {"1:instance=a", "5:-Xmx512m", "5:-Dx: y"}, ""},
        {"repeatable_server", {"-server", "a:1", "-server=b:2"}, true, true, {"1:server=a:1", "1:server=b:2"}, ""},
        {"repeatable_add_opens", {"--add-opens", "a", "--add-opens", "b"}, true, true,
         {"1:-add-opens=a", "1:-add-opens=b"}, ""},
        {"overwrite", {"-instance", "a", "-instance", "b"}, false, true, {"1:instance=b"},
         "Command line parameter -instance specified twice, new value 'b' overwrites 'a'"},
        {"strict_twice", {"-instance", "a", "-instance", "b"}, true, false, {"1:instance=a"},
         "Command line parameter specified twice: -instance"},
        {"undeclared", {"-foo=1"}, false, true, {"5:-foo: 1"}, ""},
        {"strict_undeclared", {"-foo=1"}, true, false, {}, "Invalid command line parameter detected: -foo"},
        {"strict_orphan", {"lonely"}, true, false, {}, "Orphan value without option key found: \"lonely\""},
        {"orphans_kept", {"one", "two"}, false, true, {"5:-: one", "5:-: two"}, ""},
        {"debug_star", {"-debugflags=3", "-debugBootstrap"}, true, true, {"1:debugflags=3", "1:debugBootstrap"}, ""},
        {"colon_key", {"-loglevel:x=1"}, true, true, {"1:loglevel:x=1"}, ""},
        {"strict_stops_at_first_refusal", {"-instance=a", "-foo", "-loglevel=3"}, true, false, {"1:instance=a"},
         "Invalid command line parameter detected: -foo"},
    };
    for (const ParseCase& c : cases) {
        CommandLine line;
        declare(line);
        line.setStrict(c.strict);
        EXPECT_EQ(c.accepted, parse(line, c.arguments)) << c.name;
        // Entries are compared after a refusal too: what was parsed before the bad argument stays,
        // so "-instance=a" survives "-foo" while "-loglevel=3" is not reached.
        EXPECT_EQ(c.expected, values(line)) << c.name;
        EXPECT_STREQ(c.error, line.getErrorText().c_str()) << c.name;
    }
}

TEST(CommandLineTest, LookupAndDeclarations) {
    CommandLine line;
    declare(line);
    ASSERT_TRUE(parse(line, {"-instance=blue"}));
    EXPECT_TRUE(line.has("instance"));
    EXPECT_STREQ("blue", line.get("instance").getValue().c_str());
    EXPECT_FALSE(line.has("server"));
    // get on an absent option still returns an entry, with an empty value, so callers need has to
    // tell absent from empty.
    EXPECT_TRUE(line.get("server").getValue().isEmpty());
    EXPECT_NE(nullptr, line.findParameter("debug*"));
    // findParameter compares the declared name literally and does not apply the star; matches does
    // that.
    EXPECT_EQ(nullptr, line.findParameter("debugflags"));
    EXPECT_TRUE(line.isUndocumented("v"));
    EXPECT_FALSE(line.isUndocumented("instance"));
    EXPECT_FALSE(line.isUndocumented("nothing"));
    EXPECT_TRUE(CommandLine::isRepeatableKey("server"));
    EXPECT_FALSE(CommandLine::isRepeatableKey("instance"));
    EXPECT_FALSE(CommandLine::matches("debug", "debugx*"));
    EXPECT_TRUE(CommandLine::matches("debugx", "debug*"));
    EXPECT_FALSE(CommandLine::matches("abc", "*"));  // a leading * is no wildcard
}

TEST(CommandLineTest, UsageMatchesTheFixture) {
    CommandLine line;
    line.addParameter(new Parameter("name", "Name of the agent", " <name>", nullptr));
    line.addParameter(new Parameter("service", "Service action:\ninstall or remove the service",
                                    " [install", "uninstall", "start", "stop]", nullptr));
    line.addParameter(new Parameter("exactly18chars", "Fills the column", nullptr));
    line.addParameter(new Parameter("q", "Quiet", nullptr));
    auto* hidden = new Parameter("debugflags", "Debug flags", " <flags>", nullptr);
    hidden->setHidden(true);
    line.addParameter(hidden);
    std::string fixture = testsupport::readWholeFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/launcher/usage.txt");
    ASSERT_FALSE(fixture.empty());
    std::string all = line.usage(true).c_str();
    EXPECT_EQ(fixture, all);
    std::string visible = line.usage(false).c_str();
    // The hidden part has to come last, since the visible text must equal everything in the
    // fixture before that heading.
    EXPECT_EQ(fixture.substr(0, fixture.find("\nHidden options:\n")), visible);
}

// Units are powers of 1024 in either case, so "512m" is 512 * 1024 * 1024 = 536870912. Reading
// ends after the unit ("1g2" is 1g), an unknown unit counts as bytes, and overflow stops at
// INT64_MAX.
TEST(CommandLineTest, MemorySizes) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {nullptr, 0},          {"", 0},
        {"512m", 536870912},   {"2G", 2147483648LL},
        {"64k", 65536},        {"64K", 65536},
        {"12x", 12},           {"100", 100},
        {"m", 0},              {"1g2", 1073741824},
        {"99999999999999999999g", INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, apputil::parseMemorySize(c.text)) << (c.text != nullptr ? c.text : "null");
    }
}

}  // namespace
