/*
 * Checks a read cursor over raw bytes, built either with a length or without one. Byte, short and
 * int values are read with the most significant byte first, while a long is taken in the byte
 * order of memory. With a length, a read or skip that would leave the range throws
 * OutOfRangeException and the cursor stays put. Without one, remaining() reports SIZE_MAX and the
 * caller must know where the data ends.
 */
#include "util/Stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "util/Exceptions.h"

namespace {

using util::Stream;

// The fields start at offsets 0, 1, 3, 7, 15 and 19, and the whole record has 22 bytes. The tests
// below count on these offsets, so a new field belongs at the end or they need new numbers.
const uint8_t kRecord[] = {
    0x2a,                                            // byte
    0xff, 0xfe,                                      // short -2
    0x00, 0x00, 0x01, 0x00,                          // int 256
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // long, as stored
    0x80, 0x00, 0x00, 0x00,                          // int minimum
    'x',  'y',  'z',
};

TEST(StreamTest, ReadsARecordInOrder) {
    for (const bool checked : {false, true}) {
        Stream stream = checked ? Stream(kRecord, sizeof(kRecord)) : Stream(kRecord);
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        EXPECT_EQ(stream.readByte(), 0x2a);
        EXPECT_EQ(stream.readShort(), -2);
        EXPECT_EQ(stream.readInt(), 256);
        int64_t expected;
        std::memcpy(&expected, kRecord + 7, 8);
        EXPECT_EQ(stream.readLong(), expected);
        EXPECT_EQ(expected, 1);  // this platform is little-endian
        EXPECT_EQ(stream.readInt(), INT32_MIN);
        char text[3];
        stream.read(text, 3);
        EXPECT_EQ(std::string(text, 3), "xyz");
        EXPECT_EQ(stream.getPosition(), kRecord + sizeof(kRecord));
    }
}

TEST(StreamTest, SkipsAndCopiesAreIndependentCursors) {
    Stream stream(kRecord, sizeof(kRecord));
    EXPECT_EQ(stream.skipByte(), 1);
    EXPECT_EQ(stream.skipShort(), 2);
    Stream copy(stream);
    EXPECT_EQ(stream.skipInt(), 4);
    EXPECT_EQ(stream.skipLong(), 8);
    // The cursor has moved from 3 over 7 to 15, and this skip takes it to 19, which leaves 22 - 19
    // = 3 bytes. Skipping -4 then returns to 15, where the int minimum is stored.
    EXPECT_EQ(stream.skip(4), 4);
    EXPECT_EQ(stream.remaining(), 3u);
    EXPECT_EQ(stream.skip(-4), -4);
    EXPECT_EQ(stream.readInt(), INT32_MIN);
    EXPECT_EQ(copy.readInt(), 256);  // the copy kept its own position
    EXPECT_EQ(Stream(kRecord).remaining(), SIZE_MAX);
}

TEST(StreamTest, CheckedStreamRejectsTruncatedInput) {
    struct Case {
        const char* name;
        // Zero selects a default Stream without data instead of a slice of kRecord.
        size_t length;
        int32_t before;  // bytes skipped first
        std::function<void(Stream&)> read;
    };
    char sink[32];
    const Case cases[] = {
        {"ByteAtEnd", 3, 3, [](Stream& s) { s.readByte(); }},
        {"ShortWithOneByteLeft", 3, 2, [](Stream& s) { s.readShort(); }},
        {"IntWithThreeBytesLeft", 6, 3, [](Stream& s) { s.readInt(); }},
        {"LongWithSevenBytesLeft", 7, 0, [](Stream& s) { s.readLong(); }},
        {"ReadBeyondEnd", 10, 0, [&sink](Stream& s) { s.read(sink, 11); }},
        {"SkipBeyondEnd", 10, 4, [](Stream& s) { s.skip(7); }},
        {"SkipBeforeStart", 10, 4, [](Stream& s) { s.skip(-5); }},
        {"HugeSkip", 10, 0, [](Stream& s) { s.skip(INT32_MAX); }},
        {"NullStream", 0, 0, [](Stream& s) { s.readByte(); }},
    };
    for (const Case& c : cases) {
        Stream stream = c.length == 0 ? Stream() : Stream(kRecord, c.length);
        // This skip stays within the length and runs outside the try block, so only the access
        // under test may throw.
        stream.skip(c.before);
        const uint8_t* position = stream.getPosition();
        try {
            c.read(stream);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const util::OutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "Out of range") << c.name;
        }
        // The bounds are checked before the cursor moves, so a caller that catches the exception
        // still knows where it stood.
        EXPECT_EQ(stream.getPosition(), position) << c.name;
    }
}

TEST(StreamTest, ExactFitAndEmptyReadsSucceed) {
    Stream stream(kRecord, 4);
    char sink[4];
    stream.read(sink, 0);
    // A zero or negative count copies nothing and moves nothing, so the int below still starts at
    // the first byte and uses up all four.
    stream.read(sink, -3);
    EXPECT_EQ(stream.readInt(), 0x2afffe00);
    EXPECT_EQ(stream.remaining(), 0u);
    EXPECT_EQ(stream.skip(0), 0);
    // A null pointer without a length behaves as an empty Stream, not as an unchecked one.
    EXPECT_THROW(Stream(nullptr).readByte(), util::OutOfRangeException);
}

}  // namespace
