// The connection registry and its pool ids, the "USE " rule, statement cutting, the bind budget
// and its marker, and the pool registration once per record and request.
#include "technology/webserver/php/db/DatabaseCommon.h"

#include <gtest/gtest.h>

#include <string>

#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/php/db/DatabaseCallHarness.h"
#include "technology/webserver/php/db/DatabaseThreadSetup.h"

namespace {

using namespace technology::php;
using dbtest::decodePool;
using dbtest::decodeSql;

// The connection text and the pool id keep their defaults.
ConnectionRecord recordOf(const char* host, const char* database, const char* vendor, const char* user) {
    ConnectionRecord record;
    record.host = host;
    record.database = database;
    record.vendor = vendor;
    record.user = user;
    return record;
}

// The rule takes "USE " in all capitals or all small letters and drops at most four spaces: six
// spaces before "ab" leave two of them in the name. A semicolon stays part of the name, and a
// database that is already known is not replaced.
TEST(DatabaseCommonTest, UseRuleTable) {
    struct Case {
        std::string statement;
        const char* before;
        const char* database;
    } cases[] = {
        {"USE shop", "", "shop"},
        {"use shop", "", "shop"},
        {"USE  shop;", "", "shop;"},
        {std::string("USE") + std::string(6, ' ') + "ab", "", "  ab"},
        {"Use shop", "", ""},
        {"USEshop", "", ""},
        {"USE", "", ""},
        {"USE other", "shop", "shop"},
        {"SELECT 1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        ConnectionRecord record;
        record.database = c.before;
        applyUseRule(record, c.statement.data(), c.statement.size());
        EXPECT_STREQ(record.database.c_str(), c.database);
    }
}

TEST(DatabaseCommonTest, PoolIdsFollowTheKeyPerThread) {
    ConnectionRegistry registry;
    const int32_t first = registry.poolIdFor(recordOf("h", "d", "MySQL", "u"));
    EXPECT_GT(first, 0);
    ConnectionRecord sameKey = recordOf("h", "d", "MySQL", "u");
    // The connection text is not part of the key, whereas a different user or vendor below gives a
    // different id.
    sameKey.connectionText = "another text";
    EXPECT_EQ(registry.poolIdFor(sameKey), first);
    EXPECT_NE(registry.poolIdFor(recordOf("h", "d", "MySQL", "v")), first);
    EXPECT_NE(registry.poolIdFor(recordOf("h", "d", "PostgreSQL", "u")), first);

    // Another thread's registry gives the same key an id of its own.
    ConnectionRegistry other;
    EXPECT_NE(other.poolIdFor(recordOf("h", "d", "MySQL", "u")), first);

    // The survivors of request end are the pool ids, not the connections.
    registry.open(7, true);
    // Handles last for one request, but the ids have to stay the same for the next request on this
    // thread, so only the connections are cleared.
    registry.endRequest();
    EXPECT_EQ(registry.connectionCount(), 0u);
    EXPECT_EQ(registry.last(), nullptr);
    EXPECT_EQ(registry.poolIdFor(recordOf("h", "d", "MySQL", "u")), first);
}

TEST(DatabaseCommonTest, MoreThanAThousandKeysEmptyTheMapFirst) {
    ConnectionRegistry registry;
    const int32_t kept = registry.poolIdFor(recordOf("h", "d", "v", "user0"));
    // With user0 this makes 1001 keys. The size is compared before an insertion, so the map may
    // exceed a thousand by one.
    for (int i = 1; i <= 1000; ++i) registry.poolIdFor(recordOf("h", "d", "v", ("user" + std::to_string(i)).c_str()));
    EXPECT_EQ(registry.poolKeyCount(), 1001u);
    // A known key is found without an insertion, so even the overfull map is not emptied.
    EXPECT_EQ(registry.poolIdFor(recordOf("h", "d", "v", "user0")), kept);
    // A new key finds more than a thousand entries, empties the map and is then its only key.
    // user0 is gone by now and gets a new id below.
    registry.poolIdFor(recordOf("h", "d", "v", "new"));
    EXPECT_EQ(registry.poolKeyCount(), 1u);
    EXPECT_NE(registry.poolIdFor(recordOf("h", "d", "v", "user0")), kept);
}

TEST(DatabaseCommonTest, RecordsUnderOneHandleAreToldApart) {
    DatabaseThread thread;
    thread.registry.open(5, true);
    StatementRecord statement;
    // The statement remembers which record it was prepared on and not just the handle 5; otherwise
    // it would pass to whatever connection is opened under that handle next.
    setStatementConnection(statement, 5, thread.registry.find(5));
    EXPECT_NE(statementConnection(thread, statement), nullptr);
    // A reconnect under the same handle leaves the statement without its connection.
    thread.registry.open(5, false);
    EXPECT_EQ(statementConnection(thread, statement), nullptr);
    // Removing the last connection forgets it.
    thread.registry.remove(5);
    EXPECT_EQ(thread.registry.last(), nullptr);
    EXPECT_FALSE(thread.registry.hasLast());
}

TEST(DatabaseCommonTest, BindBudgetMarkerAsNameOrAsValue) {
    testsupport::LogCapture log;
    {
        agent::SQLNodeAttachment sql;
        BindBudget budget(sql, log.get(), "names truncated");
        // The name "a" and this value use 4001 bytes. The name of 100 bytes would make 4101, more
        // than the 4096 allowed, so the marker takes its place.
        const std::string value(4000, 'v');
        EXPECT_TRUE(budget.addName("a", 1));
        EXPECT_TRUE(budget.addValue(value.data(), value.size()));
        const std::string name(100, 'n');
        EXPECT_FALSE(budget.addName(name.data(), name.size()));
        // The marker went in as a name, so an empty value is stored to keep names and values
        // paired. Despite two refused calls the message is logged once.
        EXPECT_FALSE(budget.addValue("x", 1));
        const dbtest::Sql seen = decodeSql(sql);
        EXPECT_EQ(seen.names, (std::vector<std::string>{"a", BIND_MARKER}));
        EXPECT_EQ(seen.values, (std::vector<std::string>{value, ""}));
        EXPECT_EQ(log.countLines("names truncated"), 1);
    }
    {
        agent::SQLNodeAttachment sql;
        BindBudget budget(sql, log.get(), "values truncated");
        // Exactly 4096 bytes still fit; the single byte added next is the first one refused. As no
        // names are in use, the marker is added as a value.
        const std::string value(4096, 'v');
        EXPECT_TRUE(budget.addValue(value.data(), value.size()));
        EXPECT_FALSE(budget.addValue("", 1));
        const dbtest::Sql seen = decodeSql(sql);
        EXPECT_TRUE(seen.names.empty());
        EXPECT_EQ(seen.values, (std::vector<std::string>{value, BIND_MARKER}));
    }
}

TEST(DatabaseCommonTest, StatementsAreCutWithinCharacters) {
    const std::string text = "SELECT '\xc3\xa9'";  // the e-acute takes bytes 8 and 9
    // A limit of 9 would keep only the first byte of the two-byte character, so the cut moves back
    // to 8. A limit of 10 takes in both bytes and needs no correction.
    EXPECT_EQ(cutLength(text.data(), text.size(), 9), 8u);
    EXPECT_EQ(cutLength(text.data(), text.size(), 10), 10u);
    EXPECT_EQ(cutLength(text.data(), text.size(), 100), text.size());
    // A negative limit falls back to 1024, while 0 is a limit of its own and keeps nothing.
    EXPECT_EQ(statementLimit(-5), 1024u);
    EXPECT_EQ(statementLimit(0), 0u);
    const std::string huge(40000, 's');
    std::unique_ptr<agent::SQLNodeAttachment> sql(newSqlAttachment(huge.data(), huge.size()));
    // Separately from the configured limit, the attachment itself holds at most 32768 bytes of the
    // statement.
    EXPECT_EQ(decodeSql(*sql).statement.size(), 32768u);
    EXPECT_EQ(doubleText(2.5), "2.500000");
    // Written out with six decimals this number would take more than 300 characters; the result
    // has to stay below 128.
    EXPECT_LT(doubleText(1e300).size(), 128u);
}

TEST(DatabaseCommonTest, PoolEventOncePerRecordAndRequest) {
    dbtest::RecordingPools pools;
    testsupport::LogCapture log;
    DatabaseThread thread;
    thread.poolEvents = &pools;
    thread.log = log.get();
    for (int request = 0; request < 2; ++request) {
        ConnectionRecord& record = thread.registry.open(3, false);
        // Replaces the whole record, so each of the two requests starts without a pool id and has
        // to register again.
        record = recordOf("db", "shop", "MySQL", "app");
        for (int call = 0; call < 3; ++call) {
            AttachmentList attachments;
            ASSERT_TRUE(checkComplete(record));
            // The first call of a request reports the pool and the later ones only attach it: six
            // calls give six attachments but two events. The map of ids survives the end of the
            // request, so both events carry the same id.
            registerAndAttach(thread, record, attachments);
            ASSERT_EQ(attachments.size(), 1u);
            EXPECT_EQ(decodePool(*attachments.get(0)).user, "app");
            EXPECT_EQ(decodePool(*attachments.get(0)).poolId, record.poolId);
            // The test deletes the attachment itself, after the last look at it.
            delete attachments.get(0);
        }
        thread.registry.endRequest();
    }
    ASSERT_EQ(pools.events.size(), 2u);
    EXPECT_EQ(pools.events[0].poolId, pools.events[1].poolId);
    EXPECT_EQ(pools.events[0].vendor, "MySQL");

    // A pool id that is not positive gives a warning and no attachment.
    AttachmentList attachments;
    attachPool(thread, -1, "u", attachments);
    EXPECT_EQ(attachments.size(), 0u);
    EXPECT_TRUE(log.contains("ConnectionPoolAttachment not created: id = -1"));
}

TEST(DatabaseCommonTest, PoolEventsLeaveAtOnce) {
    testsupport::MemoryCore core;
    core.configuration->phpConfig.recoveryRevision.set(1);
    PhpEventSender sender;
    SenderPoolEvents pools(sender);
    // Outside a request there is no path to send for.
    pools.connectionPool(1, "h", "d", "v", "t", "u");
    EXPECT_TRUE(core.records().empty());
    sender.openRequest(core);
    sender.startRootPath(-1, 0, 0, 0);
    // Counted after the root path has started, so the records of that start don't mix with the one
    // expected from the pool event.
    const size_t before = core.records().size();
    pools.connectionPool(4, "db", "shop", "MySQL", "text", "app");
    // The record has to be there before endPath, which shows that the event is not held back until
    // the path ends.
    EXPECT_EQ(core.records().size(), before + 1);
    sender.endPath();
    sender.closeRequest();
}

}  // namespace
