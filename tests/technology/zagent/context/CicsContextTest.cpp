// The transaction context against a recording host: a scripted path drives the chainlet calls in
// order and leaves no chainlet behind; a sequence gap marks the context corrupt, and its fresh
// start or its reaping releases the path without an end-path event. Also the list rules of the
// context, the CICS region's current context and the path texts of the regions.
#include "technology/zagent/context/CicsContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "agent/CapturedArgument.h"
#include "agent/SQLNodeAttachment.h"
#include "technology/zagent/model/CicsAddressSpace.h"
#include "technology/zagent/model/ImsAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/ModelTestHost.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"

namespace {

using zagent::context::CicsContext;
using testsupport::ModelTestHost;
namespace pool = zagent::protocol::osr::communication::pool;

// Walks a transaction context through the calls that a stream of path messages causes and compares
// the strings a recording host keeps. A region hands out the context for a path id; the context
// then gets a chainlet, a method entry, attachments and the start figures of a call. Rolling up
// turns those figures into an aggregate, and flushing reports it while the method entry is still
// current. After that the entry is popped, the attachments are released and the path is ended. The
// fixture's accept decides from the sequence number whether a message may take part.
uint64_t pathId(const uint8_t (&bytes)[8]) {
    uint64_t id;
    std::memcpy(&id, bytes, sizeof id);
    return id;
}

class CicsContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global array is created before the region, which is built for each test anew.
        zagent::model::RegistrationArray::createGlobal();
        region.reset(new zagent::model::CicsAddressSpace(&host, 40));
        region->parseVersion("07.02.00");
        region->setSubAgentId(0x0A0B0C0D);
    }
    // Runs before the fixture's members are destroyed, so the region still exists when the global
    // array is removed.
    void TearDown() override { zagent::model::RegistrationArray::destroyGlobal(); }

    // The processor's rules for one path-bound message, as far as these tests need them.
    bool accept(CicsContext* context, uint16_t sequenceNumber, bool startMessage) {
        // A corrupt context takes no message. It is reset by a message other than a start while
        // its path is active, or by a start message while it is not. That message is dropped as
        // well, so work begins again with a later one.
        if (context->isCorrupt()) {
            if (context->isPathActive() != startMessage) context->resetCorrupt(&host);
            return false;
        }
        // A start message is exempt from the check and sets the count anew: with number 1 the next
        // expected is 2.
        if (sequenceNumber != context->getExpectedSequenceNumber() && !startMessage) {
            context->setCorrupt(true);
            return false;
        }
        // The cast wraps the count, so 65535 is followed by 0.
        context->setExpectedSequenceNumber(static_cast<uint16_t>(sequenceNumber + 1));
        return true;
    }

    agent::Chainlet* startPath(CicsContext* context, const uint8_t* key) {
        agent::Chainlet* chainlet = context->getOrCreateChainletId(&host, key, region.get());
        ModelTestHost::start(chainlet);
        return chainlet;
    }

    // Declared before the region, which holds its address, and therefore destroyed after it.
    ModelTestHost host;
    std::unique_ptr<zagent::model::CicsAddressSpace> region;
    // The last four bytes are the same as the sub-agent id 0x0A0B0C0D, which the recorded calls
    // show as the decimal 168496141.
    const uint8_t path[8] = {0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D};
};

TEST_F(CicsContextTest, ScriptedPathDrivesTheChainletInOrderAndLeavesNothingBehind) {
    region->setDb2RollupEnabled(true);
    CicsContext* context = region->getContext(pathId(path), 0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->getExpectedSequenceNumber(), 1);
    // A second request for the same path finds the existing context, whatever the second argument
    // is.
    EXPECT_EQ(region->getContext(pathId(path), 9), context);

    ASSERT_TRUE(accept(context, 1, true));  // Start Path
    startPath(context, path);
    ASSERT_TRUE(accept(context, 2, false));  // Enter of the transaction's program
    // The test does not delete the entry after pushing it. What it needs later, it reads from the
    // copy that pop fills in.
    auto* entry = new CicsContext::MethodEntry();
    entry->methodId = 5;
    context->pushMethod(entry);
    ASSERT_TRUE(accept(context, 3, false));  // CICS transaction attachment, then the connection pool
    context->getAttachmentList(region->getCicsPool()->acquire(), region->getCicsPool());
    // The mark lands on the current method entry, which is why an entry has to be pushed first. It
    // is read back from the popped entry below.
    context->setHasAttachment();
    agent::communication::event::ConnectionPoolArguments connectionPool;
    connectionPool.poolId = 1;
    context->addAttachment(0x0A0B0C0D, connectionPool);
    ASSERT_TRUE(accept(context, 4, false));  // Enter of a DB2 statement: rolled up
    // The start figures are subtracted at the exit: 1500 - 1000 = 500 and 140 - 100 = 40. With a
    // single call, these differences fill the last three places of each recorded group after the
    // count of 1.
    context->setDb2StartTimes(1000, 100);
    // The name is passed in EBCDIC and padded to eight characters. The recorded call shows it
    // converted and without the blanks.
    const std::string program = zagent::protocol::osr::StringConv::toEbcdic("PROG1   ");
    context->setStaticSqlStatement(region->intern(program.data(), program.size()), 120, 3, 4,
                                   region->getStaticSqlPool()->acquire(), region->getStaticSqlPool(), "");
    ASSERT_TRUE(accept(context, 5, false));  // Exit of the statement
    EXPECT_TRUE(context->rollupPendingCalls(1500, 140, false));
    ASSERT_TRUE(accept(context, 6, false));  // Exit of the program
    // Has to come before pop, since the aggregates are reported from the current method entry.
    EXPECT_TRUE(context->flushAggregates(context->getCurrentMethodEntry()));
    CicsContext::MethodEntry popped;
    context->pop(&popped);
    EXPECT_EQ(popped.methodId, 5);
    EXPECT_TRUE(popped.hasAttachment);
    context->releaseAttachments();
    ASSERT_TRUE(accept(context, 7, false));  // End Path
    // Despite its name this also ends an intact path: the host sees an end-path event, then the
    // removal of the chainlet, and the region drops the context.
    zagent::model::endCorruptContext(host, region.get(), context, false);

    // The whole list is compared, so the order counts and an extra call fails. The chainlet key
    // keeps the last four path bytes, but its first four are 01000000 instead of 11223344.
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "getOrCreateChainlet(010000000A0B0C0D,168496141)",
                              "connectionPool(1)",
                              "aggregate(FETCH (PROG1;120;3),pool=1,kind=1,blocks=4,[1 500 500 500],[1 40 40 40],"
                              "[0 0 0 0],[0 0 0 0],extras=2)",
                              "endPath(9)",
                              "removeChainlet(010000000A0B0C0D)",
                          }));
    EXPECT_TRUE(host.chainlets.empty());
    EXPECT_EQ(region->getContextCount(), 0u);
}

// The same script in an IMS application region of protocol 04.03: the chainlet key is the path's
// eight bytes, the DL/I call is rolled up and the DL/I DC pool reported once.
TEST_F(CicsContextTest, ScriptedImsPathRollsUpItsDliCall) {
    zagent::model::ImsDependentAddressSpace application(&host, 50);
    application.parseVersion("04.03.00");
    application.setSubAgentId(0x0A0B0C0D);
    // The region's switch is set before the context is requested, as in the CICS script with DB2.
    application.setDliRollupEnabled(true);
    zagent::context::CicsContext* context = application.getContext(pathId(path), 0);
    ASSERT_TRUE(accept(context, 1, true));
    ModelTestHost::start(context->getOrCreateChainletId(&host, path, &application));
    ASSERT_TRUE(accept(context, 2, false));  // Enter of the transaction program
    auto* entry = new CicsContext::MethodEntry();
    entry->methodId = 8;
    context->pushMethod(entry);
    context->setProgramCall(true);
    ASSERT_TRUE(accept(context, 3, false));  // IMS transaction attachment and the DL/I DC pool
    context->getAttachmentList(application.getTransactionPool()->acquire(), application.getTransactionPool());
    agent::communication::event::ConnectionPoolArguments dliDc;
    dliDc.poolId = 2;
    context->addDliDcAttachment(0x0A0B0C0D, dliDc);
    // The context remembers that it reported the pool, and the recorded list holds a single
    // connectionPool(2).
    EXPECT_TRUE(context->isDliDcPoolReported());
    ASSERT_TRUE(accept(context, 4, false));  // Capture of the call number, Enter of the database call
    agent::CapturedArgument number;
    number.type = agent::CapturedArgument::TYPE_INT32;
    number.value = 1;
    // The number is captured before the database call is set up and ends up in the aggregate's
    // name, where the value 1 is written as 0x00000001.
    context->getCapturedArguments(number);
    context->setDatabaseCall(true);
    // The four-character code keeps its trailing blanks in the aggregate's name, unlike the
    // program name in the CICS script.
    context->setDliCall(zagent::protocol::osr::StringConv::toEbcdic("GU  "));
    // The exit yields 2600 - 2000 = 600 and 260 - 200 = 60.
    context->setDliStartTimes(2000, 200);
    ASSERT_TRUE(accept(context, 5, false));  // Exit of the database call
    EXPECT_TRUE(context->rollupPendingCalls(2600, 260, false));
    ASSERT_TRUE(accept(context, 6, false));  // Exit of the program
    EXPECT_TRUE(context->flushAggregates(context->getCurrentMethodEntry()));
    // A null out entry is allowed when the popped values are not needed.
    context->pop(nullptr);
    context->releaseAttachments();
    ASSERT_TRUE(accept(context, 7, false));  // End Path
    zagent::model::endCorruptContext(host, &application, context, false);

    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "getOrCreateChainlet(112233440A0B0C0D,168496141)",
                              "connectionPool(2)",
                              "aggregate(GU  (0x00000001),pool=2,kind=3,blocks=4,[1 600 600 600],[1 60 60 60],"
                              "[0 0 0 0],[0 0 0 0],extras=2)",
                              "endPath(9)",
                              "removeChainlet(112233440A0B0C0D)",
                          }));
    EXPECT_TRUE(host.chainlets.empty());
    EXPECT_EQ(application.getContextCount(), 0u);
}

TEST_F(CicsContextTest, SequenceGapMarksTheContextCorruptAndReleasesItsPath) {
    struct Row {
        const char* name;
        bool reaped;
    };
    for (const Row row : {Row{"fresh start on the next message", false}, Row{"reaped", true}}) {
        SCOPED_TRACE(row.name);
        // Both rows share one host, so the calls of the first are cleared before the second counts
        // its own.
        host.calls.clear();
        CicsContext* context = region->getContext(pathId(path), 0);
        // Set on the context itself, to show below that a reset from the corrupt state keeps it.
        context->setDb2Rollup(true);
        ASSERT_TRUE(accept(context, 1, true));
        startPath(context, path);
        ASSERT_TRUE(accept(context, 2, false));
        // The expected number is 3, so 4 marks the context corrupt and the message is dropped.
        EXPECT_FALSE(accept(context, 4, false));  // the gap
        EXPECT_TRUE(context->isCorrupt());
        if (row.reaped) {
            // The host's clock has not been moved, so the context is removed for being corrupt and
            // not for its age.
            region->reapContexts(host.clock, 60000000);
            EXPECT_EQ(region->getContextCount(), 0u);
        } else {
            // The path is active and this is no start message, so the context is reset, yet the
            // message is still not accepted.
            EXPECT_FALSE(accept(context, 5, false));
            EXPECT_FALSE(context->isCorrupt());
            EXPECT_FALSE(context->isPathActive());
            EXPECT_TRUE(context->isDb2Rollup());
            // The reset clears the path but leaves the context in the region, so this row has to
            // release it. In the other row the reaping already did.
            region->releaseContext(context);
        }
        EXPECT_TRUE(host.callsStartingWith("endPath").empty());
        EXPECT_EQ(host.callsStartingWith("removeChainlet").size(), 1u);
        EXPECT_TRUE(host.chainlets.empty());
    }
}

TEST_F(CicsContextTest, ReapingKeepsLiveContextsAndReportsFiveOfTheRest) {
    const int64_t timeout = 60000000;
    const std::string truncation =
        "\n    Truncated to the first 5 contexts. Enable debugZosTimeoutsNative to see the full list.";
    struct Row {
        const char* name;
        bool debug;
        size_t described;
        size_t truncations;
    };
    // The debug row has to come last, because its flag is added to the shared host and not taken
    // away again.
    for (const Row& row : {Row{"truncated", false, 5, 1}, Row{"full list", true, 7, 0}}) {
        SCOPED_TRACE(row.name);
        host.calls.clear();
        if (row.debug) host.debugFlags.insert("debugZosTimeoutsNative");
        const int64_t start = host.clock;
        std::vector<CicsContext*> contexts;
        for (uint8_t i = 1; i <= 8; ++i) {
            const uint8_t bytes[8] = {i, 0, 0, 0, 0, 0, 0, 0};
            contexts.push_back(region->getContext(pathId(bytes), 0));
        }
        // An age equal to the timeout still counts as live, so the eight contexts stay and the
        // report gives zero timeouts.
        region->reapContexts(start + timeout, timeout);
        EXPECT_EQ(region->getContextCount(), 8u);
        EXPECT_EQ(host.callsStartingWith("logAsync"),
                  std::vector<std::string>{"logAsync(2," + region->toString() +
                                           ": active contexts=8, timeouts=0, corrupt paths=0, true timeouts=0)"});

        contexts[0]->setLastActivity(start + timeout);  // live
        // Recent activity rules out its age, which leaves the corrupt mark as the reason for its
        // removal.
        contexts[1]->setLastActivity(start + timeout);
        contexts[1]->setCorrupt(true);  // corrupt although active a moment ago
        // One unit later the six untouched contexts are too old. With the corrupt one that makes 7
        // timeouts, of which 6 are true ones, and the first context remains.
        region->reapContexts(start + timeout + 1, timeout);
        EXPECT_EQ(region->getContextCount(), 1u);
        const std::vector<std::string> lines = host.callsStartingWith("logAsync(5,");
        ASSERT_EQ(lines.size(), 1u);
        // The list after this marker is cut off, so the counts below cover just the descriptions
        // before it.
        const std::string report = lines[0].substr(0, lines[0].find("\nDeleting contexts: "));
        EXPECT_NE(report.find(": active contexts=8, timeouts=7, corrupt paths=1, true timeouts=6"), std::string::npos);
        auto count = [&report](const std::string& fragment) {
            size_t found = 0;
            for (size_t at = report.find(fragment); at != std::string::npos; at = report.find(fragment, at + 1)) {
                ++found;
            }
            return found;
        };
        // A context without a transaction id is described as "<  >". Of the seven removed, five
        // are described, or all seven with the debug flag.
        EXPECT_EQ(count("\n    <  >["), row.described);
        EXPECT_EQ(count(truncation), row.truncations);
        // With the truncated list the corrupt context need not be among the five described, so its
        // reason is checked in the full list.
        if (row.debug) {
            EXPECT_EQ(count("]=sequence error"), 1u);
        }
        region->releaseContext(contexts[0]);
        // Moves the clock past the times used in this row, so the next row starts with its own
        // activity times.
        host.clock += 2 * timeout;
    }
}

TEST_F(CicsContextTest, ListRulesOfTheContext) {
    CicsContext context(&host);
    // Attachments by type with the connection pool last.
    struct Typed : agent::Attachment {
        explicit Typed(int32_t type) : type_(type) {}
        int32_t getType() const override { return type_; }
        void write(agent::communication::WriteBuffer&) override {}
        void reset() override {}
        int32_t type_;
    };
    // Types are sorted upwards and equal types are kept, but 24 goes to the end although 27 is
    // larger. These attachments come from no pool, hence the null.
    for (int32_t type : {27, 24, 4, 27, 5}) context.getAttachmentList(new Typed(type), nullptr);
    std::vector<int32_t> order;
    for (size_t i = 0; i < context.getAttachments()->size(); ++i) {
        order.push_back(context.getAttachments()->get(i)->getType());
    }
    EXPECT_EQ(order, (std::vector<int32_t>{4, 5, 27, 27, 24}));
    // The list has five entries, so index 5 is the first one out of range.
    EXPECT_THROW(context.getAttachments()->get(5), util::OutOfRangeException);

    // pop on an empty list clears the out entry.
    CicsContext::MethodEntry out;
    // The out entry is filled with leftovers first, so the test sees pop clear them instead of
    // finding a fresh entry.
    out.methodId = 7;
    out.db2.reset(new zagent::context::AggregateMap());
    context.pop(&out);
    EXPECT_EQ(out.methodId, -1);
    EXPECT_EQ(out.db2, nullptr);
    EXPECT_EQ(context.getCurrentMethodEntry(), nullptr);

    // Every 100th reset gives the lists back.
    agent::CapturedArgument argument;
    argument.type = agent::CapturedArgument::TYPE_INT32;
    // Resets 1 to 99 keep both lists for reuse. The 100th gives them up and sets the count back to
    // 0.
    for (int i = 1; i <= 100; ++i) {
        context.getCapturedArguments(argument);
        context.reset(static_cast<uint64_t>(i), -1);
        EXPECT_EQ(context.getAttachments() == nullptr, i == 100) << i;
        EXPECT_EQ(context.getCapturedArgumentList() == nullptr, i == 100) << i;
    }
    EXPECT_EQ(context.getResetCount(), 0);
    EXPECT_EQ(context.getTransactionId(), "<  >");
    // The printed text is a placeholder, while the bytes and their length describe the default
    // "CICS".
    EXPECT_EQ(std::string(context.getTransactionIdBytes(), context.getTransactionIdLength()), "CICS");
    const char name[] = {'I', 'M', 'S', 'X'};
    // Three of the four characters are taken and a terminator is added, since the source has none.
    // A character set of 0 selects the default one.
    context.setTransactionId(name, 3, 0);
    EXPECT_STREQ(context.getTransactionIdBytes(), "IMS");
    EXPECT_EQ(context.getTransactionIdCcsid(), CicsContext::DEFAULT_TRANSACTION_CCSID);
    context.setTransactionIdText("PAY1");
    EXPECT_EQ(context.getTransactionId(), "PAY1");
    context.reset(1, -1);
    EXPECT_EQ(context.getTransactionId(), "<  >");
    EXPECT_EQ(context.getTransactionIdLength(), 4u);
    const uint8_t bytes[8] = {0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF};
    // The dot stands after the fourth byte, and the digits follow the bytes in memory order.
    EXPECT_EQ(zagent::context::formatContextPath(pathId(bytes)), "AB010203.040506FF");
}

TEST_F(CicsContextTest, CurrentContextOfTheRegionMatchesOnTheFirstFourPathBytes) {
    region->setTransactionContext(pathId(path));
    CicsContext* current = region->getCurrentContext();
    ASSERT_NE(current, nullptr);
    // Setting the same path again keeps the current context instead of starting a new one.
    region->setTransactionContext(pathId(path));
    EXPECT_EQ(region->getCurrentContext(), current);

    const uint8_t sameStart[8] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1};
    const uint8_t otherStart[8] = {0x11, 0x22, 0x33, 0x45, 0x0A, 0x0B, 0x0C, 0x0D};
    // Bytes five to eight differ, yet the current context is returned. A difference in the fourth
    // byte is enough to get another one.
    EXPECT_EQ(region->getContext(pathId(sameStart), 0), current);
    EXPECT_NE(region->getContext(pathId(otherStart), 0), current);
    // The count covers the context made for the other start. The current context is not included.
    EXPECT_EQ(region->getContextCount(), 1u);

    const uint8_t next[8] = {9, 9, 9, 9, 0, 0, 0, 0};
    region->setTransactionContext(pathId(next));
    EXPECT_NE(region->getCurrentContext(), nullptr);
    // The path id is compared rather than the pointer, so it does not matter whether the object is
    // a new one.
    EXPECT_EQ(region->getCurrentContext()->getPathId(), pathId(next));
}

TEST_F(CicsContextTest, PathTextsOfTheRegions) {
    const uint8_t bytes[8] = {0xD4, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    std::string text;
    // The return value is bytes 3 to 6 (56 78 9A BC) read as a number in the machine's own byte
    // order. The offset is not aligned, hence the copy with memcpy.
    EXPECT_EQ(region->formatPath(text, bytes), [&] {
        int32_t value;
        std::memcpy(&value, bytes + 3, 4);
        return value;
    }());
    EXPECT_EQ(text, "D4123456789ABCDE");

    zagent::model::ImsControlAddressSpace control(&host, 41);
    EXPECT_EQ(control.formatPath(text, bytes), 0);
    // The text is 16 digits, a dash and 15 more characters, with an '@' at the ninth of those. The
    // rest is not compared.
    ASSERT_EQ(text.size(), 16u + 1 + 15);
    EXPECT_EQ(text.substr(0, 17), "D4123456789ABCDE-");
    EXPECT_EQ(text[17 + 8], '@');

    zagent::model::ImsDependentAddressSpace application(&host, 42);
    EXPECT_EQ(application.formatPath(text, bytes), 0);
    EXPECT_EQ(text, "D4123456.789ABCDE");

    for (zagent::model::AbstractSubAgentAddressSpace* space :
         {static_cast<zagent::model::AbstractSubAgentAddressSpace*>(region.get()),
          static_cast<zagent::model::AbstractSubAgentAddressSpace*>(&control),
          static_cast<zagent::model::AbstractSubAgentAddressSpace*>(&application)}) {
        // The string starts with old content, so a null path has to clear it and not just leave it
        // alone.
        text = "stale";
        EXPECT_EQ(space->formatPath(text, nullptr), 0);
        EXPECT_EQ(text, "");
    }

    zagent::model::ImsConnectAddressSpace connect(&host, 43);
    // This region produces an empty text even for a real path, replacing whatever the string held.
    EXPECT_EQ(connect.formatPath(text, bytes), 0);
    EXPECT_EQ(text, "");
}

}  // namespace
