// DB2 and DL/I rollup: one aggregate per distinct statement or call within a method entry, sent
// with its exact name when the method exits; the statement-type table that names DB2 aggregates.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "agent/CapturedArgument.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/StringConv.h"

namespace {

using zagent::context::CicsContext;
using testsupport::ModelTestHost;

// Text is put in as EBCDIC, while the names expected in host.calls are readable text, so the
// conversion back is tested along with the counting.
std::string ebcdic(const std::string& text) { return zagent::protocol::osr::StringConv::toEbcdic(text); }

class RollupTest : public ::testing::Test {
protected:
    // The order counts: the registration array exists before statement names are looked up, and
    // the region has its version and sub-agent id before the chainlet id is made with it.
    void SetUp() override {
        zagent::model::RegistrationArray::createGlobal();
        region.parseVersion("04.03.00");
        region.setSubAgentId(7);
        context.reset(1, 7);
        context.setDb2Rollup(true);
        context.setDliRollup(true);
        const uint8_t key[8] = {1, 2, 3, 4, 0, 0, 0, 7};
        ASSERT_NE(context.getOrCreateChainletId(&host, key, &region), nullptr);
        // Drops what making the chainlet id may have recorded, so that the tests can compare
        // host.calls with the aggregates alone.
        host.calls.clear();
    }
    void TearDown() override {
        context.clear(&host);
        zagent::model::RegistrationArray::destroyGlobal();
    }

    void enter(int32_t methodId, int32_t poolId = 0) {
        auto* entry = new CicsContext::MethodEntry();
        entry->methodId = methodId;
        entry->poolId = poolId;
        context.pushMethod(entry);
    }
    // Plays one whole statement: start times, statement, then the rollup of the pending call. The
    // second clock runs at a tenth of the first in integer division, so 1000 to 1100 gives 100 and
    // 10, while 4000 to 4001 gives 1 and 0.
    void db2(uint16_t type, const std::string& program, uint32_t line, uint16_t section, int64_t start, int64_t end,
             bool exception = false) {
        context.setDb2StartTimes(start, start / 10);
        const std::string text = ebcdic(program);
        context.setStaticSqlStatement(region.intern(text.data(), text.size()), line, section, type, nullptr, nullptr,
                                      "");
        EXPECT_TRUE(context.rollupPendingCalls(end, end / 10, exception));
    }
    // The number goes in as a captured argument before setDliCall, which takes it from there as
    // the call number. Both clocks get the same values, so the first two blocks of an aggregate
    // come out equal.
    void dli(const std::string& function, int32_t number, bool databaseCall, int64_t start, int64_t end) {
        agent::CapturedArgument argument;
        argument.type = agent::CapturedArgument::TYPE_INT32;
        argument.value = number;
        context.getCapturedArguments(argument);
        context.setDatabaseCall(databaseCall);
        context.setDliCall(ebcdic(function));
        context.setDliStartTimes(start, start);
        EXPECT_TRUE(context.rollupPendingCalls(end, end, false));
    }
    // Flushes the current entry and pops it.
    void exit() {
        // The flush has to come before the pop, since the aggregates of an entry popped without
        // one are not sent.
        context.flushAggregates(context.getCurrentMethodEntry());
        context.pop(nullptr);
    }

    // Declared first because region and context are built with its address; destroyed in reverse
    // order, they go before it.
    ModelTestHost host;
    zagent::model::CicsAddressSpace region{&host, 40};
    CicsContext context{&host};
};

TEST_F(RollupTest, LikeStatementsOfOneMethodEntryFormOneAggregate) {
    enter(1, 3);
    db2(4, "PROG1   ", 120, 3, 1000, 1100);
    db2(4, "PROG1   ", 120, 3, 2000, 2300);
    db2(4, "PROG1   ", 120, 3, 3000, 3050, true);
    // Type 999 has no name in the statement table, so this aggregate's name starts with the blank
    // before the bracket.
    db2(999, "PROG2", 7, 0, 4000, 4001);
    db2(4, "PROG1   ", 120, 3, 4500, 4600);
    enter(2);  // the same statement right before and after: one aggregate per entry
    db2(4, "PROG1   ", 120, 3, 5000, 5010);
    exit();
    exit();
    // The inner entry exits first and so leads the list. A block reads count, sum, least,
    // greatest: the FETCH calls without an exception took 100, 300 and 100, which gives [3 500 100
    // 300], and the one of 50 that raised stands apart in the last two blocks.
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "aggregate(FETCH (PROG1;120;3),pool=0,kind=1,blocks=4,[1 10 10 10],[1 1 1 1],[0 0 0 0],"
                              "[0 0 0 0],extras=2)",
                              "aggregate(FETCH (PROG1;120;3),pool=3,kind=1,blocks=4,[3 500 100 300],[3 50 10 30],"
                              "[1 50 50 50],[1 5 5 5],extras=2)",
                              "aggregate( (PROG2;7;0),pool=3,kind=1,blocks=4,[1 1 1 1],[1 0 0 0],[0 0 0 0],[0 0 0 0],"
                              "extras=2)",
                          }));
}

TEST_F(RollupTest, DliCallsAreNamedByFunctionAndNumber) {
    enter(1);
    dli("GU  ", 1, true, 100, 150);
    dli("GU  ", 1, true, 200, 210);
    dli("GN", 0x2A, false, 300, 333);
    exit();
    // Sorted so that the test does not depend on the order in which an entry sends its DL/I
    // aggregates.
    std::sort(host.calls.begin(), host.calls.end());
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "aggregate(GN(0x0000002a),pool=0,kind=2,blocks=4,[1 33 33 33],[1 33 33 33],[0 0 0 0],"
                              "[0 0 0 0],extras=2)",
                              "aggregate(GU  (0x00000001),pool=0,kind=3,blocks=4,[2 60 10 50],[2 60 10 50],[0 0 0 0],"
                              "[0 0 0 0],extras=2)",
                          }));
    // The upper half of the key comes from the first four characters of the function, so the XX
    // after them changes nothing there.
    EXPECT_EQ(CicsContext::dliKey(1, ebcdic("GU  ")) >> 32, CicsContext::dliKey(1, ebcdic("GU  XX")) >> 32);
    EXPECT_EQ(CicsContext::db2Key(120, 3, 4), 0x0004000300000078ull);
}

TEST_F(RollupTest, DliCallKeepsArgumentsThatAreNotOneNumber) {
    agent::CapturedArgument number;
    number.type = agent::CapturedArgument::TYPE_INT32;
    number.value = 5;
    context.getCapturedArguments(number);
    context.setDliCall(ebcdic("GU  "));
    EXPECT_EQ(context.getDliCallNumber(), 5u);
    EXPECT_TRUE(context.getCapturedArgumentList()->empty());
    // Without a method entry nothing is rolled up.
    context.setDliStartTimes(1, 1);
    EXPECT_FALSE(context.rollupPendingCalls(2, 2, false));
    agent::CapturedArgument text;
    text.type = agent::CapturedArgument::TYPE_TEXT;
    context.getCapturedArguments(text);
    context.setDliCall(ebcdic("ISRT"));
    // A text argument cannot serve as the number: it stays in the list, and the 5 of the call
    // before is left in place.
    EXPECT_EQ(context.getDliCallNumber(), 5u);
    ASSERT_NE(context.getCapturedArgumentList(), nullptr);
    EXPECT_EQ(context.getCapturedArgumentList()->size(), 1u);
    EXPECT_EQ(context.getDliFunction(), ebcdic("ISRT"));
}

TEST_F(RollupTest, StopRollupFlushesTheLastOrElseTheFirstEntry) {
    context.stopRollup();
    EXPECT_TRUE(context.isDb2Rollup());
    enter(1);
    db2(3, "P", 1, 1, 10, 20);
    enter(2);
    // The last entry, method 2, has no aggregate yet, so the OPEN of the first entry is sent and
    // both rollups are switched off.
    context.stopRollup();
    EXPECT_FALSE(context.isDb2Rollup());
    EXPECT_FALSE(context.isDliRollup());
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].substr(0, 22), "aggregate(OPEN (P;1;1)");

    // Popped without a flush: the aggregates go unsent.
    context.setDb2Rollup(true);
    db2(3, "P", 1, 1, 10, 20);
    context.pop(nullptr);
    EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(RollupTest, StatementTypeTableNamesItsCodes) {
    struct Row {
        int32_t code;
        const char* name;
        bool found;
    };
    const Row rows[] = {
        {3, "OPEN", true},           {4, "FETCH", true},
        {851, "DCL TMP TABLE WIHOUT AS", true}, {929, "ALTER  MASK, PERMISSION", true},
        {1155, "ROLLBACK", true},    {-2, "IBM MODULE", true},
        {-1, "UNKNOWN", true},       {0, "", false},
        {2, "", false},              {1156, "", false},
    };
    for (const Row& row : rows) {
        // The stale text proves that a failed lookup empties the name instead of leaving the
        // caller's value in it.
        std::string name = "stale";
        EXPECT_EQ(zagent::model::RegistrationArray::lookupStatementType(row.code, name), row.found) << row.code;
        EXPECT_EQ(name, row.name) << row.code;
    }
    EXPECT_EQ(zagent::model::RegistrationArray::getGlobal()->size(), 163u);
}

}  // namespace
