/*
 * Pins the web server debug flags: a table that maps names to single bits, and two process-wide
 * values, the current flags and the saved ones. The configuration file changes both, while single
 * options and the collector's lists change the current flags only. Restoring, or applying a new
 * list, starts again from the saved value, so a setting that is no longer sent falls back to the
 * file's. Since both values outlive a test, the fixture resets them on either side of it.
 */
#include "technology/webserver/foundation/WebserverDebugFlags.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "agent/config/ConfigFile.h"
#include "support/base/LogCapture.h"

namespace {

using technology::ws::WebserverDebugFlags;

class WebserverDebugFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // Registration has to come before parsing, because the parser drops directives it does not
    // know and the flags would never reach the tree. The parser gets no log, so the log passed in
    // holds only messages of the flags themselves.
    void apply(const std::string& text, util::Log* log = nullptr) {
        WebserverDebugFlags::registerDirectives(file_);
        file_.parse("qvwsagent.ini", text.c_str(), static_cast<int32_t>(text.size()), nullptr);
        WebserverDebugFlags::apply(log, &file_.getRoot());
    }

    agent::config::ConfigFile file_;
};

TEST_F(WebserverDebugFlagsTest, TableRowsAreSingleDistinctBits) {
    std::set<uint64_t> masks;
    uint64_t all = 0;
    for (int32_t i = 0; i < WebserverDebugFlags::getTableSize(); ++i) {
        const auto& row = WebserverDebugFlags::getTable()[i];
        // Subtracting one from a power of two clears its only bit and sets those below, so the AND
        // is zero: 0x20 & 0x1F is 0. A mask of two bits would leave the higher one.
        EXPECT_EQ(0u, row.mask & (row.mask - 1)) << row.name;
        EXPECT_TRUE(masks.insert(row.mask).second) << row.name;
        EXPECT_FALSE(row.inverted) << row.name;
        EXPECT_TRUE(WebserverDebugFlags::isKnownFlag(row.name)) << row.name;
        all |= row.mask;
    }
    EXPECT_EQ(0u, all & 0x20000);  // the one bit no row uses
    // Bits 0 to 36 are 0x1FFFFFFFFF; without 0x20000 that leaves 0x1FFFFDFFFF. A new row changes
    // this sum and has to be entered here.
    EXPECT_EQ(0x1FFFFDFFFFull, all);
}

TEST_F(WebserverDebugFlagsTest, StartsWithDeregistrationAndCrashDumpSuppression) {
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
    EXPECT_TRUE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_CRASH_DUMP));
    // One common bit is enough: 0x1 is clear here, yet the test against 0x901 succeeds.
    EXPECT_TRUE(technology::ws::isDebugFlagSet(0x900 | 0x1));
    EXPECT_FALSE(technology::ws::isDebugFlagSet(WebserverDebugFlags::DEBUG_REPORT_PROTOCOL));
    EXPECT_FALSE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION));
}

// A name needs the debug prefix and a row in the table, may carry one native suffix, and is
// compared without regard to case. A second suffix, a bare prefix, an empty name and null are
// simply unknown.
TEST_F(WebserverDebugFlagsTest, KnownFlagNames) {
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"debuginjection", true},
        {"DEBUGINJECTIONNative", true},
        {"debugInjectionNATIVE", true},
        {"injection", false},
        {"debuginjectionnativenative", false},
        {"debug", false},
        {"debugnosuchflag", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.known, WebserverDebugFlags::isKnownFlag(c.name)) << (c.name != nullptr ? c.name : "(null)");
    }
}

TEST_F(WebserverDebugFlagsTest, SetFromOptionChangesOnlyTheCurrentFlags) {
    WebserverDebugFlags::setFromOption("DEBUGINJECTIONNATIVE", "TRUE");
    EXPECT_EQ(0x901u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::setFromOption("debugsuppresscrashdump", "yes");  // anything but true clears
    EXPECT_EQ(0x101u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::setFromOption("debugnosuchflag", "true");
    WebserverDebugFlags::setFromOption("debugtraffic", nullptr);
    EXPECT_EQ(0x101u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
    // Options left the saved value alone, so restoring drops the injection bit and brings back the
    // crash dump bit in one step.
    WebserverDebugFlags::restore();
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
}

TEST_F(WebserverDebugFlagsTest, ApplySetsClearsAndSaves) {
    testsupport::LogCapture log;
    apply("debugsuppresscrashdump=false\ndebugiisexperimental9=true\ndebugmodule=maybe\n", log.get());
    // From 0x900 the first directive clears 0x800, the second sets 0x100000000, and the third,
    // unreadable, leaves its bit clear, which gives 0x100000100. The new bit lies above 32 bits,
    // so a narrower type anywhere on the way would lose it.
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getSavedFlags());
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugsuppresscrashdump' to false"));
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugiisexperimental9' to true"));
    // An unreadable value keeps the bit's state.
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugmodule' to false"));
    EXPECT_EQ(3, log.countLines("setting webserver debug flag"));

    WebserverDebugFlags::set(0x1, true);
    WebserverDebugFlags::restore();
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::reset();
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
}

TEST_F(WebserverDebugFlagsTest, ApplyWithoutARootChangesNothing) {
    WebserverDebugFlags::set(0x2, true);
    WebserverDebugFlags::apply(nullptr, nullptr);
    EXPECT_EQ(0x902u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
}

util::ArrayList<util::String> listOf(std::initializer_list<const char*> entries) {
    util::ArrayList<util::String> list;
    for (const char* e : entries) list.add(e);
    return list;
}

struct SnapshotCase {
    const char* name;
    std::vector<const char*> entries;
    uint64_t flags;
    std::vector<std::string> lines;  // lines the log must hold, each once
};

// Inherits the reset around a test, so a case always starts from 0x900 and its expected flags can
// be written as absolute values.
class ApplyDebugFlagsTest : public WebserverDebugFlagsTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(ApplyDebugFlagsTest, AppliesTheCollectorsListOverTheSavedFlags) {
    const SnapshotCase& c = GetParam();
    testsupport::LogCapture log;
    util::ArrayList<util::String> list;
    for (const char* e : c.entries) list.add(e);
    WebserverDebugFlags::applyDebugFlags(list, log.get());
    EXPECT_EQ(c.flags, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
    for (const std::string& line : c.lines) EXPECT_EQ(1, log.countLines(line)) << line << "\n" << log.text();
    // A case without lines demands silence: neither a change nor a complaint about an entry may be
    // logged.
    if (c.lines.empty()) {
        EXPECT_EQ(0, log.countLines("debug flag"));
    }
}

// Only keys with the native suffix count here, and entries apply in order, so a later one
// overrides an earlier. ValueInAnyCase adds 0x1000 to 0x900 and removes 0x800, giving 0x1100.
// CapitalKeyClearsAgain sets 0x20 and clears it within one list; the result equals the start, so
// nothing is logged. Bad entries are skipped and the flags stay at 0x900.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, ApplyDebugFlagsTest,
    ::testing::Values(
        SnapshotCase{"NativeKeySets", {"debugmoduleNative=true"}, 0x920, {"Enabling debug flag 'debugmodule'"}},
        SnapshotCase{"CapitalKeyClearsAgain", {"debugmoduleNative=true", "DEBUGMODULENATIVE=false"}, 0x900, {}},
        SnapshotCase{"ValueInAnyCase", {"debugTrafficNative=TRUE", "debugsuppresscrashdumpnative=False"}, 0x1100,
                     {"Enabling debug flag 'debugtraffic'", "Disabling debug flag 'debugsuppresscrashdump'"}},
        SnapshotCase{"BareNameIgnoredSilently", {"debugmodule=true"}, 0x900, {}},
        SnapshotCase{"UnknownNativeKey", {"debugfooNative=true"}, 0x900,
                     {"Unknown debug flag received: debugfooNative=true"}},
        SnapshotCase{"Unparsable", {"=true", "debugmoduleNative=", "debugmoduleNative"}, 0x900,
                     {"Unparsable debug flag received: =true", "Unparsable debug flag received: debugmoduleNative="}},
        SnapshotCase{"ValueNoBoolean", {"debugmoduleNative=yes"}, 0x900,
                     {"Unparsable debug flag value received: debugmoduleNative=yes"}},
        SnapshotCase{"HighestRow", {"debugdisablejsagentcorsdownloadNative=true"}, 0x1000000900ull,
                     {"Enabling debug flag 'debugdisablejsagentcorsdownload'"}}),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) { return std::string(info.param.name); });

TEST_F(WebserverDebugFlagsTest, FlagDroppedByTheNextSnapshotReturnsToTheFileValue) {
    testsupport::LogCapture log;
    // The file makes the saved value 0x902. The first list adds 0x20 and removes 0x2, giving
    // 0x920; the empty list has nothing to add, so 0x902 returns. The two lists together log four
    // changes, one in each direction for both flags.
    apply("debugrequests=true\n");
    WebserverDebugFlags::applyDebugFlags(listOf({"debugmoduleNative=true", "debugrequestsNative=false"}), log.get());
    EXPECT_EQ(0x920u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::applyDebugFlags(listOf({}), log.get());
    EXPECT_EQ(0x902u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(1, log.countLines("Disabling debug flag 'debugmodule'"));
    EXPECT_EQ(1, log.countLines("Enabling debug flag 'debugrequests'"));
    EXPECT_EQ(1, log.countLines("Disabling debug flag 'debugrequests'"));
}

TEST_F(WebserverDebugFlagsTest, ChangesWithoutARowAreNotLogged) {
    testsupport::LogCapture log;
    WebserverDebugFlags::set(0x20000 | 0x1, true);
    // The second argument is the earlier value, 0x908, compared with the current 0x20901. They
    // differ in 0x1, 0x8 and 0x20000; the last has no name to log, so two lines remain.
    WebserverDebugFlags::logDebugFlagChanges(log.get(), 0x900 | 0x8);
    EXPECT_EQ(1, log.countLines("Enabling debug flag 'debuginjection'"));
    EXPECT_EQ(1, log.countLines("Disabling debug flag 'debugskippedevents'"));
    EXPECT_EQ(2, log.countLines("debug flag '"));
}

}  // namespace
