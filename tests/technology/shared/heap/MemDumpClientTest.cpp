#include "technology/shared/heap/MemDumpClient.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/TestChannels.h"
#include "util/MD5.h"
#include "util/Socket.h"
#include "util/SocketConnection.h"

namespace {

using technology::shared::heap::MemDumpClient;
using testsupport::ChannelAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::TestInstrumentationChannel;

// The heap-dump channel of an agent of the given technology, with that technology's id width.
class TechnologyDumpClient : public MemDumpClient {
public:
    // The technology is kept here and not passed to the base class, so nothing ties it to the id
    // width. The caller has to supply a matching pair.
    TechnologyDumpClient(ChannelAgent& agent, int32_t technology, IdWidth idWidth)
        : MemDumpClient(&agent, &agent.configuration(), idWidth), technology_(technology) {}
    int32_t getTechnologyType() override { return technology_; }

private:
    int32_t technology_;
};

// A stand-in, an agent whose instrumentation channel is connected to it, and a dump client.
struct DumpSession {
    explicit DumpSession(int32_t technology, MemDumpClient::IdWidth idWidth = MemDumpClient::ID_INT32,
                         const std::string& debugFlags = "debugHandshakeNative=true", const std::string& script = "")
        : standIn(script),
          agent(OptionList{{"collector", "127.0.0.1:" + std::to_string(standIn.port())},
                           {"agentname", "x"},
                           {"sotimeout", "10"},
                           {"ctimeout", "5"},
                           {"debugflags", debugFlags}}),
          instrumentation(agent),
          dump(agent, technology, idWidth) {
        // Done in the body because the channel is itself built from the agent and does not exist
        // yet when the agent is constructed.
        agent.setInstrumentationChannel(&instrumentation);
    }

    // Connects both channels; false with the reason in the test's output.
    bool connect() {
        if (!standIn.ready()) return false;
        if (instrumentation.connect(agent::Client::REASON_FIRST_CONNECT) != 0) return false;
        return dump.connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    }

    // Waits for at least count heap records and returns all that have arrived. A wait that runs
    // out is recorded as a failure but does not end the test, so callers assert the size before
    // they index into the result.
    std::vector<std::string> records(size_t count) {
        EXPECT_TRUE(standIn.waitForFrames("heapRecord", count, 15)) << standIn.record();
        return standIn.frames("heapRecord");
    }

    CollectorStandIn standIn;
    ChannelAgent agent;
    TestInstrumentationChannel instrumentation;
    TechnologyDumpClient dump;
};

// Values come back as they stand in the decoded line: a text keeps its quotes and a number has
// none. That is why expectations read "\"simple\"" but "24".
std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }

// Digests the units with the high byte first, so 0x0141 contributes 01 and then 41, whatever the
// byte order of the machine. The result is quoted so that it compares directly with what field()
// returns.
std::string md5Hex(const std::vector<uint16_t>& units) {
    std::string bytes;
    for (uint16_t unit : units) {
        bytes.push_back(static_cast<char>(unit >> 8));
        bytes.push_back(static_cast<char>(unit & 0xFF));
    }
    util::MD5::Context context;
    uint8_t digest[util::MD5::DIGEST_LENGTH];
    util::MD5::init(context);
    util::MD5::update(context, bytes.data(), static_cast<int64_t>(bytes.size()));
    util::MD5::final(context, digest);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        // High half first: a digest byte of 0xA7 becomes "a7".
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return "\"" + text + "\"";
}

struct TechnologyCase {
    const char* name;
    int32_t technology;
    MemDumpClient::IdWidth idWidth;
    // A class id that exercises the width under test: 70000 does not fit in 16 bits, and 1 << 40
    // does not fit in 32.
    int64_t bigId;
};

class MemDumpRecordTest : public ::testing::TestWithParam<TechnologyCase> {};

// Every record kind, decoded by the stand-in, carries what was written; identifiers in the
// technology's width (absent for the native technology).
TEST_P(MemDumpRecordTest, StandInDecodesEveryRecordAsWritten) {
    const TechnologyCase& c = GetParam();
    // Each technology gets its own session, so the log line counts at the end cover this one dump
    // only.
    DumpSession session(c.technology, c.idWidth);
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage() << session.standIn.output();
    MemDumpClient& dump = session.dump;
    const uint16_t units[] = {'h', 0xE9, 'l', 'l', 'o'};

    // The position of each call is the index used in the table of checks below. Adding or moving a
    // call shifts every later index and the total of 15.
    EXPECT_EQ(0, dump.sendStartDump(3, -5, 7));
    EXPECT_EQ(0, dump.sendClassDumpType(c.bigId, 2, 0x21, "java/lang/String"));
    EXPECT_EQ(0, dump.sendClassDumpType(3, 4, "a", "", "c", -1));
    EXPECT_EQ(0, dump.sendObjectDumpType(11, 12, 24));
    EXPECT_EQ(0, dump.sendObjectArrayDumpType(13, 14, 100));
    // An index of 40000 is expected to arrive as 32767, the largest signed 16-bit value, while the
    // 12 in the next call arrives unchanged. Together they cover both sides of the limit.
    EXPECT_EQ(0, dump.sendObjectReference(2, 15, 16, 40000));
    EXPECT_EQ(0, dump.sendObjectReference(2, 15, 16, 12));
    EXPECT_EQ(0, dump.sendHeapRoot(6, 17));
    EXPECT_EQ(0, dump.sendStackReference(7, 18, 19));
    EXPECT_EQ(0, dump.sendPrimitiveArrayDumpType(20, 8, "[I"));
    EXPECT_EQ(0, dump.sendStringValue(21, 5, units));
    EXPECT_EQ(0, dump.sendSimpleHeapdumpRecord("simple", 1, 2));
    EXPECT_EQ(0, dump.sendStatisticsUpdate(50));
    EXPECT_EQ(0, dump.sendEndDump(1, 2, 3, 4, 5));
    EXPECT_EQ(0, dump.sendAbortDump(9));

    const auto records = session.records(15);
    ASSERT_EQ(15u, records.size());
    // Identifiers are expected as null for technology 4 and as decimal text otherwise, so the same
    // table serves all three cases. With the Java case, id(c.bigId) gives "70000".
    auto id = [&](int64_t value) { return c.technology == 4 ? std::string("null") : std::to_string(value); };
    // Each row names a record by its sending position, a field and that field's raw text. Several
    // rows may look at one record, and fields without a row are not checked.
    const struct {
        size_t index;
        const char* key;
        std::string expected;
    } checks[] = {
        {0, "record", "\"startDump\""},     {0, "kind", "3"},
        {0, "a", "-5"},                      {0, "b", "7"},
        {1, "classId", id(c.bigId)},         {1, "superclassId", id(2)},
        {1, "flags", "33"},                  {1, "name", "\"java/lang/String\""},
        {2, "record", "\"classDump2\""},     {2, "classId", id(3)},
        {2, "text2", "\"\""},                {2, "text3", "\"c\""},
        {2, "b", "-1"},                      {3, "objectId", id(11)},
        {3, "classId", id(12)},              {3, "size", "24"},
        {4, "elementClassId", id(14)},       {4, "length", "100"},
        {5, "index", "32767"},               {5, "toId", id(16)},
        {6, "index", "12"},                  {7, "record", "\"heapRoot\""},
        {7, "objectId", id(17)},             {8, "secondId", id(19)},
        {9, "text", "\"[I\""},               {9, "value", "8"},
        {10, "length", "5"},                 {10, "text", "\"h\\u00e9llo\""},
        {11, "text", "\"simple\""},          {11, "a", "1"},
        {12, "value", "50"},                 {13, "values", "[1, 2, 3, 4, 5]"},
        {14, "code", "9"},
    };
    for (const auto& check : checks) {
        EXPECT_EQ(check.expected, field(records[check.index], check.key)) << check.index << " " << check.key;
    }
    // Counts of exactly one also catch a message that is logged twice, which a plain search would
    // miss.
    EXPECT_EQ(1, session.agent.countLogLines("START_EVENT: Heap dump started successfully"));
    EXPECT_EQ(1, session.agent.countLogLines("END_EVENT: Heap dump ended successfully"));
    EXPECT_EQ(1, session.agent.countLogLines("ABORT_EVENT: Heap dump aborted. Code 9"));
    EXPECT_EQ(1, session.agent.countLogLines("Memory dump channel connected successfully "));
    EXPECT_EQ(1, session.agent.countLogLines("MemDumpClient::finishHandshake"));
}

// The case name becomes part of the test name, so it may hold only letters and digits. The 1 is
// widened to 64 bits before the shift, because shifting a 32-bit int by 40 is undefined.
INSTANTIATE_TEST_SUITE_P(Technologies, MemDumpRecordTest,
                         ::testing::Values(TechnologyCase{"Java", agent::BaseAgent::TECHNOLOGY_JAVA,
                                                          MemDumpClient::ID_INT32, 70000},
                                           TechnologyCase{"DotNet", agent::BaseAgent::TECHNOLOGY_DOTNET,
                                                          MemDumpClient::ID_INT64, int64_t(1) << 40},
                                           TechnologyCase{"Native", agent::BaseAgent::TECHNOLOGY_NATIVE,
                                                          MemDumpClient::ID_NONE, 1}),
                         [](const ::testing::TestParamInfo<TechnologyCase>& info) { return info.param.name; });

// String values at and past their limit, and the values the runtime may hand over broken.
TEST(MemDumpStringValueTest, LimitsAndBrokenValues) {
    DumpSession session(agent::BaseAgent::TECHNOLOGY_JAVA);
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage();
    std::vector<uint16_t> text(70000);
    // The values run from 0x20 to 0xD01F and then start again, at i = 53248. They stay clear of
    // control characters below 0x20 and of the surrogates from 0xD800 on, so every unit is a valid
    // character by itself.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint16_t>(0x20 + i % 0xD000);
    // The first 65535 units are the expected content for two cases: the text at the limit and the
    // one of 70000 that is cut down to it.
    const std::vector<uint16_t> limit(text.begin(), text.begin() + 65535);
    // The flag sent tells whether a record should reach the collector. A null logLine means that
    // no message is checked for that case.
    const struct {
        const char* name;
        int64_t length;
        const uint16_t* units;
        bool sent;
        const char* logLine;
    } cases[] = {
        {"at the limit", 65535, text.data(), true, nullptr},
        {"past the limit", 70000, text.data(), true, "Truncating String value from length of 70000 to 65535"},
        {"empty", 0, text.data(), true, nullptr},
        {"negative length", -1, text.data(), false, "Error sending String value, invalid length provided by VM: -1"},
        {"null text", 3, nullptr, false, "Error sending String value, NULL - String reported by VM"},
        {"implausible address", 3, reinterpret_cast<const uint16_t*>(uintptr_t(8)), false,
         "Got a likely invalid pointer while sending string-value: 00000008, string-length: 3, ignoring string"},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        // A refused value still answers 0, so the caller's dump goes on; only the log tells of it.
        // Ids follow the number of records sent so far, giving 100, 101, 102 and then 103 for all
        // three refused values.
        EXPECT_EQ(0, session.dump.sendStringValue(static_cast<int64_t>(expected + 100), c.length, c.units)) << c.name;
        if (c.sent) ++expected;
    }
    // This marker follows the three refused values. With three strings sent it must be the fourth
    // record, at index 3, which proves that the refused ones put nothing on the wire.
    ASSERT_EQ(0, session.dump.sendStatisticsUpdate(1));
    const auto records = session.records(expected + 1);
    ASSERT_EQ(expected + 1, records.size());
    EXPECT_EQ("65535", field(records[0], "length"));
    EXPECT_EQ(md5Hex(limit), field(records[0], "md5"));
    EXPECT_EQ("65535", field(records[1], "length"));
    // The same digest as for the first record shows that truncation keeps the beginning of the
    // text and alters nothing in it.
    EXPECT_EQ(md5Hex(limit), field(records[1], "md5"));
    EXPECT_EQ("0", field(records[2], "length"));
    EXPECT_EQ("\"statisticsUpdate\"", field(records[3], "record"));
    for (const auto& c : cases) {
        if (c.logLine != nullptr) {
            EXPECT_EQ(1, session.agent.countLogLines(c.logLine)) << c.name;
        }
    }
}

// With debugNoMemDumpDataNative only the control records and raw bytes reach the collector.
TEST(MemDumpSuppressionTest, DataRecordsAreSkippedWhileTheFlagIsSet) {
    DumpSession session(agent::BaseAgent::TECHNOLOGY_JAVA, MemDumpClient::ID_INT32, "debugNoMemDumpDataNative=true");
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage();
    MemDumpClient& dump = session.dump;
    const uint16_t units[] = {'x'};
    const uint8_t rawStatistics[] = {5, 0, 0, 0, 42};

    EXPECT_EQ(0, dump.sendStartDump(1, 0, 0));
    // From here to the simple record, ten calls are suppressed. They answer 0 just like a sent
    // record, so only the collector's side can show the difference.
    EXPECT_EQ(0, dump.sendClassDumpType(1, 2, 0, "C"));
    EXPECT_EQ(0, dump.sendClassDumpType(1, 2, "a", "b", "c", 3));
    EXPECT_EQ(0, dump.sendObjectDumpType(1, 2, 3));
    EXPECT_EQ(0, dump.sendObjectArrayDumpType(1, 2, 3));
    EXPECT_EQ(0, dump.sendObjectReference(1, 2, 3, 4));
    EXPECT_EQ(0, dump.sendHeapRoot(1, 2));
    EXPECT_EQ(0, dump.sendStackReference(1, 2, 3));
    EXPECT_EQ(0, dump.sendPrimitiveArrayDumpType(1, 2, "t"));
    EXPECT_EQ(0, dump.sendStringValue(1, 1, units));
    EXPECT_EQ(0, dump.sendSimpleHeapdumpRecord("s", 1, 2));
    EXPECT_EQ(0, dump.sendBytes(rawStatistics, sizeof rawStatistics));
    EXPECT_EQ(0, dump.sendEndDump(0, 0, 0, 0, 0));

    // Of the thirteen calls only the start, the raw block and the end remain, in that order.
    const auto records = session.records(3);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("\"startDump\"", field(records[0], "record"));
    EXPECT_EQ("42", field(records[1], "value"));
    EXPECT_EQ("\"endDump\"", field(records[2], "record"));
}

// The session is built but connect() is left out, so the ten calls below find no open channel and
// each must answer with the status instead of 0.
TEST(MemDumpConnectionTest, WithoutConnectionEveryRecordAnswers106) {
    DumpSession session(agent::BaseAgent::TECHNOLOGY_JAVA);
    MemDumpClient& dump = session.dump;
    const uint16_t units[] = {'x'};
    const uint8_t byte = 1;
    const int32_t results[] = {
        dump.sendStartDump(1, 0, 0),         dump.sendStatisticsUpdate(1),
        dump.sendEndDump(0, 0, 0, 0, 0),     dump.sendAbortDump(1),
        dump.sendBytes(&byte, 1),            dump.sendClassDumpType(1, 2, 0, "C"),
        dump.sendObjectDumpType(1, 2, 3),    dump.sendObjectReference(1, 2, 3, 4),
        dump.sendStringValue(1, 1, units),   dump.sendSimpleHeapdumpRecord("s", 1, 2),
    };
    for (int32_t result : results) EXPECT_EQ(MemDumpClient::STATUS_NOT_CONNECTED, result);
}

// Connected: small records are coalesced (TCP_NODELAY off) and an empty raw block sends nothing.
TEST(MemDumpConnectionTest, ConnectSwitchesNoDelayOffAndEmptyBytesSendNothing) {
    DumpSession session(agent::BaseAgent::TECHNOLOGY_JAVA);
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage();
    // Starts at -1 so that the 0 expected below can only come from the socket option.
    apr_int32_t noDelay = -1;
    ASSERT_EQ(APR_SUCCESS, session.dump.getConnection()->getSocketOption(util::Socket::OPTION_TCP_NODELAY, &noDelay));
    EXPECT_EQ(0, noDelay);
    EXPECT_EQ(0, session.dump.sendBytes("x", 0));
    // Checks the buffer as well as the collector: a stray byte could otherwise wait here unnoticed
    // until the next record.
    EXPECT_EQ(0u, session.dump.getConnection()->getBufferedLength());
    EXPECT_EQ(0, session.dump.sendAbortDump(3));
    const auto records = session.records(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("\"abortDump\"", field(records[0], "record"));
}

// A dump whose collector went away: a record fails with the connection's status, which becomes
// the last error; the records after it answer 106.
TEST(MemDumpConnectionTest, LostCollectorFailsTheRecordAndKeepsTheError) {
    DumpSession session(agent::BaseAgent::TECHNOLOGY_JAVA, MemDumpClient::ID_INT32, "debugHandshakeNative=true",
                        R"({"channels": {"Heap Dump": {"after": "close"}}})");
    ASSERT_TRUE(session.connect()) << session.dump.getLastError().getMessage();
    ASSERT_TRUE(session.standIn.waitForFrames("end", 1, 15)) << session.standIn.record();
    int32_t result = 0;
    // A write to a connection that the peer has closed can succeed at first, because the system
    // only buffers it. The loop therefore retries up to 200 times with 10 ms between attempts,
    // about 2 s, until a failure shows.
    for (int attempt = 0; attempt < 200 && result == 0; ++attempt) {
        result = session.dump.sendStatisticsUpdate(attempt);
        if (result == 0) apr_sleep(10000);
    }
    ASSERT_NE(0, result);
    // The first failure must be the connection's own status. Getting the not-connected status here
    // would mean that the real cause was lost.
    EXPECT_NE(MemDumpClient::STATUS_NOT_CONNECTED, result);
    EXPECT_EQ(result, session.dump.getLastError().getCode());
    EXPECT_EQ(MemDumpClient::STATUS_NOT_CONNECTED, session.dump.sendStatisticsUpdate(0));
    // Still one line after the second failing call above: answering that there is no connection
    // does not log the exception again.
    EXPECT_EQ(1, session.agent.countLogLines("MemDumpClient::sendStatisticsUpdate() --- EXCEPTION: rv:"));
}

}  // namespace
