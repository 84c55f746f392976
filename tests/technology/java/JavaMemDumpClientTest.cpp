// ctest-labels: threads
// The primitive field value record of the Java heap-dump channel, decoded by the collector
// stand-in: each value type in its width, refused types and suppressed data.
#include "technology/java/JavaMemDumpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"

namespace {

using technology::java::JavaMemDumpClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

struct Session {
    explicit Session(const std::string& debugFlags)
        : agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"debugflags", debugFlags}}),
          instrumentation(agent),
          dump(&agent, &agent.configuration()) {
        agent.setInstrumentationChannel(&instrumentation);
    }
    bool connect() {
        return standIn.ready() && instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) == 0 &&
               dump.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    JavaMemDumpClient dump;
};

TEST(JavaMemDumpClient, WritesEachValueTypeInItsWidth) {
    struct Case {
        uint8_t type;
        int64_t value;
        std::string decoded;  // the value as the stand-in reads it back (signed, type's width)
    };
    // For type 4, 0x18000 loses its top bit and leaves 0x8000, which reads back as -32768 in
    // signed 16 bits. Types 7 and 8 are compared as plain integers: 0x3f800000 is 1065353216.
    const Case cases[] = {
        {1, 1, "1"},
        {2, -2, "-2"},
        {3, 0x1234, "4660"},
        {4, 0x18000, "-32768"},  // only the low 16 bits leave
        {5, -70000, "-70000"},
        {6, 1LL << 40, "1099511627776"},
        {7, 0x3f800000, "1065353216"},
        {8, 0x400921FB54442D18LL, "4614256656552045848"},
    };
    Session session("debugHandshakeNative=false");
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage() << session.standIn.output();
    // The field index 65535 must come back as 65535 and not as -1, which pins it as unsigned.
    for (const Case& c : cases) EXPECT_EQ(0, session.dump.sendPrimitiveFieldValue(3, 77, 65535, c.type, c.value));
    // 9 and 0 lie just outside the accepted types 1 to 8.
    EXPECT_EQ(JavaMemDumpClient::STATUS_BAD_TYPE, session.dump.sendPrimitiveFieldValue(3, 77, 1, 9, 5));
    EXPECT_EQ(JavaMemDumpClient::STATUS_BAD_TYPE, session.dump.sendPrimitiveFieldValue(3, 77, 1, 0, 5));
    EXPECT_EQ(0, session.dump.sendStatisticsUpdate(1));  // flushes the buffered records

    // Eight values and the statistics update make nine. A record written for a refused type would
    // arrive before the update and so show up in the count.
    ASSERT_TRUE(session.standIn.waitForFrames("heapRecord", 9, 15)) << session.standIn.record();
    const std::vector<std::string> records = session.standIn.frames("heapRecord");
    ASSERT_EQ(9u, records.size()) << "the refused types wrote nothing";
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("type " + std::to_string(cases[i].type));
        EXPECT_EQ("\"primitiveFieldValue\"", CollectorStandIn::field(records[i], "record"));
        EXPECT_EQ("3", CollectorStandIn::field(records[i], "kind"));
        EXPECT_EQ("77", CollectorStandIn::field(records[i], "objectId"));
        EXPECT_EQ("65535", CollectorStandIn::field(records[i], "fieldIndex"));
        EXPECT_EQ(cases[i].decoded, CollectorStandIn::field(records[i], "value"));
    }
    EXPECT_EQ("\"statisticsUpdate\"", CollectorStandIn::field(records[8], "record"));
}

TEST(JavaMemDumpClient, SuppressedDataAndAMissingConnectionWriteNothing) {
    Session suppressed("debugNoMemDumpDataNative=true");
    ASSERT_TRUE(suppressed.connect()) << suppressed.standIn.output();
    // Suppression reports success to the caller, unlike the unconnected case below.
    EXPECT_EQ(0, suppressed.dump.sendPrimitiveFieldValue(1, 2, 3, 5, 4));
    EXPECT_EQ(0, suppressed.dump.sendStatisticsUpdate(1));
    // The update is still sent and follows the suppressed value, so once it has arrived a count of
    // one proves that the value was not written.
    ASSERT_TRUE(suppressed.standIn.waitForFrames("heapRecord", 1, 15));
    EXPECT_EQ(1u, suppressed.standIn.frames("heapRecord").size());

    Session unconnected("");
    EXPECT_EQ(JavaMemDumpClient::STATUS_NOT_CONNECTED, unconnected.dump.sendPrimitiveFieldValue(1, 2, 3, 5, 4));
}

}  // namespace
