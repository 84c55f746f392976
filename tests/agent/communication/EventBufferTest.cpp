/*
 * Writes records through EventBuffer and its bridge and compares what lands in the chunks with
 * bytes spelled out by hand, or with the same items written another way. A test takes the first
 * chunk of a chain from a small local pool, does all its writes through that pointer, then walks
 * the chain from it to rebuild the record and the chunk lengths. Tables of cases cover single
 * writes, rejected texts and the length stamp. The chain tests choose chunk sizes and start
 * offsets so that writes meet a chunk's end. The pool owns the chunks through its manager, so a
 * buffer is used only while its pool is in scope.
 */
#include "agent/communication/EventBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBufferBridge.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/StringParam.h"

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using agent::communication::EventBuffer;
using agent::communication::EventBufferBridge;
using agent::communication::EventChunk;
using technology::shared::FixedSizeBufferManager;
using Bytes = std::vector<uint8_t>;

// The record bytes of a chain: each chunk's used bytes in chain order.
Bytes recordOf(const EventChunk* chunk) {
    // A null chain gives an empty record, and a chunk without used bytes adds nothing, so the
    // result does not show where the chain was split.
    Bytes bytes;
    for (; chunk != nullptr; chunk = chunk->next()) {
        bytes.insert(bytes.end(), chunk->data(), chunk->data() + chunk->length());
    }
    return bytes;
}

// Shows the splits that recordOf hides: one entry per chunk in chain order, and an entry of 0 for
// a chunk that holds nothing.
std::vector<uint32_t> chunkLengths(const EventChunk* chunk) {
    std::vector<uint32_t> lengths;
    for (; chunk != nullptr; chunk = chunk->next()) lengths.push_back(chunk->length());
    return lengths;
}

// A pool without send thread or channel: chains are only written and inspected.
class Pool {
public:
    // The defaults give 16 chunks of 96 bytes: the longest golden record, 17 bytes, stays in the
    // first chunk, while a write of 200 bytes has to spread over several.
    explicit Pool(uint32_t chunkSize = 96, int32_t count = 16)
        : manager(nullptr, nullptr, 4, 100, chunkSize, count) {}
    // Turns a null from the manager into an exception, so that tests can use the pointer unchecked
    // and an exhausted pool fails with a message.
    EventBuffer* acquire() {
        EventBuffer* buffer = manager.acquire(1);
        if (buffer == nullptr) throw std::runtime_error("pool exhausted");
        return buffer;
    }
    // Public because tests hand their chains back through manager.release.
    FixedSizeBufferManager manager;
};

// One write and the whole record it must leave. The name becomes part of the test's name, so it
// has to be unique within the table and made of letters, digits and underscores, as GoogleTest
// requires.
struct GoldenCase {
    const char* name;
    std::function<void(EventBuffer&)> write;
    Bytes expected;
};

class EventBufferGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(EventBufferGoldenTest, WritesTheExactBytes) {
    Pool pool;
    EventBuffer* buffer = pool.acquire();
    GetParam().write(*buffer);
    EXPECT_EQ(GetParam().expected, recordOf(buffer));
    // The total is checked apart from the bytes, so a write that stores the right bytes but counts
    // them wrongly fails too.
    EXPECT_EQ(GetParam().expected.size(), buffer->totalLength());
}

// The last unit before the terminator is a high surrogate without its low half. The expected
// record carries it as the three bytes ED A0 BD, neither replaced nor rejected, so the four units
// take 1 + 2 + 3 + 3 = 9 bytes.
const uint16_t kUtf16[] = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0};
const uint16_t kUtf16Empty[] = {0};
// 0xE9 is outside ASCII and comes out as '?'. Where char is signed the value does not fit, and
// without the cast the braces would make it a narrowing error.
const char kLenient[] = {'a', static_cast<char>(0xE9), 'b', 0};
// Text, length and ccsid; 1209 is 0x04B9, the tag that opens the record.
const util::StringParam kRecord{"xy", 2, 1209};

// Signed variable-length values are first folded so that small magnitudes stay short: n becomes
// 2n, a negative n becomes -2n - 1. Then come groups of 7 bits, lowest first, with the top bit set
// on all but the last byte. So 64 becomes 128 and gives 80 01, and 2^34 becomes 2^35, which needs
// six bytes. Unsigned values skip the folding: 300 is 2 * 128 + 44, giving AC 02. Texts are a
// 16-bit tag, a 32-bit length and the bytes; null has length -1 and no bytes, empty has length 0.
INSTANTIATE_TEST_SUITE_P(
    Primitives, EventBufferGoldenTest,
    ::testing::Values(
        GoldenCase{"varIntZero", [](EventBuffer& b) { b.putVarInt(0); }, {0x00}},
        GoldenCase{"varIntMinusOne", [](EventBuffer& b) { b.putVarInt(-1); }, {0x01}},
        GoldenCase{"varIntOne", [](EventBuffer& b) { b.putVarInt(1); }, {0x02}},
        GoldenCase{"varInt63", [](EventBuffer& b) { b.putVarInt(63); }, {0x7E}},
        GoldenCase{"varIntMinus64", [](EventBuffer& b) { b.putVarInt(-64); }, {0x7F}},
        GoldenCase{"varInt64TwoBytes", [](EventBuffer& b) { b.putVarInt(64); }, {0x80, 0x01}},
        GoldenCase{"varIntMax", [](EventBuffer& b) { b.putVarInt(2147483647); }, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        GoldenCase{"varIntMin", [](EventBuffer& b) { b.putVarInt(INT32_MIN); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        GoldenCase{"varInt2", [](EventBuffer& b) { b.putVarInt2(-1, 64); }, {0x01, 0x80, 0x01}},
        GoldenCase{"unsigned127", [](EventBuffer& b) { b.putUnsignedVarInt(127); }, {0x7F}},
        GoldenCase{"unsigned128", [](EventBuffer& b) { b.putUnsignedVarInt(128); }, {0x80, 0x01}},
        GoldenCase{"unsigned300", [](EventBuffer& b) { b.putUnsignedVarInt(300); }, {0xAC, 0x02}},
        GoldenCase{"unsigned2pow14", [](EventBuffer& b) { b.putUnsignedVarInt(16384); }, {0x80, 0x80, 0x01}},
        GoldenCase{"unsigned2pow21Less1", [](EventBuffer& b) { b.putUnsignedVarInt(2097151); }, {0xFF, 0xFF, 0x7F}},
        GoldenCase{"unsigned2pow28", [](EventBuffer& b) { b.putUnsignedVarInt(1u << 28); },
                   {0x80, 0x80, 0x80, 0x80, 0x01}},
        GoldenCase{"unsignedMax", [](EventBuffer& b) { b.putUnsignedVarInt(UINT32_MAX); },
                   {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        GoldenCase{"varLong2pow35", [](EventBuffer& b) { b.putVarLong(int64_t{1} << 34); },
                   {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        GoldenCase{"varLongMax", [](EventBuffer& b) { b.putVarLong(INT64_MAX); },
                   {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        GoldenCase{"varLongMin", [](EventBuffer& b) { b.putVarLong(INT64_MIN); },
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        GoldenCase{"varLong2", [](EventBuffer& b) { b.putVarLong2(-2, 2); }, {0x03, 0x04}},
        GoldenCase{"shortIntLong", [](EventBuffer& b) { b.putShort(-2); b.putInt(0x01020304); b.putLong(-1); },
                   {0xFF, 0xFE, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        GoldenCase{"int3", [](EventBuffer& b) { b.putInt3(1, -1, 2); },
                   {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}},
        GoldenCase{"floatAndDouble", [](EventBuffer& b) { b.putFloat(1.0f); b.putDouble(-2.0); },
                   {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        GoldenCase{"bytes3", [](EventBuffer& b) { b.putByte(9); b.putBytes3(1, 2, 3); }, {9, 1, 2, 3}},
        GoldenCase{"utf8Cut", [](EventBuffer& b) { b.putUTF8("abc", 2); }, {0x04, 0xB9, 0, 0, 0, 2, 'a', 'b'}},
        GoldenCase{"utf8MultiByteCutByCharacters", [](EventBuffer& b) { b.putUTF8("\xC3\xA9\xE2\x82\xAC" "z", 2); },
                   {0x04, 0xB9, 0, 0, 0, 5, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        // Only the lead bytes and the terminator are checked: surrogates, overlong forms, leads from
        // 0xF8 and bad continuation bytes pass unchanged.
        GoldenCase{"utf8LenientScan", [](EventBuffer& b) { b.putUTF8("\xED\xA0\x80\xC0\x80\xF8\x81\x82\x83\xC3\x41", 100); },
                   {0x04, 0xB9, 0, 0, 0, 11, 0xED, 0xA0, 0x80, 0xC0, 0x80, 0xF8, 0x81, 0x82, 0x83, 0xC3, 0x41}},
        GoldenCase{"utf8LeadF8IsOneCharacter", [](EventBuffer& b) { b.putUTF8("\xF8\x81\x82\x83z", 1); },
                   {0x04, 0xB9, 0, 0, 0, 4, 0xF8, 0x81, 0x82, 0x83}},
        GoldenCase{"utf8Empty", [](EventBuffer& b) { b.putUTF8("", 10); }, {0x04, 0xB9, 0, 0, 0, 0}},
        GoldenCase{"utf8ZeroBudget", [](EventBuffer& b) { b.putUTF8("abc", 0); }, {0x04, 0xB9, 0, 0, 0, 0}},
        GoldenCase{"utf8Null", [](EventBuffer& b) { b.putUTF8(nullptr, 10); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}},
        GoldenCase{"utf16Conversion", [](EventBuffer& b) { b.putUTF16(kUtf16, 100); },
                   {0x04, 0xB9, 0, 0, 0, 9, 0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xED, 0xA0, 0xBD}},
        GoldenCase{"utf16UnitBudget", [](EventBuffer& b) { b.putUTF16(kUtf16, 2); },
                   {0x04, 0xB9, 0, 0, 0, 3, 0x41, 0xC3, 0xA9}},
        GoldenCase{"utf16Empty", [](EventBuffer& b) { b.putUTF16(kUtf16Empty, 5); }, {0x04, 0xB9, 0, 0, 0, 0}},
        GoldenCase{"utf16Null", [](EventBuffer& b) { b.putUTF16(nullptr, 5); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}},
        GoldenCase{"asciiLenient", [](EventBuffer& b) { b.putASCIILenient(kLenient, 10); },
                   {0x01, 0x6F, 0, 0, 0, 3, 'a', '?', 'b'}},
        GoldenCase{"asciiLenientMaximum", [](EventBuffer& b) { b.putASCIILenient("abcdef", 2); },
                   {0x01, 0x6F, 0, 0, 0, 2, 'a', 'b'}},
        GoldenCase{"asciiLenientNull", [](EventBuffer& b) { b.putASCIILenient(nullptr, 2); },
                   {0x01, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF}},
        GoldenCase{"bytesEmpty", [](EventBuffer& b) { b.putBytes("x", 0, 1209); }, {0x04, 0xB9, 0, 0, 0, 0}},
        GoldenCase{"bytesNull", [](EventBuffer& b) { b.putBytes(nullptr, 5, 367); },
                   {0x01, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF}},
        GoldenCase{"bytesRecord", [](EventBuffer& b) { b.putBytesRecord(&kRecord); },
                   {0x04, 0xB9, 0, 0, 0, 2, 'x', 'y'}},
        GoldenCase{"reservedInt", [](EventBuffer& b) {
                       // The four bytes are set aside first and filled last. The 7 is written
                       // behind them in between, so the late value must land in front of it, high
                       // byte first, without changing the record's length.
                       uint8_t* at = b.reserveInt();
                       b.putByte(7);
                       EventBuffer::htonlInto(at, 0x0A0B0C0D);
                   },
                   {0x0A, 0x0B, 0x0C, 0x0D, 7}}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// A zero-terminated text that putUTF8 must refuse, and the exact message of the exception.
struct InvalidUtf8Case {
    const char* name;
    const char* text;
    const char* message;
};

class EventBufferInvalidUtf8Test : public ::testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(EventBufferInvalidUtf8Test, ThrowsAfterTheTagAndReadsNothingPastTheEnd) {
    Pool pool;
    EventBuffer* buffer = pool.acquire();
    try {
        buffer->putUTF8(GetParam().text, 100);
        // FAIL() returns from the test, so the check of the leftover bytes below runs only after
        // the exception was caught.
        FAIL() << "no exception";
    } catch (const Buffer::UTFDataFormatException& e) {
        EXPECT_STREQ(GetParam().message, e.what());
    }
    // The tag is already in the chain when the scan refuses the text, and the exception does not
    // take it back: two bytes stay, with no length after them.
    EXPECT_EQ((Bytes{0x04, 0xB9}), recordOf(buffer));
}

// In all but the first case the terminator stands where the sequence still needs a byte. In
// "\xF8\x01" the lead counts as four bytes and the 0x01 passes as a continuation; it is the
// terminator in third place that raises the error. The first case fails on the lead itself, so its
// message names no size.
INSTANTIATE_TEST_SUITE_P(
    Texts, EventBufferInvalidUtf8Test,
    ::testing::Values(InvalidUtf8Case{"continuationLead", "a\x80", "illegal utf8 encoding"},
                      InvalidUtf8Case{"twoByteAtEnd", "ab\xC3", "illegal utf8 encoding of 2 bytes character"},
                      InvalidUtf8Case{"threeByteCut", "\xE2\x82", "illegal utf8 encoding of 3 bytes character"},
                      InvalidUtf8Case{"fourByteCut", "\xF0\x9F\x98", "illegal utf8 encoding of 4 bytes character"},
                      InvalidUtf8Case{"leadF8CountsAsFour", "\xF8\x01", "illegal utf8 encoding of 4 bytes character"}),
    [](const ::testing::TestParamInfo<InvalidUtf8Case>& info) { return std::string(info.param.name); });

TEST(EventBufferChainTest, RawBytesSpreadOverChunksAndTheTotalCountsEveryChunk) {
    Pool pool;
    EventBuffer* buffer = pool.acquire();
    buffer->skip(10);
    EXPECT_EQ(10u, buffer->totalLength());
    Bytes payload(200);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    buffer->put(payload.data(), 200);
    // Skipped bytes count as used: 86 payload bytes fill the first chunk after the 10, 96 fill the
    // second and 18 remain for the third.
    EXPECT_EQ((std::vector<uint32_t>{96, 96, 18}), chunkLengths(buffer));
    EXPECT_EQ(210u, buffer->totalLength());
    Bytes record = recordOf(buffer);
    // The comparison starts at 10 because the content of the skipped bytes is not part of the
    // check.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), record.begin() + 10));
    // Still written through the first chunk's pointer, although that chunk is full; the total
    // asked there grows by the four bytes.
    buffer->putInt(5);
    EXPECT_EQ(214u, buffer->totalLength());
}

TEST(EventBufferChainTest, FixedItemThatDoesNotFitMovesWholeToTheNextChunk) {
    Pool pool;
    EventBuffer* buffer = pool.acquire();
    buffer->skip(89);
    EXPECT_EQ(7u, buffer->remaining());
    buffer->putLong(0x0102030405060708);
    // The long needs 8 bytes and 7 are left, so it is not split. The first chunk ends at 89 and
    // its 7 free bytes belong neither to the record nor to the total: 89 + 8 = 97.
    EXPECT_EQ((std::vector<uint32_t>{89, 8}), chunkLengths(buffer));
    EXPECT_EQ(97u, buffer->totalLength());
    Bytes record = recordOf(buffer);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(record.end() - 8, record.end()));
}

// A run through putFixed must give the bytes and the chunk splits of the same items put one by
// one, wherever the run starts: inside the first chunk, across its end, in a later chunk.
TEST(EventBufferChainTest, FixedRunWritesWhatTheItemsOneByOneWrite) {
    constexpr uint32_t CHUNK = 40;
    // Generic, so that one list of items serves both the object putFixed passes in and the buffer
    // itself.
    auto items = [](auto& out) {
        out.putInt(-2);
        out.putLong2(0x0102030405060708, -1);
        out.putByte(0x7F);
        out.putInt2(17, 18);
        out.putUnsignedVarInt(300);
    };
    // The exact size of what items writes: an int, two longs, a byte, two ints and 300 as a
    // two-byte variable-length value. It has to change together with the list.
    constexpr uint32_t RUN = 4 + 16 + 1 + 8 + 2;
    // The run is 31 bytes and a chunk 40, so it fits whole up to offset 9 and meets the chunk's
    // end from offset 10 on. Offsets 40 and 80 start it right behind a full chunk, and the last
    // ones lie in the third chunk.
    for (uint32_t offset = 0; offset <= 2 * CHUNK + 3; ++offset) {
        SCOPED_TRACE("run starts after " + std::to_string(offset) + " bytes");
        Pool pool(CHUNK, 16);
        const Bytes prefix(offset, 0x55);
        EventBuffer* run = pool.acquire();
        EventBuffer* single = pool.acquire();
        run->put(prefix.data(), offset);
        single->put(prefix.data(), offset);
        run->putFixed(RUN, items);
        items(*single);
        EXPECT_EQ(chunkLengths(single), chunkLengths(run));
        EXPECT_EQ(recordOf(single), recordOf(run));
        EXPECT_EQ(single->totalLength(), run->totalLength());
        pool.manager.release(run);
        pool.manager.release(single);
    }
}

// A tagged text wherever it starts: its header (tag, length) whole in one chunk, moved on when
// fewer than 6 bytes are left, its bytes after it to the chunk's end and on; the chain's total
// counts every byte, also when the text starts in a later chunk.
TEST(EventBufferChainTest, TaggedTextKeepsItsHeaderWholeAndSpreadsItsBytes) {
    constexpr uint32_t CHUNK = 40;
    const Bytes text{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};
    // 1208 is 0x04B8. The length 11 fits in the last of its four bytes, so the other three can be
    // fixed zeros; a text above 255 bytes would need them.
    const Bytes header{0x04, 0xB8, 0, 0, 0, static_cast<uint8_t>(text.size())};
    for (uint32_t offset = 0; offset <= 2 * CHUNK + 3; ++offset) {
        SCOPED_TRACE("text starts after " + std::to_string(offset) + " bytes");
        Pool pool(CHUNK, 16);
        EventBuffer* buffer = pool.acquire();
        const Bytes prefix(offset, 0x55);
        buffer->put(prefix.data(), offset);
        buffer->putBytes(text.data(), static_cast<int32_t>(text.size()), 1208);
        Bytes expected = prefix;
        // The chunk lengths: the prefix's, the header whole, then the text's bytes chunk by chunk.
        std::vector<uint32_t> lengths{0};
        // Works out the expected splits independently of the buffer. Offset 30: the header fills
        // the chunk to 36, the text puts 4 bytes there and 7 in the next, giving 40 and 7. Offset
        // 36: only 4 bytes are left, so the header moves on, giving 36 and 17.
        auto add = [&](uint32_t n, bool whole) {
            if (whole && CHUNK - lengths.back() < n) lengths.push_back(0);
            while (n > 0) {
                // A new chunk is opened only when a byte is waiting for it, so a prefix of exactly
                // 40 bytes leaves one full chunk and no empty one behind it.
                if (lengths.back() == CHUNK) lengths.push_back(0);
                const uint32_t piece = std::min(n, CHUNK - lengths.back());
                lengths.back() += piece;
                n -= piece;
            }
        };
        add(offset, false);
        add(6, true);
        add(static_cast<uint32_t>(text.size()), false);
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(expected, recordOf(buffer));
        EXPECT_EQ(lengths, chunkLengths(buffer));
        EXPECT_EQ(expected.size(), buffer->totalLength());
        pool.manager.release(buffer);
    }
}

TEST(EventBufferChainTest, NoFurtherChunkThrowsAndKeepsWhatWasWritten) {
    Pool pool(24, 2);
    EventBuffer* buffer = pool.acquire();
    // The temporary vector lives until the end of the statement, which covers the call that reads
    // from it.
    buffer->put(Bytes(30, 1).data(), 30);
    try {
        buffer->put(Bytes(30, 2).data(), 30);
        FAIL() << "no exception";
    } catch (const Buffer::BufferOverflowException& e) {
        EXPECT_STREQ("no buffer available", e.what());
    }
    // Two chunks of 24 bytes hold 48: the first put takes 30, and the second places 18 of its 30
    // before the pool runs out. Those 18 stay in the chain and in the total.
    EXPECT_EQ(48u, buffer->totalLength());
    pool.manager.release(buffer);
}

// The total includes the four header bytes, so it must be at least 4; the test subtracts them in
// unsigned arithmetic. The flag says whether stampLength is to accept that total.
struct StampCase {
    const char* name;
    uint32_t total;
    bool stamped;
};

class EventBufferStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(EventBufferStampTest, LengthGoesIntoTheTopThreeBytesUpTo24Bits) {
    // 300 chunks of 65536 bytes hold 19660800, enough for the largest case of 16777216.
    Pool pool(65536, 300);
    EventBuffer* buffer = pool.acquire();
    // The header starts as 00 00 00 5E: the value sits in the lowest byte and leaves the top three
    // free for the length.
    buffer->putInt(94);
    const uint32_t rest = GetParam().total - 4;
    std::vector<uint8_t> filler(rest, 0x5A);
    buffer->put(filler.data(), rest);
    ASSERT_EQ(GetParam().total, buffer->totalLength());
    ASSERT_EQ(GetParam().stamped, buffer->stampLength());
    const uint8_t* header = buffer->data();
    // A total of 0x012345 turns the header into 01 23 45 5E. When the length does not fit, the
    // header must keep its first value.
    const uint32_t expected = GetParam().stamped ? (GetParam().total << 8) | 94u : 94u;
    // Each byte is widened before the shift, since a byte promoted to int and shifted by 24 could
    // run into the sign bit.
    EXPECT_EQ(expected, (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                            (uint32_t{header[2]} << 8) | header[3]);
    pool.manager.release(buffer);
}

// 0x012345 is 74565 bytes and so needs a second chunk. The last two totals lie on either side of
// the 24-bit limit.
INSTANTIATE_TEST_SUITE_P(
    Totals, EventBufferStampTest,
    ::testing::Values(StampCase{"headerOnly", 4, true}, StampCase{"oneChunk", 96, true},
                      StampCase{"spanningChunks", 0x012345, true}, StampCase{"largest", 0xFFFFFF, true},
                      StampCase{"oneBeyond", 0x1000000, false}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

TEST(EventBufferBridgeTest, ForwardsEveryPutInTheWriteBufferLayouts) {
    Pool pool;
    EventBuffer* buffer = pool.acquire();
    EventBufferBridge bridge(buffer);
    ByteBuffer other(16);
    other.putShort(0x0102);
    // Copies the two bytes written so far, not the capacity of 16, and leaves the source's
    // position at 2, as the last check confirms.
    bridge.put(other);
    bridge.putBoolean(true);
    bridge.putUTF8("abc", -1);
    // Through the bridge lenient text carries the tag 04 B9, whereas putASCIILenient on the buffer
    // itself writes 01 6F.
    bridge.putASCIILenient(kLenient);
    bridge.putASCIILenient(nullptr, 0);
    bridge.putString(nullptr);
    // The bridge reports 0 although the record takes 33 bytes of a 96-byte chunk, so this value
    // does not tell how much room the chunk has.
    EXPECT_EQ(0u, bridge.remaining());
    EXPECT_EQ((Bytes{0x01, 0x02, 0x01,                                 // byte buffer, boolean
                     0x04, 0xB9, 0, 0, 0, 3, 'a', 'b', 'c',            // UTF-8
                     0x04, 0xB9, 0, 0, 0, 3, 'a', '?', 'b',            // lenient text
                     0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF,               // lenient null
                     0x01, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF}),             // null record
              recordOf(buffer));
    EXPECT_EQ(2u, other.position());
}

TEST(EventBufferBridgeTest, NegativeBudgetMeans32767Characters) {
    // The record of 32773 bytes would not fit in the default pool of 16 * 96 = 1536 bytes; here it
    // spreads over nine chunks.
    Pool pool(4096, 64);
    EventBuffer* buffer = pool.acquire();
    EventBufferBridge bridge(buffer);
    // Longer than the limit, so that the cut shows, and plain ASCII, so that characters and bytes
    // are the same number.
    std::string text(40000, 'q');
    bridge.putUTF8(text.c_str(), -1);
    Bytes record = recordOf(buffer);
    // Must stop the test on failure, because the next check takes the first six bytes without
    // looking at the size. The length 32767 appears there as 00 00 7F FF.
    ASSERT_EQ(6u + 32767u, record.size());
    EXPECT_EQ((Bytes{0x04, 0xB9, 0, 0, 0x7F, 0xFF}), Bytes(record.begin(), record.begin() + 6));
}

}  // namespace
