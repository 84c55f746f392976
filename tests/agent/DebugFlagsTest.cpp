/*
 * Checks the agent's debug switches, which are reached by name, through findFlag() and
 * setOption(), or directly as fields. setDebugOption() is the entry point above setOption(): it
 * takes names by prefix, records the accepted ones as properties and reports whether it took the
 * name. The tests build fresh flags per case, because a set flag would otherwise carry over into
 * the next one.
 */
#include "agent/DebugFlags.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/base/LogCapture.h"

namespace {

using agent::DebugFlag;
using agent::DebugFlags;

// Walks the name table by index, so a name added to it is covered by the tests below without a
// change here.
std::vector<std::string> allNames() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < DebugFlags::getNameCount(); ++i) names.emplace_back(DebugFlags::getName(i));
    return names;
}

TEST(DebugFlagsTest, FreshFlagsHaveTheirDefaults) {
    DebugFlags flags(nullptr);
    for (const std::string& name : allNames()) {
        const DebugFlag* flag = flags.findFlag(name.c_str());
        ASSERT_NE(nullptr, flag) << name;
        // Just one name is on by default; the comparison expects true for it and false for the
        // others.
        EXPECT_EQ(name == "debugAllowJava8Native", flag->get()) << name;
    }
    EXPECT_TRUE(flags.debugAllowJava8Native);
    EXPECT_FALSE(flags.debugJCICSNative);
    EXPECT_FALSE(flags.debugLoadedClassesNative);
    EXPECT_FALSE(flags.debugClassLoaderTaggingNative);
}

// Each name sets exactly its own field (shared with its aliases) and nothing else.
TEST(DebugFlagsTest, EveryNameSetsOnlyItsOwnFlag) {
    std::set<const void*> fields;
    for (const std::string& name : allNames()) {
        // Fresh flags for each name, so that a flag set in an earlier round cannot hide a wrong
        // target.
        DebugFlags flags(nullptr);
        ASSERT_TRUE(flags.setOption(name.c_str(), "true", false)) << name;
        const DebugFlag* target = flags.findFlag(name.c_str());
        // The set holds field addresses, so names that share a field count once.
        fields.insert(target);
        for (const std::string& other : allNames()) {
            const DebugFlag* flag = flags.findFlag(other.c_str());
            // Comparing addresses lets an alias of the set name read true as well. The flag that
            // is on by default stays true whichever name was set.
            const bool expected = flag == target || other == "debugAllowJava8Native";
            EXPECT_EQ(expected, flag->get()) << "set " << name << ", read " << other;
        }
    }
    EXPECT_EQ(64u, fields.size()) << "distinct flag fields reachable by name";
}

TEST(DebugFlagsTest, AliasesShareTheFlag) {
    struct Alias {
        const char* alias;
        const char* name;
    };
    const Alias aliases[] = {
        {"debugDisableHostMetrics", "debugDisableHostMetricsNative"},
        {"debugDisableProcessMetrics", "debugDisableProcessMetricsNative"},
        {"debugIncreasedTimeoutsNative", "debugIncreasedEventSenderTimeoutsNative"},
    };
    for (const Alias& a : aliases) {
        DebugFlags flags(nullptr);
        ASSERT_NE(nullptr, flags.findFlag(a.alias)) << a.alias;
        // Equal pointers prove one shared field, not two fields that happen to hold the same
        // value.
        EXPECT_EQ(flags.findFlag(a.name), flags.findFlag(a.alias)) << a.alias;
        flags.setOption(a.alias, "true", false);
        EXPECT_TRUE(flags.findFlag(a.name)->get()) << a.alias;
    }
    DebugFlags flags(nullptr);
    // Reads the result through the field itself, which ties the alias to that member and not just
    // to another name.
    flags.setOption("debugIncreasedTimeoutsNative", "TRUE", false);
    EXPECT_TRUE(flags.debugIncreasedEventSenderTimeoutsNative);
}

TEST(DebugFlagsTest, OnlyTrueInAnyCaseSetsTheFlag) {
    struct ValueCase {
        const char* value;
        bool expected;
    };
    const ValueCase cases[] = {{"true", true},   {"TRUE", true},   {"True", true},  {"yes", false},
                               {"1", false},     {"false", false}, {"", false},     {" true", false},
                               {"truex", false}, {"tru", false}};
    for (const ValueCase& c : cases) {
        DebugFlags flags(nullptr);
        // Starting from the opposite value forces setOption() to write. For "yes" the flag starts
        // true and must end false; a call that merely ignored the value would fail here.
        flags.debugEventSenderNative.set(!c.expected);
        // The return value tells whether the name is known, not whether the value was "true", so
        // it holds for "yes" and "" too.
        ASSERT_TRUE(flags.setOption("debugEventSenderNative", c.value, false)) << c.value;
        EXPECT_EQ(c.expected, flags.debugEventSenderNative.get()) << "'" << c.value << "'";
    }
}

TEST(DebugFlagsTest, UnknownNamesAreLoggedRefusedAndStillTaken) {
    // Wrong case, a missing flag, a trailing blank and the bare prefix: a lookup that trimmed or
    // folded names would accept some of these.
    const char* const unknown[] = {"debugeventsendernative", "debugNoSuchFlagNative",
                                   "debugEventSenderNative ", "debug"};
    for (const char* name : unknown) {
        // Declared before the flags that log into it, so it is destroyed after them; a new one per
        // name keeps earlier lines out.
        testsupport::LogCapture log;
        DebugFlags flags(log.get());
        EXPECT_EQ(nullptr, flags.findFlag(name)) << name;
        EXPECT_FALSE(flags.setOption(name, "true", false)) << name;
        EXPECT_TRUE(log.hasLineEndingWith(std::string("[AgentOptions] Invalid debug flag: ") + name)) << name;
        // Through the set's entry point the name counts as taken but is not recorded.
        EXPECT_TRUE(flags.setDebugOption(name, "true")) << name;
        EXPECT_FALSE(flags.getProperties().containsKey(name)) << name;
        EXPECT_FALSE(flags.debugEventSenderNative);
    }
}

TEST(DebugFlagsTest, TakesOnlyNamesWithItsPrefix) {
    testsupport::LogCapture log;
    DebugFlags flags(log.get());
    // Names that do not begin with a lower-case "debug", and a null name, are refused without a
    // log line or a recorded property.
    EXPECT_FALSE(flags.setDebugOption("optionDebugEventSenderNative", "true"));
    EXPECT_FALSE(flags.setDebugOption("DebugEventSenderNative", "true"));
    EXPECT_FALSE(flags.setDebugOption(nullptr, "true"));
    EXPECT_EQ(0u, flags.getProperties().size());
    EXPECT_EQ("", log.text());

    EXPECT_TRUE(flags.setDebugOption("debugEventSenderNative", "TRUE"));
    EXPECT_TRUE(flags.debugEventSenderNative);
    EXPECT_STREQ("TRUE", flags.getProperties().getStringCopy("debugEventSenderNative", "").c_str());
    EXPECT_TRUE(log.hasLineEndingWith("[AgentOptions] agent debug option: debugEventSenderNative=TRUE"));
    // Setting the same name again replaces the recorded text, kept as it was given, and a value
    // other than "true" clears the flag.
    flags.setDebugOption("debugEventSenderNative", "yes");
    EXPECT_FALSE(flags.debugEventSenderNative);
    EXPECT_STREQ("yes", flags.getProperties().getStringCopy("debugEventSenderNative", "").c_str());
}

}  // namespace
