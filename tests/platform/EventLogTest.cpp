/*
 * Writes event records and source entries, reads them back and checks that damaged lines and bad
 * names are passed over or refused. Both tests share a fixture that points the state directory
 * into a scratch directory before the test body runs. gtest builds a new fixture for each test, so
 * neither test sees what the other wrote.
 */
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"
#include "support/base/ScratchDirectory.h"

namespace {

namespace events = platform::eventlog;

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { platform::service::setStateDirectory(directory_.file("state")); }
    void TearDown() override { platform::service::setStateDirectory(""); }
    testsupport::ScratchDirectory directory_{"qveventlog"};
};

TEST_F(EventLogTest, RecordsReadBackWithTheirStrings) {
    ASSERT_TRUE(events::report("Sample 7.2 x64", events::SUCCESS, 1, 1001, {"Sample 7.2 x64"}));
    ASSERT_TRUE(events::report("Sample 7.2 x64", events::INFORMATION, 1, 1015,
                               {"Sample 7.2 x64", "tab\there\nnew line \\ backslash"}));
    // Twelve strings go in and the read below expects exactly MAX_STRINGS of them: a surplus is
    // cut off, and the report still succeeds.
    std::vector<std::string> many(12, "s");
    ASSERT_TRUE(events::report("Other", events::WARNING, 1, 1015, many));
    EXPECT_FALSE(events::report("../escape", events::ERROR, 1, 1015, {"x"}));
    {
        // Appended past the writer: a line without fields, a source name with a slash, and a
        // string with an unknown escape. The next report lands after them, so reading has to go on
        // beyond a damaged line.
        std::ofstream damaged(directory_.file("state/eventlog"), std::ios::app);
        damaged << "not a record\n1\tbad/source\t0\t1\t1001\n1\tS\t0\t1\t1001\tbad\\escape\n";
    }
    ASSERT_TRUE(events::report("Last", events::ERROR, 1, 1015, {std::string(5000, 'x')}));

    std::vector<events::Record> records;
    ASSERT_TRUE(events::readAll(records));
    // Three accepted reports before the damage and one after it; the refused source and the three
    // damaged lines add nothing.
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(1001, records[0].eventId);
    EXPECT_EQ(events::SUCCESS, records[0].type);
    EXPECT_EQ(1, records[0].category);
    EXPECT_EQ(std::vector<std::string>{"Sample 7.2 x64"}, records[0].strings);
    EXPECT_EQ("tab\there\nnew line \\ backslash", records[1].strings.at(1));
    EXPECT_EQ(events::MAX_STRINGS, records[2].strings.size());
    EXPECT_EQ(events::MAX_STRING_LENGTH, records[3].strings.at(0).size());
    EXPECT_GT(records[3].time, 0);
}

TEST_F(EventLogTest, SourceEntriesAreWrittenReadAndRemoved) {
    events::SourceEntry entry;
    entry.messageFile = "/opt/qv/qvagentlauncher";
    entry.typesSupported = 7;
    entry.categoryMessageFile = entry.messageFile;
    entry.categoryCount = 1;
    ASSERT_TRUE(events::writeSourceEntry("Sample 7.2 x64 (blue)", entry));
    EXPECT_FALSE(events::writeSourceEntry("a/b", entry));
    events::SourceEntry read;
    ASSERT_TRUE(events::readSourceEntry("Sample 7.2 x64 (blue)", read));
    EXPECT_EQ(entry.messageFile, read.messageFile);
    EXPECT_EQ(7, read.typesSupported);
    EXPECT_EQ(1, read.categoryCount);
    EXPECT_TRUE(events::removeSourceEntry("Sample 7.2 x64 (blue)"));
    EXPECT_FALSE(events::readSourceEntry("Sample 7.2 x64 (blue)", read));
    EXPECT_FALSE(events::removeSourceEntry("Sample 7.2 x64 (blue)"));
    std::vector<events::Record> records;
    EXPECT_FALSE(events::readAll(records));  // nothing reported yet
}

}  // namespace
