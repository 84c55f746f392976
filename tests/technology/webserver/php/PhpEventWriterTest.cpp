/*
 * Checks byte for byte what PhpEventWriter puts into its blocks, and how PhpEventSender numbers
 * paths and methods and splits a long request over several blocks. A test core hands the sender a
 * pool whose reports all end in one recording sink; the writer tests use that pool directly.
 * Expected bytes are written as spaced hex text, turned into bytes and compared as hex strings. A
 * writer keeps its last block until it is destroyed, and a sender is closed with closeRequest, so
 * the tests end the writer's scope or close the request before they read the recorded blocks.
 */
#include "technology/webserver/php/PhpEventWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/php/PhpEventSender.h"
#include "technology/webserver/report/ReportProtocol.h"

namespace technology::php {
namespace {

using agent::CapturedArgument;
using Bytes = std::vector<uint8_t>;

// Keeps every datagram as it was sent.
class RawSink : public ws::ReportSink {
public:
    // Copies the bytes, so a recorded datagram stays intact whatever the caller does with its
    // buffer afterwards. The result is always true, so no test here sees a failed send.
    bool send(const uint8_t* bytes, uint64_t size) override {
        datagrams.emplace_back(bytes, bytes + size);
        return true;
    }
    std::vector<Bytes> datagrams;
};

// Creates a new report for each acquire and deletes it on release, with inUse holding the
// difference. Every report points at the sink member, so the pool must outlive the writers and
// senders that use it.
class RawPool : public ws::ReportPool {
public:
    ws::ReportProtocol* acquire() override {
        ++inUse;
        return new ws::ReportProtocol(nullptr, &sink);
    }
    void release(ws::ReportProtocol* report) override {
        --inUse;
        delete report;
    }
    // Each event carries this id right after its type, so it has to match the eight id bytes
    // spelled out in head().
    uint64_t getSubAgentId() const override { return testsupport::MemoryReportPool::SLAVE_ID; }
    // The event bytes of each datagram (after version, size and record id).
    std::vector<Bytes> blocks() const {
        // Assumes at least the 10 header bytes in each datagram; a shorter one would make the
        // iterator range invalid.
        std::vector<Bytes> out;
        for (const Bytes& d : sink.datagrams) out.emplace_back(d.begin() + 10, d.end());
        return out;
    }
    RawSink sink;
    int inUse = 0;
};

class RawCore : public testsupport::MemoryCore {
public:
    // Replaces the pool of the base core, so what a sender writes after openRequest(core) can be
    // read back from raw.
    ws::ReportPool* getReportPool() override { return &raw; }
    RawPool raw;
};

// Spaces only group the digits for the reader and are dropped first, so "04B9 0000" and "04B90000"
// give the same four bytes. The loop takes whole pairs, so an odd last digit would be ignored
// without an error.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Two hex digits per byte let a failed EXPECT_EQ print both sides in a form that can be compared
// with the rows.
std::string show(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Event type 0x..., then the sub-agent id of the pool.
std::string head(const char* type) { return std::string(type) + " 0000000800000011"; }

// An absent string: the same two-byte 04B9 prefix as a present one, then length -1 and no
// characters, six bytes in all. An empty string differs from it by having length 0.
constexpr const char* NONE = " 04B9FFFFFFFF";

// The bytes are widened to uint32_t before the shift, because a high byte of 80 or more shifted by
// 24 would not fit in an int. There is no bounds check: at + 4 must not exceed the size of the
// block.
int32_t bigEndianInt(const Bytes& bytes, size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
                                static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
}

// One writer call with the full event it must produce. The lambdas that capture do so by
// reference, so the locals of the test must live until the row loop has ended.
struct GoldenRow {
    const char* name;
    std::function<bool(PhpEventWriter&)> write;
    std::string expected;
};

// Every row runs with path id 7 on a new writer, so the events that carry a serial show 00000001.
// The serial is not always the last field: a method enter puts a text after it, and an error puts
// its first argument, 2, there. A root path started with tag -1 ends at FFFFFFFF and leaves out
// the three numbers that follow any other tag shown.
TEST(PhpEventWriterTest, EveryEventTypeHasItsExactBytes) {
    MemUsageAttachment memory(1000, 2000);
    // Holds only a pointer to memory. In the row that uses it, the attachment appears as count 1,
    // type 2C, size 8 and the values 3E8 (1000) and 7D0 (2000).
    const PhpAttachments attachments{&memory};
    CapturedArgument five;
    five.type = CapturedArgument::TYPE_INT32;
    five.value = 5;
    const PhpCapturedValues arguments{five};
    static const char ok[] = "ok";
    CapturedArgument text;
    text.type = CapturedArgument::TYPE_TEXT;
    // A text value travels as the address of its characters in the integer field, with the length
    // given separately, so the array must still exist when the event is written.
    text.value = static_cast<int64_t>(reinterpret_cast<intptr_t>(ok));
    text.length = 2;
    // Five path numbers passed as one array; both linked path events write them in this order as
    // 11, 2A, 3, 11 and 28 in hex.
    const int32_t fields[5] = {17, 42, 3, 17, 40};
    const std::vector<PhpStackElement> elements{{"C", "f", "g", 3}};
    const std::string start = " 0000000000000010", end = " 0000000000000030", cpu = " 0000000000000020";

    const GoldenRow rows[] = {
        {"start root path without tag", [](PhpEventWriter& w) { return w.startRootPath(0x10, -1, 1, 2, 3); },
         head("00000026") + " 00000007 00000000" + NONE + NONE + " 50" + start + " FFFFFFFF"},
        {"start root path with tag", [](PhpEventWriter& w) { return w.startRootPath(0x10, 5, 17, 42, 3); },
         head("00000026") + " 00000007 00000000" + NONE + NONE + " 50" + start +
             " 00000005 00000011 0000002A 00000003"},
        {"start linked root path", [&](PhpEventWriter& w) { return w.startLinkedRootPath(0x10, fields); },
         head("0000002A") + " 00000007 00000011 0000002A 00000003 00000011 00000028 50 00000000" + NONE + start},
        {"start path", [&](PhpEventWriter& w) { return w.startPath(0x10, fields); },
         head("00000027") + " 00000007 00000011 0000002A 00000003 00000011 00000028 50 00000000" + NONE + start},
        {"end path", [](PhpEventWriter& w) { return w.endPath(); }, head("00000028") + " 00000007"},
        {"method enter of a method",
         [&](PhpEventWriter& w) {
             return w.methodEnter("f.php", "A", "b", "api", 12, 99, &arguments, 0x10, 0x20, "txt");
         },
         head("00000001") + " 04B9 00000005 662E706870 04B9 00000004 413A3A62 04B9 00000003 617069 0000000C 00000063" +
             " 00000007 00000000 00000001 06 00000005" + start + cpu + " 00000001 04B9 00000003 747874"},
        {"method enter of a function",
         [](PhpEventWriter& w) {
             return w.methodEnter("f.php", "", "b", nullptr, 1, 99, nullptr, 0x10, 0x20, nullptr);
         },
         head("00000001") + " 04B9 00000005 662E706870 04B9 00000001 62" + NONE + " 00000001 00000063 00000007" +
             " 00000000 00000000" + start + cpu + " 00000001" + NONE},
        {"method enter by id with the memory attachment",
         [&](PhpEventWriter& w) { return w.methodEnterById(2, 99, &attachments, nullptr, 0x10, 0x20); },
         head("00000004") + " 00000002 00000063 00000007 00000001 0000002C 00000008 000003E8 000007D0 00000000" +
             start + cpu + " 00000001"},
        {"method exit without value", [](PhpEventWriter& w) { return w.methodExit(99, nullptr, nullptr, 0x30, 0x20); },
         head("00000002") + " 00000063 00000007 00000000 00" + end + cpu + " 00000001"},
        {"method exit with a text", [&](PhpEventWriter& w) { return w.methodExit(99, nullptr, &text, 0x30, 0x20); },
         head("00000002") + " 00000063 00000007 00000000 11 04B9 00000002 6F6B" + end + cpu + " 00000001"},
        {"method exception carries its time twice",
         [](PhpEventWriter& w) { return w.methodException(99, nullptr, "boom", 0x30); },
         head("00000003") + " 00000063 00000007 00000000 04B9 00000004 626F6F6D" + end + end + " 00000001"},
        {"exception", [&](PhpEventWriter& w) { return w.exception("E", "m", elements, 0x30); },
         head("0000001B") + " 00000003 00000007 04B9 00000001 6D 04B9 00000001 45 00000001" +
             " 04B9 00000001 43 04B9 00000001 66 04B9 00000001 67 00000003" + end + " 00000001"},
        {"error", [](PhpEventWriter& w) { return w.error(2, "m", "f", 9, 0x30); },
         head("0000001C") + " 00000003 00000007 04B9 00000001 6D" + NONE + " 00000001" + NONE + " 04B9 00000001 66" +
             NONE + " 00000009" + end + " 00000001 00000002"},
        {"log", [](PhpEventWriter& w) { return w.log(8, 3, "m", "Zend_Log"); },
         head("00000014") + " 00000008 00000007 00000003 04B9 00000001 6D 04B9 00000008 5A656E645F4C6F67" +
             " 0000000000000000 00000001"},
        {"insert link", [](PhpEventWriter& w) { return w.insertLink(false, 0x30); },
         head("00000024") + " 00000007 50" + end + " 00000001"},
        {"insert link of a multi handle", [](PhpEventWriter& w) { return w.insertLink(true, 0x30); },
         head("00000025") + " 00000007 50" + end + " 00000001"},
        {"compile", [](PhpEventWriter& w) { return w.compile("f", 0x10, 0x30, 5); },
         head("00000053") + " 00000007" + start + end + " 0000000000000005 04B9 00000001 66"},
        {"connection pool", [](PhpEventWriter& w) { return w.connectionPool(4, "h", "d", "v", "c", "u"); },
         head("00000044") + " 00000007 00000000 00000004 00000000 04B9 00000001 68 04B9 00000001 64" +
             " 04B9 00000001 76 04B9 00000000 04B9 00000001 63 04B9 00000001 75 00000012 04B9 00000000"},
    };
    for (const GoldenRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new pool per row keeps the datagrams of earlier rows out of the size check below.
        RawPool pool;
        {
            // Destroying the writer at the end of this scope sends the block and gives the report
            // back, which is why the checks on the pool follow the closing brace.
            PhpEventWriter writer(nullptr, pool, 7);
            EXPECT_TRUE(row.write(writer));
        }
        // Must be an ASSERT: blocks()[0] below would read past the end of an empty vector.
        ASSERT_EQ(pool.sink.datagrams.size(), 1u);
        EXPECT_EQ(show(pool.blocks()[0]), show(hex(row.expected)));
        EXPECT_EQ(pool.inUse, 0);
    }
}

// The value is a 64-bit integer whatever its type. The type byte comes first and decides how many
// bytes follow: one for a boolean, byte or char, two for a wchar or int16, and so on. Doubles and
// floats are given as raw bits, so 3F800000, which is 1.0f, comes out unchanged. Texts take only
// the given length ("abcdef" with 3 gives 616263), and length -1 writes the absent string. Type
// 128 is encoded like a text, while type 9 writes its type byte and nothing else.
TEST(PhpEventWriterTest, CapturedValuesAreEncodedByTheirType) {
    static const char abc[] = "abcdef";
    struct Row {
        int64_t type;
        int64_t value;
        int32_t length;
        const char* expected;
    } rows[] = {
        {CapturedArgument::TYPE_BOOLEAN, 1, 0, "01 01"},
        {CapturedArgument::TYPE_BYTE, 0x7F, 0, "02 7F"},
        {CapturedArgument::TYPE_WCHAR, 0x1234, 0, "03 1234"},
        {CapturedArgument::TYPE_DOUBLE, 0x3FF0000000000000LL, 0, "04 3FF0000000000000"},
        {CapturedArgument::TYPE_FLOAT, 0x3F800000, 0, "05 3F800000"},
        {CapturedArgument::TYPE_INT32, -2, 0, "06 FFFFFFFE"},
        {CapturedArgument::TYPE_INT64, 0x0102030405060708LL, 0, "07 0102030405060708"},
        {CapturedArgument::TYPE_INT16, 0x0102, 0, "08 0102"},
        {CapturedArgument::TYPE_TEXT, reinterpret_cast<intptr_t>(abc), 3, "11 04B9 00000003 616263"},
        {128, reinterpret_cast<intptr_t>(abc), 2, "80 04B9 00000002 6162"},
        {CapturedArgument::TYPE_TEXT, 0, -1, "11 04B9 FFFFFFFF"},
        {CapturedArgument::TYPE_CHAR, 'x', 0, "13 78"},
        {9, 12345, 0, "09"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        CapturedArgument value;
        value.type = row.type;
        value.value = row.value;
        value.length = row.length;
        RawPool pool;
        { PhpEventWriter(nullptr, pool, 7).methodExit(1, nullptr, &value, 0, 0); }
        // at(0) throws if no datagram was sent, so a missing block fails the test instead of being
        // read.
        const Bytes block = pool.blocks().at(0);
        // type, id, method id, path id, no attachments; then the value; then two times and the serial.
        const Bytes encoded(block.begin() + 24, block.end() - 20);
        EXPECT_EQ(show(encoded), show(hex(row.expected)));
    }
}

// Writes a method exception whose text leaves exactly room bytes free in the block.
void fillLeaving(PhpEventWriter& writer, uint32_t room) {
    // The fixed part of a method exception: 12 bytes of type and agent id, 12 for method id, path
    // id and attachment count, 6 before the text, 16 for the two times and 4 for the serial.
    const uint32_t overhead = 50;
    const uint32_t free = writer.getBuffer().remaining();
    // The block must have at least 50 + room bytes free; with fewer, the unsigned subtraction
    // would wrap to a huge length.
    std::string text(free - overhead - room, 'x');
    // A failed ASSERT leaves only this helper, not the calling test, and it can be used here
    // because the function returns void.
    ASSERT_TRUE(writer.methodException(1, nullptr, text.c_str(), 0));
    ASSERT_EQ(writer.getBuffer().remaining(), room);
}

// With 42 bytes free, the first 41 bytes of the method exit fit and the 4-byte serial does not.
// The partial event must be removed from the old block and written again from its type onwards in
// a new one. The retry must also reuse serial 2, since a number used up by the failed attempt
// would leave a gap.
TEST(PhpEventWriterTest, AnEventThatDoesNotFitGoesWholeIntoAFreshBlockWithItsSerial) {
    RawPool pool;
    {
        PhpEventWriter writer(nullptr, pool, 7);
        // A method exit needs 45 bytes: it fails at its serial, the last field.
        fillLeaving(writer, 42);
        EXPECT_TRUE(writer.methodExit(99, nullptr, nullptr, 0, 0));
        EXPECT_EQ(writer.getSerial(), 2);
    }
    const std::vector<Bytes> blocks = pool.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    // CAPACITY includes the 10 header bytes that blocks() strips, and the 42 free bytes must not
    // be sent, so the old block ends exactly after the exception's serial.
    EXPECT_EQ(blocks[0].size(), ws::ReportProtocol::CAPACITY - 10 - 42);
    EXPECT_EQ(bigEndianInt(blocks[0], blocks[0].size() - 4), 1);
    ASSERT_EQ(blocks[1].size(), 45u);
    EXPECT_EQ(bigEndianInt(blocks[1], 0), PhpEventWriter::METHOD_EXIT);
    // The serial is at offset 41, after 12 bytes of type and agent id, 12 of ids and attachment
    // count, 1 for the missing value and 16 of times.
    EXPECT_EQ(bigEndianInt(blocks[1], 41), 2);
}

TEST(PhpEventWriterTest, AnEventLargerThanAnEmptyBlockIsDroppedWithTheWarningAndCounted) {
    testsupport::LogCapture capture;
    RawPool pool;
    // The counters are static and shared by all writers in the process, so the test compares
    // against their values from before instead of expecting 1.
    const uint64_t before = PhpEventWriter::getDroppedCount(PhpEventWriter::METHOD_EXCEPTION);
    const uint64_t beforeTotal = PhpEventWriter::getDroppedTotal();
    {
        PhpEventWriter writer(capture.get(), pool, 7);
        ASSERT_TRUE(writer.endPath());
        // The text alone is as long as a whole datagram, so the event cannot fit even into an
        // empty block and the retry fails too.
        const std::string huge(ws::ReportProtocol::CAPACITY, 'x');
        EXPECT_FALSE(writer.methodException(1, nullptr, huge.c_str(), 0));
        // Neither the end path, which carries no serial, nor the dropped event uses up a number,
        // so the insert link that follows gets serial 1.
        EXPECT_EQ(writer.getSerial(), 0);
        EXPECT_TRUE(writer.insertLink(false, 0));
        EXPECT_EQ(writer.getSerial(), 1);
    }
    EXPECT_TRUE(capture.hasLineEndingWith("BufferOverflowException: Cannot send MethodExceptionEvent"));
    EXPECT_EQ(PhpEventWriter::getDroppedCount(PhpEventWriter::METHOD_EXCEPTION), before + 1);
    EXPECT_EQ(PhpEventWriter::getDroppedTotal(), beforeTotal + 1);
    // The end path went out before the retry; the fresh block holds nothing of the dropped event.
    const std::vector<Bytes> blocks = pool.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(show(blocks[0]), show(hex(head("00000028") + " 00000007")));
    // 12 bytes of type and agent id, 4 of path id, 1 flag byte, 8 of time and 4 of serial make 29;
    // a larger size would mean that remains of the dropped event were sent.
    ASSERT_EQ(blocks[1].size(), 29u);
    EXPECT_EQ(bigEndianInt(blocks[1], 0), PhpEventWriter::INSERT_LINK);
}

TEST(PhpEventWriterTest, AQualifiedNameThatDoesNotFitRaisesTheCustomOverflow) {
    // "A::bcd" needs 6 bytes of prefix and length plus 6 characters, 12 in all, so 11 is the
    // largest buffer that still overflows.
    agent::communication::ByteBuffer buffer(11);
    try {
        PhpEventWriter::putQualifiedName(buffer, "A", "bcd");
        FAIL() << "no overflow";
    } catch (const agent::communication::Buffer::BufferOverflowException& e) {
        EXPECT_STREQ(e.what(), "buffer overflow: custom PHP putUTF8");
    }
    // The position is still 0, so the call fails without leaving a half-written string behind.
    EXPECT_EQ(buffer.position(), 0u);
}

// Path ids start from the core's serial word and method ids from its request number. Ids stay
// between 1 and 7FFFFFFE: word 0 gives 1, 7FFFFFFE is used and followed by 1, and 7FFFFFFF and
// FFFFFFFF both give 1. Zero is never handed out here, and it is what the origin path id returns
// to after a close.
TEST(PhpEventSenderTest, RequestIdsComeFromTheSharedWordsAndWrap) {
    struct Row {
        uint32_t serialWord;
        uint32_t requestWord;
        int32_t firstPath, secondPath;
        int32_t firstMethod, secondMethod;
    } rows[] = {
        {100, 500, 100, 101, 500, 501},
        {0, 0, 1, 2, 1, 2},
        {0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 1, 0x7FFFFFFE, 1},
        {0x7FFFFFFF, 0xFFFFFFFF, 1, 2, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.firstPath);
        RawCore core;
        core.serial = row.serialWord;
        core.requestNumber = row.requestWord;
        PhpEventSender sender;
        EXPECT_TRUE(sender.isUninitialized());
        sender.openRequest(core);
        EXPECT_EQ(sender.getPathId(), row.firstPath);
        EXPECT_EQ(sender.getOriginPathId(), row.firstPath);
        EXPECT_EQ(sender.getOriginAgentId(), testsupport::MemoryCore::SUB_AGENT_ID);
        EXPECT_EQ(sender.methodEnter("f", nullptr, "g", 1, nullptr, nullptr, nullptr), row.firstMethod);
        // An include takes its id from the same sequence as methodEnter, so it gets the number
        // right after it.
        EXPECT_EQ(sender.include(nullptr), row.secondMethod);
        sender.closeRequest();
        EXPECT_TRUE(sender.isUninitialized());
        EXPECT_EQ(sender.getOriginPathId(), 0);
        // Opening the same sender again on the same core must continue the path sequence, as the
        // words in the core keep the count between requests.
        sender.openRequest(core);
        EXPECT_EQ(sender.getPathId(), row.secondPath);
        sender.closeRequest();
        EXPECT_EQ(core.raw.inUse, 0);
    }
}

// Each round writes an enter of 85 bytes and an exception of 3050, so 60 rounds make 188,100 bytes
// and force several block changes. No event may be cut in two at such a change.
TEST(PhpEventSenderTest, ARequestSplitsAtEventBoundariesAndPathStartsTravelAlone) {
    RawCore core;
    PhpEventSender sender;
    sender.openRequest(core);
    sender.startRootPath(-1, 0, 0, 0);
    const std::string text(3000, 'y');
    const int events = 60;
    for (int i = 0; i < events; ++i) {
        const int32_t id = sender.methodEnter("f.php", "K", "m", i, nullptr, nullptr, nullptr);
        sender.methodException(id, nullptr, text.c_str());
    }
    sender.endPath();
    EXPECT_EQ(sender.getMethodEnterCount(), events);
    // No methodExit is called here: an exception also ends its method and counts as an exit.
    EXPECT_EQ(sender.getMethodExitCount(), events);
    sender.closeRequest();

    const std::vector<Bytes> blocks = core.raw.blocks();
    ASSERT_GE(blocks.size(), 4u);
    ASSERT_EQ(bigEndianInt(blocks[0], 0), PhpEventWriter::START_ROOT_PATH);
    // The root path start has 45 bytes without a tag, so this size shows that no other event
    // shares its block.
    EXPECT_EQ(blocks[0].size(), 45u);
    // Walk the other blocks event by event: each block ends where an event ends, and the serials
    // run 1, 2, 3, ... across blocks.
    int32_t serial = 0;
    int exceptions = 0;
    for (size_t b = 1; b < blocks.size(); ++b) {
        const Bytes& block = blocks[b];
        size_t at = 0;
        while (at < block.size()) {
            const int32_t type = bigEndianInt(block, at);
            size_t size = 0;
            if (type == PhpEventWriter::METHOD_ENTER) {
                // The bytes before the serial: type and agent id 12, "f.php" 11, "K::m" 10, the
                // absent api 6, five integers of 4, and 16 for the two times, 75 in all. The
                // serial is followed by the 6 bytes of an absent text.
                size = 12 + 11 + 10 + 6 + 4 + 4 + 4 + 4 + 4 + 16;
                EXPECT_EQ(bigEndianInt(block, at + size), ++serial);
                size += 4 + 6;
            } else if (type == PhpEventWriter::METHOD_EXCEPTION) {
                // 12 bytes of type and agent id, 12 of ids and attachment count, 6 before the
                // text, the text itself and 16 of times; the serial comes last.
                size = 12 + 12 + 6 + text.size() + 16;
                EXPECT_EQ(bigEndianInt(block, at + size), ++serial);
                size += 4;
                ++exceptions;
            } else {
                ASSERT_EQ(type, PhpEventWriter::END_PATH);
                // An end path is type, agent id and path id only. It has no serial, so the running
                // count must not move here.
                size = 16;
            }
            at += size;
            // An event that continued in the next block would push the position past the end of
            // this one and stop the test here.
            ASSERT_LE(at, block.size());
        }
    }
    // Guards against a walk that passes only because events are missing: every exception written
    // must be found.
    EXPECT_EQ(exceptions, events);
}

}  // namespace
}  // namespace technology::php
