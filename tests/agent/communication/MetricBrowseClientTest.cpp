#include "agent/communication/MetricBrowseClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"
#include "util/Socket.h"
#include "util/SocketConnection.h"

namespace {

using agent::communication::MetricBrowseClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

// Member order matters: standIn must exist before agent, whose options include its port, and agent
// before the two channels built on it. Construction alone leaves browse unconnected, which the
// last test relies on.
struct BrowseSession {
    BrowseSession()
        : agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"ctimeout", "5"},
                           {"debugflags", "debugHandshakeNative=true"}}),
          instrumentation(agent),
          browse(&agent, &agent.configuration()) {
        agent.setInstrumentationChannel(&instrumentation);
    }

    // The instrumentation channel connects before the browse channel, and && stops at the first
    // failure, so browse is not tried without it. Both connect calls report success as 0.
    bool connect() {
        return standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
               browse.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    MetricBrowseClient browse;
};

// The explicit length keeps embedded NULs, which separate the names; building from the pointer
// alone would stop at the first one.
util::String names(const char* bytes, size_t n) { return util::String(bytes, static_cast<int32_t>(n)); }

// Values come back as the record's raw text, so expected strings carry their own quotes while
// numbers are bare: "\"Processor\"" but "3".
std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

// A browse answer decoded by the stand-in as written; an empty value goes out as int16 -1.
TEST(MetricBrowseClientTest, StandInDecodesTheBrowseAsWritten) {
    BrowseSession session;
    ASSERT_TRUE(session.connect()) << session.browse.getLastError().getMessage() << session.standIn.output();
    // Starting at -1 means the 0 expected below has to come from the socket query.
    apr_int32_t noDelay = -1;
    ASSERT_EQ(APR_SUCCESS, session.browse.getConnection()->getSocketOption(util::Socket::OPTION_TCP_NODELAY, &noDelay));
    EXPECT_EQ(0, noDelay);
    util::ArrayList<util::String> values;
    values.add("12");
    values.add("");
    util::ArrayList<int64_t> numbers;
    numbers.add(7);
    // 2^40 = 1099511627776 does not fit in 32 bits, so a truncated number would show up in the
    // decoded record.
    numbers.add(int64_t(1) << 40);
    // The empty name after Idle ends the list, leaving two names to match two values and two
    // numbers. sizeof - 1 drops only the NUL the compiler appends.
    static const char counters[] = "% Time\0Idle\0\0ignored after the end\0";
    // The literal is split because "\00" would be read as a single octal escape, losing the
    // instance "0". That last name is also passed without a terminator and must still be decoded.
    static const char instances[] = "_Total\0" "0";

    EXPECT_EQ(0, session.browse.sendStartBrowse(3, 4));
    EXPECT_EQ(0, session.browse.sendObjectDescription("Processor", names(counters, sizeof counters - 1), values,
                                                      numbers, names(instances, sizeof instances - 1)));
    // A zero-length send succeeds but adds no record, so these five calls yield four records.
    EXPECT_EQ(0, session.browse.sendBytes("", 0));
    EXPECT_EQ(0, session.browse.sendCancelBrowse(5));
    EXPECT_EQ(0, session.browse.sendEndBrowse());

    ASSERT_TRUE(session.standIn.waitForFrames("browseRecord", 4, 15)) << session.standIn.record();
    const auto records = session.standIn.frames("browseRecord");
    // Stops the test before records[3] is indexed if the count is off, and also catches a surplus
    // record.
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ("3", field(records[0], "a"));
    EXPECT_EQ("4", field(records[0], "b"));
    EXPECT_EQ("\"Processor\"", field(records[1], "object"));
    EXPECT_EQ(R"([{"name": "% Time", "value": "12", "number": 7}, {"name": "Idle", "value": null, "number": 1099511627776}])",
              field(records[1], "counters"));
    EXPECT_EQ(R"(["_Total", "0"])", field(records[1], "instances"));
    EXPECT_EQ("5", field(records[2], "reason"));
    EXPECT_EQ("\"endBrowse\"", field(records[3], "record"));
    for (const char* line : {"START_EVENT: Metric browse started successfully", "ABORT_EVENT: Metric browse aborted",
                             "END_EVENT: Metric browse ended successfully",
                             "Metric browse channel connected successfully ", "MetricBrowseClient::finishHandshake"}) {
        EXPECT_EQ(1, session.agent.countLogLines(line)) << line;
    }
}

// Lists that do not cover every counter name are refused before anything is sent.
TEST(MetricBrowseClientTest, ShortValueListsAreRefusedUnsent) {
    BrowseSession session;
    ASSERT_TRUE(session.connect()) << session.browse.getLastError().getMessage();
    util::ArrayList<util::String> oneValue;
    oneValue.add("1");
    util::ArrayList<int64_t> twoNumbers;
    twoNumbers.add(1);
    twoNumbers.add(2);
    util::ArrayList<util::String> twoValues;
    twoValues.add("1");
    twoValues.add("2");
    util::ArrayList<int64_t> oneNumber;
    oneNumber.add(1);
    static const char counters[] = "a\0b\0";
    // Each row shortens just one list and keeps the other at two entries, so the value count and
    // the number count are checked independently.
    const struct {
        const char* name;
        const util::ArrayList<util::String>& values;
        const util::ArrayList<int64_t>& numbers;
    } cases[] = {{"one value for two names", oneValue, twoNumbers}, {"one number for two names", twoValues, oneNumber}};
    for (const auto& c : cases) {
        EXPECT_EQ(MetricBrowseClient::STATUS_INVALID,
                  session.browse.sendObjectDescription("o", names(counters, sizeof counters - 1), c.values, c.numbers,
                                                       ""))
            << c.name;
        // A partly written message left in the buffer could go out ahead of the next one, so a
        // refusal must leave it empty.
        EXPECT_EQ(0u, session.browse.getConnection()->getBufferedLength()) << c.name;
    }
    // A valid send after the refusals shows the connection still works. Its record arriving alone
    // confirms that nothing from the refused calls reached the collector.
    EXPECT_EQ(0, session.browse.sendEndBrowse());
    ASSERT_TRUE(session.standIn.waitForFrames("browseRecord", 1, 15)) << session.standIn.record();
    EXPECT_EQ(1u, session.standIn.frames("browseRecord").size());
}

TEST(MetricBrowseClientTest, WithoutConnectionEveryOperationAnswers106) {
    BrowseSession session;
    util::ArrayList<util::String> values;
    util::ArrayList<int64_t> numbers;
    EXPECT_EQ(MetricBrowseClient::STATUS_NOT_CONNECTED, session.browse.sendStartBrowse(1, 2));
    EXPECT_EQ(MetricBrowseClient::STATUS_NOT_CONNECTED, session.browse.sendEndBrowse());
    EXPECT_EQ(MetricBrowseClient::STATUS_NOT_CONNECTED, session.browse.sendCancelBrowse(1));
    EXPECT_EQ(MetricBrowseClient::STATUS_NOT_CONNECTED, session.browse.sendBytes("x", 1));
    // Empty names with empty lists have no count mismatch, so the missing connection is what
    // decides the status here.
    EXPECT_EQ(MetricBrowseClient::STATUS_NOT_CONNECTED,
              session.browse.sendObjectDescription("o", "", values, numbers, ""));
}

}  // namespace
