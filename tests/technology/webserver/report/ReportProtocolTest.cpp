/*
 * Checks the record format from both ends: what the writer puts into a datagram, and what the
 * reader makes of it or refuses. A ReportProtocol with a sink writes: a begin call and puts fill
 * its buffer, and the end call hands the record to the sink. One without a sink reads: bytes are
 * copied into its storage, prepareParse gets their count, and parse turns one record at a time
 * into visitor calls. Most comparisons use a recording visitor's text, which puts written and read
 * calls side by side. Hand-built datagrams bring deliberate errors to the reader.
 */
#include "technology/webserver/report/ReportProtocol.h"

#include <gtest/gtest.h>

#include <apr_pools.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportSink.h"
#include "technology/webserver/report/UdpReportSink.h"
#include "util/Bin.h"

namespace {

using technology::ws::ProxyEnterReport;
using technology::ws::ProxyExitReport;
using technology::ws::ReportPoolImpl;
using technology::ws::ReportProtocol;
using technology::ws::ReportSink;
using technology::ws::RequestVisitor;
using technology::ws::SubAgentProperties;
using technology::ws::UdpReportSink;
using technology::ws::WebserverMetricsReport;
using testsupport::describeReport;
using testsupport::RecordingVisitor;

class MemorySink : public ReportSink {
public:
    // Copies the bytes, because the writer fills its buffer again for the next record. Returning
    // true makes the writer take the send as done.
    bool send(const uint8_t* bytes, uint64_t size) override {
        records.emplace_back(bytes, bytes + size);
        return true;
    }
    // One entry per send, in send order, so the length tells how many datagrams would have gone
    // out.
    std::vector<std::vector<uint8_t>> records;
};

// Owns an APR pool for one scope. Whatever takes memory from it must be declared after it, so that
// it is destroyed first.
class Pool {
public:
    Pool() { apr_pool_create(&pool_, nullptr); }
    ~Pool() { apr_pool_destroy(pool_); }
    apr_pool_t* get() const { return pool_; }

private:
    apr_pool_t* pool_ = nullptr;
};

// Bits are set in both halves, so an id cut to its low 32 bits (0x12345678) would show up in the
// compared text.
constexpr uint64_t SLAVE = 0x0700000012345678ull;

// What a sub-agent writes for one record, replayed on any visitor.
struct RecordCase {
    // Becomes the suffix of the gtest name, so it must be unique in the table and free of spaces
    // and punctuation.
    const char* name;
    // The round trip runs this twice, on the real writer and on a recording visitor, so it has to
    // make the same calls with the same values both times.
    std::function<void(RequestVisitor&)> write;
};

// The leading zero byte would make the blob arrive empty if it were handled as zero-terminated
// text.
const uint8_t BLOB_BYTES[] = {0x00, 0xFF, 0x80, 0x7F};

// The order is tied to the ids in RecordIdsAndNullText, which are matched by index: a new case
// needs its id at the same place there. A case must write exactly one record, since that test
// expects one send per case.
const RecordCase RECORDS[] = {
    {"Entry",
     [](RequestVisitor& v) {
         v.beginWebRequestEntry(SLAVE);
         v.putUtf8String(1, "/shop/caf\xC3\xA9");
         // Null has a form of its own, a length of -1, which keeps it apart from the empty text
         // under key 5.
         v.putUtf8String(2, nullptr);
         v.putUtf8String(5, "");
         v.putString(19, "GET");
         // The extremes of both widths reveal a lost sign or a value cut to fewer bytes: INT64_MIN
         // has nothing but its top bit set.
         v.putLong(3, INT64_MIN);
         v.putLong(17, INT64_MAX);
         v.putInt(4, INT32_MIN);
         v.putInt(52, INT32_MAX);
         // Key 20 is used twice in one record: a repeated key adds another pair and does not
         // replace the first. The two values cover empty and null.
         v.putStringPair(20, "Accept", "");
         v.putStringPair(20, "X-Null", nullptr);
         v.putInt(112, -1);
         v.endWebRequestEntry();
     }},
    {"Exit",
     [](RequestVisitor& v) {
         v.beginWebRequestExit(UINT64_MAX);
         v.putLong(26, 0);
         v.putInt(30, 200);
         v.putStringPair(29, "Content-Type", "text/html");
         v.putStringPair(31, "q", "1");
         v.endWebRequestExit();
     }},
    {"EmptyExit",
     [](RequestVisitor& v) {
         // The smallest exit: the 10-byte header and the 8-byte id, 18 bytes without a field.
         v.beginWebRequestExit(0);
         v.endWebRequestExit();
     }},
    {"EndUserAction",
     [](RequestVisitor& v) {
         v.beginEndUserAction(SLAVE);
         v.putUtf8String(35, "Mozilla/5.0");
         v.putLong(38, 1);
         v.putInt(41, -7);
         util::Bin body(BLOB_BYTES, sizeof(BLOB_BYTES));
         v.putBlob(53, body);
         v.endEndUserAction();
     }},
    {"MobileEndUserAction",
     [](RequestVisitor& v) {
         v.beginMobileEndUserAction(SLAVE);
         v.putUtf8String(42, "http://h/p");
         // A blob without bytes is valid; it is a negative length that the reader refuses.
         util::Bin empty;
         v.putBlob(48, empty);
         v.putInt(49, 3);
         v.endMobileEndUserAction();
     }},
    {"WebserverMetrics",
     [](RequestVisitor& v) {
         WebserverMetricsReport r;
         r.id = SLAVE;
         r.requests = UINT64_MAX;
         r.bytes = 12345;
         r.idleWorkers = 1;
         r.busyWorkers = 2;
         r.maxWorkers = UINT32_MAX;
         r.startTime = 1000;
         r.sampleTime = 3000;
         r.uptime = 2000;
         // Six different values, 10 to 15, make a swapped or shifted slot visible in the text.
         for (uint32_t i = 0; i < 6; ++i) r.extra[i] = 10 + i;
         v.sendWebserverMetrics(r);
     }},
    {"SubAgentProperties",
     [](RequestVisitor& v) {
         SubAgentProperties p;
         p.id = SLAVE;
         p.name = "quorVanelWebServerSharedMemory";
         p.properties["pid"] = "4711";
         p.properties["empty"] = "";
         // Slots 1 and 2 keep their default between two set ones, so a value that moved to a
         // neighbouring slot would be noticed.
         p.values[0] = 1;
         p.values[3] = UINT64_MAX;
         v.sendSubAgentProperties(p);
     }},
    {"SubAgentPropertiesWithoutProperties",
     [](RequestVisitor& v) {
         SubAgentProperties p;
         p.id = 1;
         v.sendSubAgentProperties(p);
     }},
    {"SubAgentStatus", [](RequestVisitor& v) { v.sendSubAgentStatus(SLAVE, UINT32_MAX); }},
    {"ProxyEnter",
     [](RequestVisitor& v) {
         ProxyEnterReport r;
         r.id = SLAVE;
         r.start = UINT64_MAX;
         r.cpuTime = UINT64_MAX;
         r.sequenceNumber = 1;
         r.tagNumber = 2;
         r.subAgentId = 3;
         r.requestTagNumber = 4;
         r.originAgentId = 5;
         r.originTagId = 6;
         v.sendProxyEnter(r);
     }},
    {"ProxyExit",
     [](RequestVisitor& v) {
         ProxyExitReport r;
         r.id = SLAVE;
         r.end = 99;
         r.cpuTime = 0;
         r.sequenceNumber = 1;
         r.tagNumber = 2;
         r.sharedCounter = 3;
         r.uri = "/backend/caf\xC3\xA9";
         r.query = "";
         r.method = "POST";
         r.status = 502;
         v.sendProxyExit(r);
     }},
};

class ReportRoundTripTest : public ::testing::TestWithParam<RecordCase> {};

// Written through the pool and the real UDP sink, read back by the reader: the same calls.
TEST_P(ReportRoundTripTest, ArrivesAsTheSameVisitorCalls) {
    // Declared first so that it is destroyed last: the report pool and the sink below are built on
    // this APR pool.
    Pool memory;
    // Has to exist before the sink, which is given the port this receiver listens on.
    testsupport::ReportReceiver receiver;
    ReportPoolImpl pool(memory.get(), nullptr, std::make_unique<UdpReportSink>(memory.get(), nullptr, receiver.port()),
                        SLAVE);
    {
        // The inner scope ends the borrowing before the datagram is examined and well before the
        // pool is destroyed.
        technology::ws::BorrowedReport report(pool);
        GetParam().write(*report);
    }
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(receiver.receive(datagram));
    // Stops the test on a short datagram, because the iterators and indexes below reach into the
    // first eight bytes.
    ASSERT_GE(datagram.size(), 10u);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x33, 0x2B, 0x8F}), std::vector<uint8_t>(datagram.begin(), datagram.begin() + 4));
    // The size stands big-endian in bytes 4 to 7 and counts the whole datagram, header included:
    // an exit without fields has 0, 0, 0, 18 there.
    const uint32_t size = (uint32_t{datagram[4]} << 24) | (uint32_t{datagram[5]} << 16) | (uint32_t{datagram[6]} << 8) |
                          datagram[7];
    EXPECT_EQ(datagram.size(), size);

    RecordingVisitor expected;
    // The same calls go straight to a recording visitor, so the expectation needs no hand-written
    // text and follows any change to the table.
    GetParam().write(expected);
    EXPECT_EQ(expected.text(), describeReport(datagram));
}

INSTANTIATE_TEST_SUITE_P(Records, ReportRoundTripTest, ::testing::ValuesIn(RECORDS),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(ReportProtocolTest, RecordIdsAndNullText) {
    MemorySink sink;
    // One writer serves the whole table, so this also checks that nothing of one record leaks into
    // the next. It works without a log.
    ReportProtocol writer(nullptr, &sink);
    for (const RecordCase& c : RECORDS) c.write(writer);
    ASSERT_EQ(std::size(RECORDS), sink.records.size());
    // One id per entry of RECORDS, in table order. Ids 1 and 7 stand twice because two cases write
    // each of them.
    const uint16_t ids[] = {0, 1, 1, 2, 3, 5, 7, 7, 8, 9, 10};
    for (size_t i = 0; i < std::size(ids); ++i) {
        // The record id is the big-endian pair after the 4-byte version and the 4-byte size.
        EXPECT_EQ(ids[i], (sink.records[i][8] << 8) | sink.records[i][9]) << RECORDS[i].name;
    }
    // Key 2 of the entry: type 3, key 2, marker 1209, length -1.
    const std::vector<uint8_t> nullText = {3, 0, 2, 0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t>& entry = sink.records[0];
    // Searched for anywhere in the entry, since the offset depends on the length of the text
    // written before it.
    EXPECT_NE(entry.end(), std::search(entry.begin(), entry.end(), nullText.begin(), nullText.end()));
}

TEST(ReportProtocolTest, EventBlockCarriesItsBytesAndFlushesBelowReserve) {
    MemorySink sink;
    ReportProtocol writer(nullptr, &sink);
    // Hands out the writer's own buffer, already past the header: events are put into it directly,
    // and endEventBlock completes and sends the record.
    agent::communication::ByteBuffer* events = writer.beginEventBlock();
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    events->put(bytes, sizeof(bytes));
    writer.endEventBlock();
    ASSERT_EQ(1u, sink.records.size());
    EXPECT_EQ("beginEventBlock\nendEventBlock 5:0102030405\n", describeReport(sink.records[0]));

    events = writer.beginEventBlock();
    // Leaves exactly the reserve free. With a limit of 65500 and a 10-byte header, 65490 bytes
    // remain, so the fill is 64490 bytes and the position becomes 64500.
    std::vector<uint8_t> fill(events->remaining() - ReportProtocol::EVENT_BLOCK_RESERVE, 0xAB);
    events->put(fill.data(), static_cast<uint32_t>(fill.size()));
    writer.ensureSpace();  // exactly 1000 free
    EXPECT_EQ(1u, sink.records.size());
    // One byte more tips the balance: ensureSpace sends when less than the reserve is free, not
    // when exactly the reserve is.
    events->put(uint8_t{0xCD});
    writer.ensureSpace();  // 999 free
    ASSERT_EQ(2u, sink.records.size());
    // The flushed record holds what was written and no padding: 65500 - 999 = 64501 bytes.
    EXPECT_EQ(ReportProtocol::CAPACITY - 999, sink.records[1].size());
    // The flush opens a new block at once. The pointer from beginEventBlock stays usable and
    // stands right after the new 10-byte header.
    EXPECT_TRUE(writer.isWriting());
    EXPECT_EQ(10u, events->position());
    // Ending a block in which nothing was put still sends a record, one with 0 event bytes.
    writer.endEventBlock();
    ASSERT_EQ(3u, sink.records.size());
    EXPECT_EQ("beginEventBlock\nendEventBlock 0:\n", describeReport(sink.records[2]));
}

struct Utf8Case {
    const char* name;
    const char* text;
    const char* sent;  // as the recording visitor shows it
    // True when the text must go out unchanged and without a log line.
    bool valid;
};

// In an invalid text each byte from 0x80 up becomes one question mark and ASCII stays, so the
// length is kept: C3 followed by "(" gives "?(". C0 and C1 could only start overlong forms, and F5
// would lie beyond the last Unicode code point, so these leads are refused whatever follows.
const Utf8Case UTF8_CASES[] = {
    {"Ascii", "plain", "[plain]", true},
    {"TwoByte", "caf\xC3\xA9", "[caf\\xC3\\xA9]", true},
    {"ThreeByte", "\xE2\x82\xAC", "[\\xE2\\x82\\xAC]", true},
    {"FourByte", "\xF0\x9F\x98\x80", "[\\xF0\\x9F\\x98\\x80]", true},
    {"Latin1", "caf\xE9", "[caf?]", false},
    {"LeadC0", "\xC0\x80", "[??]", false},
    {"LeadC1", "\xC1\xBF", "[??]", false},
    {"LeadF5", "\xF5\x80\x80\x80", "[????]", false},
    {"LeadFF", "\xFF", "[?]", false},
    {"StrayContinuation", "a\x80z", "[a?z]", false},
    {"EndsInsideSequence", "ab\xE2\x82", "[ab??]", false},
    {"BadContinuation", "\xC3(", "[?(]", false},
    {"Empty", "", "[]", true},
};

class Utf8CheckTest : public ::testing::TestWithParam<Utf8Case> {};

// The log shows bytes that are no UTF-8 as "\xnn" (the invalid texts here hold no valid
// sequence).
std::string asLoggedBytes(const char* text) {
    std::string out;
    for (const char* p = text; *p != 0; ++p) {
        // Where char is signed, 0xE9 would be negative and pass the test for ASCII below; the cast
        // prevents that.
        const uint8_t b = static_cast<uint8_t>(*p);
        if (b < 0x80) {
            out += *p;
        } else {
            // Four characters and the final zero are needed, for example \xe9 in lower-case
            // digits.
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

TEST_P(Utf8CheckTest, InvalidTextIsLoggedAndSentWithQuestionMarks) {
    const Utf8Case& c = GetParam();
    testsupport::LogCapture log;
    MemorySink sink;
    ReportProtocol writer(log.get(), &sink);
    writer.beginWebRequestEntry(1);
    writer.putUtf8String(1, c.text);
    writer.endWebRequestEntry();
    ASSERT_EQ(1u, sink.records.size());
    EXPECT_EQ(std::string("beginWebRequestEntry 1\nstring 1 ") + c.sent + "\nendWebRequestEntry\n",
              describeReport(sink.records[0]));
    // The log shows the original bytes, not the cleaned text, so the sender of a bad text can be
    // traced.
    const std::string line = "Unexpected invalid UTF-8 '" + asLoggedBytes(c.text) + "' => discarding non-ASCII chars";
    // The first count wants the exact line, the second any line with this start, so an additional
    // warning with different bytes fails too.
    EXPECT_EQ(c.valid ? 0 : 1, log.countLines(line)) << log.text();
    EXPECT_EQ(c.valid ? 0 : 1, log.countLines("Unexpected invalid UTF-8")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8CheckTest, ::testing::ValuesIn(UTF8_CASES),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(ReportProtocolTest, PutStringReplacesEveryHighByte) {
    MemorySink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.beginWebRequestEntry(1);
    // Unlike putUtf8String, putString does not accept even a valid sequence: the two bytes of C3
    // A9 become two question marks. A pair has both its name and its value treated this way.
    writer.putString(18, "caf\xC3\xA9");
    writer.putStringPair(20, "N\xE9", "v\xC3\xA9");
    writer.endWebRequestEntry();
    ASSERT_EQ(1u, sink.records.size());
    EXPECT_EQ("beginWebRequestEntry 1\nstring 18 [caf??]\npair 20 [N?] [v??]\nendWebRequestEntry\n",
              describeReport(sink.records[0]));
}

// After the record header (18 bytes), a text of this length leaves free bytes remaining.
std::string fillerFor(uint32_t free) { return std::string(ReportProtocol::CAPACITY - 18 - free - 10, 'f'); }

struct OverflowCase {
    const char* name;
    // Bytes left in the buffer when write is called.
    uint32_t free;
    std::function<void(ReportProtocol&)> write;
    // The byte count the log line names. For a text it is the length plus 3, not the whole space
    // the field takes.
    int reported;
};

// The first four miss by a single byte. An int takes type 1 + key 2 + value 4 = 7 with 6 free;
// "abc" takes type 1 + key 2 + marker 2 + length 4 + text 3 + final zero 1 = 13 with 12 free; the
// blob takes 1 + 2 + 4 + 10 = 17 with 16 free. The last text is larger than the whole buffer.
const OverflowCase OVERFLOW_CASES[] = {
    {"Int", 6, [](ReportProtocol& w) { w.putInt(4, 1); }, 7},
    {"Long", 10, [](ReportProtocol& w) { w.putLong(3, 1); }, 11},
    {"String", 12, [](ReportProtocol& w) { w.putUtf8String(1, "abc"); }, 6},
    {"Blob", 16, [](ReportProtocol& w) { w.putBlob(48, util::Bin("0123456789", 10)); }, 15},
    {"HugeText", 65000, [](ReportProtocol& w) { w.putString(1, std::string(70000, 'x').c_str()); }, 70003},
};

class OverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(OverflowTest, RecordIsDroppedWholeAndTheNextGoesOut) {
    const OverflowCase& c = GetParam();
    testsupport::LogCapture log;
    MemorySink sink;
    ReportProtocol writer(log.get(), &sink);
    writer.beginWebRequestEntry(1);
    // Brings the position to the limit less c.free. A text costs 10 bytes beside its characters,
    // so for 6 free bytes the filler has 65500 - 18 - 6 - 10 = 65466 characters and ends at 65494.
    writer.putUtf8String(2, fillerFor(c.free).c_str());
    c.write(writer);
    writer.putInt(52, 9);  // ignored: the record is given up
    writer.endWebRequestEntry();
    // A record that lost a field is not sent in part: the end call gives nothing to the sink.
    EXPECT_TRUE(sink.records.empty());
    // Logged once, although another put and the end call follow the overflow.
    EXPECT_EQ(1, log.countLines("ReportProtocol: BufferOverflowException. Position: " +
                                std::to_string(ReportProtocol::CAPACITY - c.free) +
                                ", Limit: 65500, Tried to write " + std::to_string(c.reported) + " bytes"))
        << log.text();

    // The next begin must clear the given-up state and the buffer, otherwise one oversized record
    // would silence this writer.
    writer.beginWebRequestExit(1);
    writer.putInt(30, 200);
    writer.endWebRequestExit();
    ASSERT_EQ(1u, sink.records.size());
    EXPECT_EQ("beginWebRequestExit 1\nint 30 200\nendWebRequestExit\n", describeReport(sink.records[0]));
}

INSTANTIATE_TEST_SUITE_P(Fields, OverflowTest, ::testing::ValuesIn(OVERFLOW_CASES),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

TEST(ReportProtocolTest, OptionalHeadersGiveWayToMandatoryKeys) {
    testsupport::LogCapture log;
    MemorySink sink;
    ReportProtocol writer(log.get(), &sink);
    writer.beginWebRequestEntry(1);
    writer.putUtf8String(1, "/big");
    const std::string value(1000, 'v');
    // A pair named "H10" takes 1 + 2 + (2 + 4 + 4) + (2 + 4 + 1001) = 1020 bytes, so at most 64 of
    // the hundred fit into 65500 bytes. A pair without room is skipped and counted, and does not
    // give up the record.
    for (int i = 0; i < 100; ++i) writer.putStringPair(20, ("H" + std::to_string(i)).c_str(), value.c_str());
    writer.putInt(51, 7);
    writer.putInt(52, 8);
    writer.endWebRequestEntry();
    ASSERT_EQ(1u, sink.records.size());
    const std::string text = describeReport(sink.records[0]);
    EXPECT_NE(std::string::npos, text.find("string 1 [/big]\npair 20 [H0] "));
    // Both ints were put after the buffer had run out for headers and still have to arrive, as the
    // last fields.
    EXPECT_NE(std::string::npos, text.find("int 51 7\nint 52 8\nendWebRequestEntry\n"));
    const uint64_t skipped = writer.getSkippedFieldCount();
    // At least 36 pairs cannot fit. The looser bound leaves the amount kept back for mandatory
    // keys open; the upper bound demands that some headers went out.
    EXPECT_GT(skipped, 30u);
    EXPECT_LT(skipped, 100u);
    // One line per record with the total, instead of one per header.
    EXPECT_EQ(1, log.countLines("ReportProtocol: " + std::to_string(skipped) +
                                " optional fields did not fit into record 0 and were skipped"));
    EXPECT_EQ(0, log.countLines("BufferOverflowException"));
}

// Datagram bytes, big-endian.
class Bytes {
public:
    // Returns the object itself so that a datagram can be written as one chain of calls.
    Bytes& u8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    // The high byte goes first, and the wider types build on this: 1209 becomes 0x04, 0xB9.
    Bytes& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Bytes& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // Adds the characters alone, without a final zero. A case that needs the zero adds u8(0), and
    // others leave it out on purpose.
    Bytes& text(const std::string& t) {
        data.insert(data.end(), t.begin(), t.end());
        return *this;
    }
    // Header with the size patched to the whole datagram (or to size when not 0).
    static std::vector<uint8_t> record(uint16_t id, const Bytes& body, uint32_t size = 0, uint32_t version = 20130703) {
        Bytes out;
        // The size is not known yet, so four zero bytes hold its place until the body has been
        // appended.
        out.u32(version).u32(0).u16(id);
        out.data.insert(out.data.end(), body.data.begin(), body.data.end());
        const uint32_t n = size != 0 ? size : static_cast<uint32_t>(out.data.size());
        // Writes the size over bytes 4 to 7 with shifts of 24, 16, 8 and 0: 22 becomes 0, 0, 0,
        // 22.
        for (int i = 0; i < 4; ++i) out.data[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        return out.data;
    }
    std::vector<uint8_t> data;
};

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> datagram;
    // The full text expected from describeReport, including the number after "refused".
    const char* result;
};

std::vector<RefusalCase> refusalCases() {
    const Bytes slave = Bytes().u64(1);
    // Puts the fields behind an 8-byte id of 1 in a record with id 0, so parsing gets as far as
    // the field under test.
    auto entry = [&](Bytes fields) {
        Bytes body = slave;
        body.data.insert(body.data.end(), fields.data.begin(), fields.data.end());
        return Bytes::record(0, body);
    };
    // The size was set before the last byte is taken off: 22 bytes are declared and 21 are there.
    std::vector<uint8_t> shortened = Bytes::record(8, Bytes().u64(1).u32(2));
    shortened.pop_back();
    // The reverse of the case above: 25 bytes are present but 24 are declared, so the datagram is
    // complete and the int crosses the end of its record.
    std::vector<uint8_t> fieldCut = entry(Bytes().u8(1).u16(4).u32(5));
    fieldCut[7] = static_cast<uint8_t>(fieldCut.size() - 1);  // the record ends inside the i32
    // Lengths and counts are checked against the record's end before they are used. 0x7FFFFFFF
    // added to a position would pass the signed 32-bit range, and a count of 0x10000000 could
    // never be backed by the bytes that follow. A text's length includes its final zero, so "abc"
    // with length 3 lacks it.
    return {
        {"WrongVersion", Bytes::record(8, Bytes().u64(1).u32(2), 0, 20130704),
         "refused 70024: Wrong protocol version number: 20130704 received (20130703 expected)"},
        {"SizeSeven", Bytes::record(8, Bytes().u64(1).u32(2), 7), "refused 70024: Invalid package size: 7"},
        {"ShorterThanDeclared", shortened, "refused 0: Buffer does not contain complete message"},
        {"ShorterThanHeader", {0x01, 0x33, 0x2B, 0x8F, 0x00}, "refused 0: Buffer does not contain complete message"},
        {"Id6", Bytes::record(6, Bytes()), "refused 70024: Received package with invalid header report id 6 and size 10"},
        {"Id11", Bytes::record(11, Bytes().u32(0)),
         "refused 70024: Received package with invalid header report id 11 and size 14"},
        {"FieldType9", entry(Bytes().u8(9).u16(1).u32(0)), "refused 70024: Invalid data type: 9"},
        {"NegativeBlob", entry(Bytes().u8(5).u16(48).u32(0xFFFFFFFF)), "refused 70024: Inconsistent blob"},
        {"BlobPastTheEnd", entry(Bytes().u8(5).u16(48).u32(100).text("ab")),
         "refused 70024: Blob of 100 bytes runs past the end of record 0"},
        {"StringPastTheEnd", entry(Bytes().u8(3).u16(1).u16(1209).u32(50).text("abc")),
         "refused 70024: String of 50 bytes runs past the end of record 0"},
        {"StringWithoutFinalZero", entry(Bytes().u8(3).u16(1).u16(1209).u32(3).text("abc")),
         "refused 70024: String of 3 bytes lacks its final 0"},
        {"PairValueWithoutFinalZero",
         entry(Bytes().u8(4).u16(20).u16(1209).u32(2).text("a").u8(0).u16(1209).u32(1).text("b")),
         "refused 70024: String of 1 bytes lacks its final 0"},
        {"WrongMarker", entry(Bytes().u8(3).u16(1).u16(1208).u32(1).u8(0)), "refused 0: CCSID_UTF8 mismatch"},
        {"FieldCutByRecordEnd", fieldCut, "refused 70024: Record 0 of size 24 ends inside a field"},
        {"MetricsTooShort", Bytes::record(5, Bytes().u64(1)), "refused 70024: Record 5 of size 18 ends inside a field"},
        {"PropertyCountTooLarge",
         Bytes::record(7, Bytes().u64(1).u16(1209).u32(1).text("n").u32(0x10000000).u64(0)),
         "refused 70024: Invalid property count 268435456"},
        {"PropertyStringPastTheEnd",
         Bytes::record(7, Bytes().u64(1).u16(1209).u32(1000).text("n").u32(0).u64(0).u64(0)),
         "refused 70024: String of 1000 bytes runs past the end of record 7"},
        {"ProxyExitUriPastTheEnd",
         Bytes::record(10, Bytes().u64(1).u64(2).u64(3).u32(4).u32(5).u32(6).u16(1209).u32(0x7FFFFFFF)),
         "refused 70024: String of 2147483647 bytes runs past the end of record 10"},
    };
}

TEST(ReportReaderTest, RefusesMalformedDatagrams) {
    for (const RefusalCase& c : refusalCases()) {
        // The loop goes on after a mismatch, and the name tells which case it was.
        EXPECT_EQ(c.result, describeReport(c.datagram)) << c.name;
    }
}

TEST(ReportReaderTest, ReadsConsecutiveRecordsAndSkipsWithoutVisitor) {
    // A status record is 10 + 8 + 4 = 22 bytes, so the two make 44.
    std::vector<uint8_t> two = Bytes::record(8, Bytes().u64(1).u32(2));
    const std::vector<uint8_t> second = Bytes::record(8, Bytes().u64(3).u32(4));
    two.insert(two.end(), second.begin(), second.end());
    testsupport::LogCapture log;
    ReportProtocol reader(log.get(), nullptr);
    std::memcpy(reader.getStorage(), two.data(), two.size());
    // Must follow the copy and comes before the first parse: it tells the reader how many bytes of
    // its storage are filled.
    reader.prepareParse(static_cast<uint32_t>(two.size()));
    RecordingVisitor visitor;
    uint32_t remaining = 0;
    // The return value is the size of the record just read, and remaining is what lies behind it:
    // 44 - 22 = 22, then 0. A caller can go on until remaining is 0.
    EXPECT_EQ(22u, reader.parse(&visitor, &remaining));
    EXPECT_EQ(22u, remaining);
    EXPECT_EQ(22u, reader.parse(&visitor, &remaining));
    EXPECT_EQ(0u, remaining);
    EXPECT_EQ("sendSubAgentStatus 1 2\nsendSubAgentStatus 3 4\n", visitor.text());

    // Starts over on the bytes still in storage; they need not be copied again.
    reader.prepareParse(static_cast<uint32_t>(two.size()));
    // Without a visitor the record is still stepped over by its full size, so the records behind
    // it stay reachable.
    EXPECT_EQ(22u, reader.parse(nullptr, &remaining));
    EXPECT_EQ(1, log.countLines("Skipping event for inactive sink"));
}

TEST(ReportReaderTest, PropertiesAreLoggedOnBothSides) {
    SubAgentProperties p;
    p.id = 0xABCDEF0123ull;
    p.name = "shm";
    p.properties["pid"] = "42";
    testsupport::LogCapture log;
    // Writer and reader share one log, so the expected lines must differ in wording between the
    // sides.
    MemorySink sink;
    ReportProtocol writer(log.get(), &sink);
    writer.sendSubAgentProperties(p);
    ASSERT_EQ(1u, sink.records.size());
    ReportProtocol reader(log.get(), nullptr);
    std::memcpy(reader.getStorage(), sink.records[0].data(), sink.records[0].size());
    reader.prepareParse(static_cast<uint32_t>(sink.records[0].size()));
    RecordingVisitor visitor;
    uint32_t remaining = 0;
    reader.parse(&visitor, &remaining);
    EXPECT_EQ(1, log.countLines("sending sub agent properties: property count = 1"));
    // The bracket in front keeps the reader's "received new property" line from being counted
    // here.
    EXPECT_EQ(1, log.countLines("] new property: pid - 42"));
    // The id is logged in lower-case hex without leading zeros.
    EXPECT_EQ(1, log.countLines("receiving sub agent properties: : slaveAgentId = abcdef0123, property count = 1"));
    EXPECT_EQ(1, log.countLines("received new property: pid - 42"));
}

TEST(ReportReaderTest, ProxyExitWithInvalidUtf8IsLoggedInHexAndCleaned) {
    ProxyExitReport r;
    // The writer passes these texts on unchanged; for a proxy exit the check is the reader's. The
    // byte e9 in the reader's log line below shows that it crossed over as it was.
    r.uri = "/caf\xE9";
    r.query = "q=\xFF";
    r.method = "GET";
    MemorySink sink;
    ReportProtocol writer(nullptr, &sink);
    writer.sendProxyExit(r);
    ASSERT_EQ(1u, sink.records.size());

    testsupport::LogCapture log;
    ReportProtocol reader(log.get(), nullptr);
    std::memcpy(reader.getStorage(), sink.records[0].data(), sink.records[0].size());
    reader.prepareParse(static_cast<uint32_t>(sink.records[0].size()));
    RecordingVisitor visitor;
    uint32_t remaining = 0;
    reader.parse(&visitor, &remaining);
    // The visitor gets the cleaned texts, and the unset numbers arrive as 0.
    EXPECT_EQ("sendProxyExit 0 0 0 0 0 0 [/caf?] [q=?] [GET] 0\n", visitor.text());
    // The dump covers the whole text, valid bytes too, with a space after each byte: "/caf" is 2f
    // 63 61 66.
    EXPECT_EQ(1, log.countLines("ReportProtocol::parse: URI in proxy exit contains invalid UTF-8 => discarding "
                                "non-ASCII chars: 2f 63 61 66 e9 "));
    EXPECT_EQ(1, log.countLines("ReportProtocol::parse: Query string in proxy exit contains invalid UTF-8 => "
                                "discarding non-ASCII chars: 71 3d ff "));
}

}  // namespace
