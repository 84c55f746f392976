/*
 * Exercises the webserver debug flags, a process-wide set of bits held twice: the current flags
 * that getFlags returns, and a saved copy that restore brings back. The tests change bits by mask
 * with set, by name with setFromOption, and with apply from directives parsed out of an ini text;
 * of these, apply is the one that also moves the saved copy. Expected values build on 0x900, which
 * reset puts into both copies.
 */
#include "technology/webserver/WebserverDebugFlags.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/config/ConfigFile.h"
#include "support/LogCapture.h"

namespace {

using technology::ws::WebserverDebugFlags;

class WebserverDebugFlagsTest : public ::testing::Test {
protected:
    // The flags outlive the fixture object, so they are reset before a test and again after it for
    // whatever runs next in the process.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    void apply(const std::string& text, util::Log* log = nullptr) {
        // apply reads the tree that parse has filled, so the three calls keep this order. gtest
        // builds a new fixture, and so a new file_, for each test.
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
        // Subtracting 1 and masking drops the lowest set bit: 0x800 & 0x7FF is 0, while 0x900 &
        // 0x8FF would leave 0x800.
        EXPECT_EQ(0u, row.mask & (row.mask - 1)) << row.name;
        EXPECT_TRUE(masks.insert(row.mask).second) << row.name;
        EXPECT_FALSE(row.inverted) << row.name;
        EXPECT_TRUE(WebserverDebugFlags::isKnownFlag(row.name)) << row.name;
        all |= row.mask;
    }
    EXPECT_EQ(0u, all & 0x20000);  // the one bit no row uses
    EXPECT_EQ(0x1FFFFDFFFFull, all);
}

TEST_F(WebserverDebugFlagsTest, StartsWithDeregistrationAndCrashDumpSuppression) {
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
    EXPECT_TRUE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_CRASH_DUMP));
    EXPECT_FALSE(WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION));
}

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
    // Case is ignored, but the whole name must match: neither the bare prefix nor a doubled suffix
    // counts.
    for (const Case& c : cases) {
        EXPECT_EQ(c.known, WebserverDebugFlags::isKnownFlag(c.name)) << (c.name != nullptr ? c.name : "(null)");
    }
}

TEST_F(WebserverDebugFlagsTest, SetFromOptionChangesOnlyTheCurrentFlags) {
    WebserverDebugFlags::setFromOption("DEBUGINJECTIONNATIVE", "TRUE");
    // 0x900 gains bit 0x1, then loses 0x800 for 0x101.
    EXPECT_EQ(0x901u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::setFromOption("debugsuppresscrashdump", "yes");  // anything but true clears
    EXPECT_EQ(0x101u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::setFromOption("debugnosuchflag", "true");
    WebserverDebugFlags::setFromOption("debugtraffic", nullptr);
    EXPECT_EQ(0x101u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
    WebserverDebugFlags::restore();
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
}

TEST_F(WebserverDebugFlagsTest, ApplySetsClearsAndSaves) {
    testsupport::LogCapture log;
    apply("debugsuppresscrashdump=false\ndebugiisexperimental9=true\ndebugmodule=maybe\n", log.get());
    // 0x900 loses 0x800 and gains 0x100000000.
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getSavedFlags());
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugsuppresscrashdump' to false"));
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugiisexperimental9' to true"));
    // An unreadable value keeps the bit's state.
    EXPECT_TRUE(log.hasLineEndingWith("setting webserver debug flag 'debugmodule' to false"));
    // Directives absent from the text log nothing.
    EXPECT_EQ(3, log.countLines("setting webserver debug flag"));

    // restore goes back to what apply saved, not to the defaults; only reset returns to 0x900.
    WebserverDebugFlags::set(0x1, true);
    WebserverDebugFlags::restore();
    EXPECT_EQ(0x100000100u, WebserverDebugFlags::getFlags());
    WebserverDebugFlags::reset();
    EXPECT_EQ(0x900u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
}

TEST_F(WebserverDebugFlagsTest, ApplyWithoutARootChangesNothing) {
    WebserverDebugFlags::set(0x2, true);
    // Had this call saved, the saved copy would now be 0x902 too.
    WebserverDebugFlags::apply(nullptr, nullptr);
    EXPECT_EQ(0x902u, WebserverDebugFlags::getFlags());
    EXPECT_EQ(0x900u, WebserverDebugFlags::getSavedFlags());
}

}  // namespace
