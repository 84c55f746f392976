/*
 * Pins down the byte layouts, the position and limit rules and the exact error texts of
 * ByteBuffer. Most checks are table rows: a lambda performs one access, and a parameterized test
 * body runs it on a fresh buffer and compares bytes, position or exception text with the row.
 * Write tests look at the raw array through small copying helpers, while read tests start from
 * hand-written bytes turned into a buffer that is ready for reading. Failure tests also check what
 * is left behind, because callers may depend on a failed access leaving the position, and in most
 * cases the bytes, as they were.
 */
#include "agent/communication/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/StringParam.h"

namespace agent {
namespace communication {
namespace {

using Bytes = std::vector<uint8_t>;
using Writer = std::function<void(ByteBuffer&)>;
using Reader = std::function<void(ByteBuffer&)>;

// Takes the bytes from the start up to the position, so it has to be called before flip() or
// clear() moves the position back to 0.
Bytes written(const ByteBuffer& buffer) {
    return Bytes(buffer.array(), buffer.array() + buffer.position());
}

// Ignores position and limit. n must not exceed the capacity, since nothing here checks it.
Bytes prefix(const ByteBuffer& buffer, size_t n) { return Bytes(buffer.array(), buffer.array() + n); }

// Covers the whole capacity and not just the part up to the limit, so a stray write behind a
// lowered limit shows up in a comparison too.
Bytes snapshot(const ByteBuffer& buffer) { return prefix(buffer, buffer.capacity()); }

// A buffer holding exactly the given bytes, ready for reading.
std::unique_ptr<ByteBuffer> readable(const Bytes& bytes) {
    // The Bin is gone when this function returns. That works because the buffer copies the bytes,
    // which BufferFromBinCopiesBytesAndIsReadable checks.
    util::Bin bin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::unique_ptr<ByteBuffer>(new ByteBuffer(bin));
}

// Zero-terminated, because the puts called with a maximum of -1 find the end of the text by the
// terminator. It holds two units before the zero, hence four bytes of text.
const uint16_t kUnitsAe[] = {0x0041, 0x00E9, 0};
const char kAbc[] = "abc";

// ---------------------------------------------------------------------------------------------
// Layouts of every put

struct LayoutCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and consist of
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    Writer write;
    Bytes expected;  // the buffer's first bytes afterwards
    bool relative;   // the position moves to the end of expected (else it stays at 0)
};

class ByteBufferLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The 32 bytes bound the expected vector of a row: a longer one would make prefix() read past the
// array.
TEST_P(ByteBufferLayoutTest, WritesExpectedBytes) {
    const LayoutCase& c = GetParam();
    ByteBuffer buffer(32);
    c.write(buffer);
    // Uses prefix() and not written(), because the indexed puts leave the position at 0 and
    // written() would then return nothing.
    EXPECT_EQ(c.expected, prefix(buffer, c.expected.size()));
    EXPECT_EQ(c.relative ? c.expected.size() : 0u, buffer.position());
    EXPECT_EQ(32u, buffer.limit());
}

// Numbers are stored high byte first. A text is a two-byte tag, a four-byte length and its
// content, so "abc" takes 2 + 4 + 3 = 9 bytes. A null text has length -1 and no content, and a
// maximum of -1 means no cut. The UTF-16 length counts units, not bytes: two units give length 2
// and four bytes. A terminating zero is included in the length. The lenient puts turn each byte
// above 0x7F into 0x3F, so a two-byte character becomes two question marks; given bytes of length
// 0 they write length -1, but for an empty text 0.
INSTANTIATE_TEST_SUITE_P(
    Puts, ByteBufferLayoutTest,
    ::testing::Values(
        LayoutCase{"Byte", [](ByteBuffer& b) { b.put(uint8_t{0xFE}); }, {0xFE}, true},
        LayoutCase{"Bytes", [](ByteBuffer& b) { b.put(reinterpret_cast<const uint8_t*>(kAbc), 3); },
                   {0x61, 0x62, 0x63}, true},
        LayoutCase{"BooleanTrueFalse", [](ByteBuffer& b) { b.putBoolean(true); b.putBoolean(false); },
                   {0x01, 0x00}, true},
        LayoutCase{"Short", [](ByteBuffer& b) { b.putShort(int16_t{-2}); }, {0xFF, 0xFE}, true},
        LayoutCase{"Int", [](ByteBuffer& b) { b.putInt(0x01020304); }, {1, 2, 3, 4}, true},
        LayoutCase{"Long", [](ByteBuffer& b) { b.putLong(0x0102030405060708LL); },
                   {1, 2, 3, 4, 5, 6, 7, 8}, true},
        LayoutCase{"NegativeLong", [](ByteBuffer& b) { b.putLong(-2); },
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, true},
        LayoutCase{"Float", [](ByteBuffer& b) { b.putFloat(1.0f); }, {0x3F, 0x80, 0x00, 0x00}, true},
        LayoutCase{"Double", [](ByteBuffer& b) { b.putDouble(-2.0); },
                   {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
        LayoutCase{"SkipThenByte", [](ByteBuffer& b) { b.skip(2); b.put(uint8_t{7}); }, {0, 0, 7}, true},
        LayoutCase{"Utf8", [](ByteBuffer& b) { b.putUTF8("abc", -1); },
                   {0x04, 0xB9, 0, 0, 0, 3, 0x61, 0x62, 0x63}, true},
        LayoutCase{"Utf8Null", [](ByteBuffer& b) { b.putUTF8(nullptr, -1); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"Utf8Empty", [](ByteBuffer& b) { b.putUTF8("", -1); }, {0x04, 0xB9, 0, 0, 0, 0}, true},
        LayoutCase{"Utf8MaxCuts", [](ByteBuffer& b) { b.putUTF8("abcdef", 2); },
                   {0x04, 0xB9, 0, 0, 0, 2, 0x61, 0x62}, true},
        LayoutCase{"Utf8MaxAboveLength", [](ByteBuffer& b) { b.putUTF8("ab", 10); },
                   {0x04, 0xB9, 0, 0, 0, 2, 0x61, 0x62}, true},
        LayoutCase{"Utf8MultiByteUnchanged", [](ByteBuffer& b) { b.putUTF8("\xC3\xA9", -1); },
                   {0x04, 0xB9, 0, 0, 0, 2, 0xC3, 0xA9}, true},
        LayoutCase{"NullTerminatedUtf8", [](ByteBuffer& b) { b.putNullTerminatedUTF8("abc", -1); },
                   {0x04, 0xB9, 0, 0, 0, 4, 0x61, 0x62, 0x63, 0x00}, true},
        LayoutCase{"NullTerminatedUtf8Null", [](ByteBuffer& b) { b.putNullTerminatedUTF8(nullptr, -1); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"Utf16", [](ByteBuffer& b) { b.putUTF16(kUnitsAe, -1); },
                   {0x04, 0xB1, 0, 0, 0, 2, 0x00, 0x41, 0x00, 0xE9}, true},
        LayoutCase{"Utf16MaxCuts", [](ByteBuffer& b) { b.putUTF16(kUnitsAe, 1); },
                   {0x04, 0xB1, 0, 0, 0, 1, 0x00, 0x41}, true},
        LayoutCase{"Utf16Null", [](ByteBuffer& b) { b.putUTF16(nullptr, -1); },
                   {0x04, 0xB1, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"StringRecord",
                   [](ByteBuffer& b) {
                       // The tag comes from the record and is not fixed as in putUTF8: 1208 is
                       // written as 0x04B8, where putUTF8 writes 0x04B9.
                       util::StringParam record{"xyz", 3, 1208};
                       b.putString(&record);
                   },
                   {0x04, 0xB8, 0, 0, 0, 3, 0x78, 0x79, 0x7A}, true},
        LayoutCase{"StringNullRecord", [](ByteBuffer& b) { b.putString(nullptr); },
                   {0x01, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"StringRecordWithoutText",
                   [](ByteBuffer& b) {
                       // The missing text outweighs the length of 5: -1 is written as the length.
                       // The record's own tag, 1209 or 0x04B9, is still kept.
                       util::StringParam record{nullptr, 5, 1209};
                       b.putString(&record);
                   },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"StringRecordNegativeLength",
                   [](ByteBuffer& b) {
                       // A negative length is not written as it stands: -7 becomes -1, four 0xFF
                       // bytes, and the text is left out. The tag 367 is 0x016F, the same one that
                       // a null record gets.
                       util::StringParam record{"abc", -7, 367};
                       b.putString(&record);
                   },
                   {0x01, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"AsciiLenientBytes", [](ByteBuffer& b) { b.putASCIILenient("\xC3\xA9", 2); },
                   {0x04, 0xB9, 0, 0, 0, 2, 0x3F, 0x3F}, true},
        LayoutCase{"AsciiLenientBytesEmpty", [](ByteBuffer& b) { b.putASCIILenient("", 0); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"AsciiLenientBytesNull", [](ByteBuffer& b) { b.putASCIILenient(nullptr, 4); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        LayoutCase{"AsciiLenientTextPure", [](ByteBuffer& b) { b.putASCIILenient("ok"); },
                   {0x04, 0xB9, 0, 0, 0, 2, 0x6F, 0x6B}, true},
        LayoutCase{"AsciiLenientTextMixed", [](ByteBuffer& b) { b.putASCIILenient("a\xE9z"); },
                   {0x04, 0xB9, 0, 0, 0, 3, 0x61, 0x3F, 0x7A}, true},
        LayoutCase{"AsciiLenientTextEmpty", [](ByteBuffer& b) { b.putASCIILenient(""); },
                   {0x04, 0xB9, 0, 0, 0, 0}, true},
        LayoutCase{"NullTerminatedAsciiLenient",
                   [](ByteBuffer& b) { b.putNullTerminatedASCIILenient("\x80" "b"); },
                   {0x04, 0xB9, 0, 0, 0, 3, 0x3F, 0x62, 0x00}, true},
        LayoutCase{"IndexedByteAndBoolean", [](ByteBuffer& b) { b.put(2, uint8_t{9}); b.putBoolean(3, true); },
                   {0, 0, 9, 1}, false},
        LayoutCase{"IndexedBytes",
                   [](ByteBuffer& b) { b.put(1, reinterpret_cast<const uint8_t*>(kAbc), 3); },
                   {0, 0x61, 0x62, 0x63}, false},
        LayoutCase{"IndexedShortIntLong",
                   [](ByteBuffer& b) {
                       // The three indexes adjoin: 0 + 2 = 2 and 2 + 4 = 6, and the long ends at
                       // 14. The unbroken run 1 to 14 therefore shows that each put writes exactly
                       // its own width at its own index.
                       b.putShort(0, int16_t{0x0102});
                       b.putInt(2, 0x03040506);
                       b.putLong(6, 0x0708090A0B0C0D0ELL);
                   },
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false},
        LayoutCase{"IndexedFloatDouble",
                   [](ByteBuffer& b) { b.putFloat(0, 1.0f); b.putDouble(4, -2.0); },
                   {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}, false},
        LayoutCase{"IndexedUtf8", [](ByteBuffer& b) { b.putUTF8(1, "hi"); },
                   {0, 0x04, 0xB9, 0, 0, 0, 2, 0x68, 0x69}, false},
        LayoutCase{"IndexedUtf8Null", [](ByteBuffer& b) { b.putUTF8(0, nullptr); },
                   {0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        LayoutCase{"IndexedUtf16", [](ByteBuffer& b) { b.putUTF16(2, kUnitsAe, 5); },
                   {0, 0, 0x04, 0xB1, 0, 0, 0, 2, 0x00, 0x41, 0x00, 0xE9}, false}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Position, limit, mark

TEST(ByteBufferState, FlipClearMarkAndReset) {
    ByteBuffer buffer(16);
    EXPECT_EQ(16u, buffer.capacity());
    EXPECT_EQ(16u, buffer.limit());
    EXPECT_EQ(16u, buffer.remaining());
    buffer.putLong(1);
    buffer.putShort(2);
    // The limit becomes the old position, here 8 bytes of the long plus 2 of the short, so reading
    // stops where writing ended.
    buffer.flip();
    EXPECT_EQ(0u, buffer.position());
    EXPECT_EQ(10u, buffer.limit());
    EXPECT_EQ(10u, buffer.remaining());

    // Reads the high half of the long, which is 0. The mark is then set at 4, and the low half
    // read after it gives 1.
    buffer.getInt();
    buffer.mark();
    EXPECT_EQ(1, buffer.getInt());
    buffer.reset();
    EXPECT_EQ(4u, buffer.position());

    // Restores the limit to the full capacity. The bytes themselves stay, which the tests for
    // malformed input rely on when they write a header, call clear() and then read it.
    buffer.clear();
    EXPECT_EQ(0u, buffer.position());
    EXPECT_EQ(16u, buffer.limit());
}

// Values that would break position <= limit <= capacity are taken as the bound they exceed.
TEST(ByteBufferState, OutOfRangePositionAndLimitAreClamped) {
    ByteBuffer buffer(8);
    buffer.setLimit(4);
    // Position 6 lies beyond the limit of 4 and is taken as 4. The put below then fails although
    // the capacity is 8, since the limit and not the capacity bounds an access.
    buffer.setPosition(6);
    EXPECT_EQ(4u, buffer.position());
    EXPECT_THROW(buffer.put(uint8_t{1}), Buffer::BufferOverflowException);

    buffer.setLimit(100);
    EXPECT_EQ(8u, buffer.limit());
    buffer.setPosition(7);
    // The mark at 7 ends up beyond the new limit of 2. Lowering the limit pulls the position back
    // to 2, and reset() must not lead past the limit again, so it gives 2 as well.
    buffer.mark();
    buffer.setLimit(2);
    EXPECT_EQ(2u, buffer.position());
    buffer.reset();
    EXPECT_EQ(2u, buffer.position());
    EXPECT_EQ(0u, buffer.remaining());
}

TEST(ByteBufferState, TrimToLimitThenClearRestoresWritableCapacity) {
    ByteBuffer buffer(64);
    buffer.putInt(0x11223344);
    buffer.flip();
    // Trimming must neither lose the four bytes below the limit nor reduce what clear() makes
    // available later. Both are checked: the int is still readable, and the limit is 64 again.
    buffer.trimToLimit();
    EXPECT_EQ(0x11223344, buffer.getInt(0u));
    buffer.clear();
    EXPECT_EQ(64u, buffer.limit());
    // Index 63 is the last byte of the restored capacity. The int put at 60 covers 60 to 63 and so
    // overwrites this byte, which is why 0x5A is not looked for afterwards.
    buffer.put(63, uint8_t{0x5A});
    buffer.setPosition(60);
    buffer.putInt(0x01020304);
    EXPECT_EQ(0x01020304, buffer.getInt(60u));
    EXPECT_EQ(0x11223344, buffer.getInt(0u));
}

TEST(ByteBufferState, EmptyBufferRefusesEveryAccess) {
    ByteBuffer buffer(0u);
    EXPECT_EQ(0u, buffer.remaining());
    EXPECT_THROW(buffer.put(uint8_t{1}), Buffer::BufferOverflowException);
    EXPECT_THROW(buffer.get(), Buffer::BufferUnderflowException);
    // An indexed access raises a different type from the relative ones above:
    // IndexOutOfBoundsException instead of overflow or underflow.
    EXPECT_THROW(buffer.putInt(0u, 1), Buffer::IndexOutOfBoundsException);
    // A put of length 0 is accepted even in a full buffer and with a null pointer.
    buffer.put(static_cast<const uint8_t*>(nullptr), 0);
    EXPECT_EQ(0u, buffer.position());
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(ByteBufferRoundTrip, IntegersFloatsAndTextsComeBackUnchanged) {
    // Numbers carry no type in the buffer, so the reads below must follow the order and widths of
    // these writes exactly. Together they take 83 of the 256 bytes.
    ByteBuffer buffer(256);
    buffer.put(uint8_t{0xAB});
    buffer.putBoolean(true);
    buffer.putShort(std::numeric_limits<int16_t>::min());
    buffer.putInt(std::numeric_limits<int32_t>::min());
    buffer.putInt(-1);
    buffer.putLong(std::numeric_limits<int64_t>::max());
    buffer.putLong(std::numeric_limits<int64_t>::min());
    buffer.putFloat(-3.5f);
    buffer.putDouble(6.02214076e23);
    buffer.putDouble(std::numeric_limits<double>::infinity());
    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // split the final e would become part of \x9F.
    buffer.putUTF8("gr\xC3\xBC\xC3\x9F" "e", -1);
    buffer.putUTF8(nullptr, -1);
    buffer.putUTF8("pointer", -1);
    uint8_t raw[3] = {1, 2, 3};
    buffer.put(raw, 3);
    buffer.flip();

    EXPECT_EQ(0xAB, buffer.get());
    EXPECT_TRUE(buffer.getBoolean());
    EXPECT_EQ(std::numeric_limits<int16_t>::min(), buffer.getShort());
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), buffer.getInt());
    EXPECT_EQ(-1, buffer.getInt());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), buffer.getLong());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), buffer.getLong());
    EXPECT_EQ(-3.5f, buffer.getFloat());
    EXPECT_EQ(6.02214076e23, buffer.getDouble());
    EXPECT_TRUE(std::isinf(buffer.getDouble()));
    EXPECT_STREQ("gr\xC3\xBC\xC3\x9F" "e", buffer.getUTF8().c_str());
    // Null does not survive the round trip as null: the length of -1 comes back as an empty
    // String.
    EXPECT_TRUE(buffer.getUTF8().isEmpty());
    // Preset to a value that no text could yield, so the check below shows that the length was
    // really stored.
    int32_t length = -5;
    // The text is not copied: the pointer leads into the buffer's own array, and the position has
    // already moved past the 7 bytes. No terminator follows, since the next byte is the 1 of raw,
    // so the text must be compared by length and not as a C string.
    const char* text = buffer.getUTF8Pointer(&length);
    ASSERT_EQ(7, length);
    EXPECT_EQ(0, std::memcmp("pointer", text, 7));
    EXPECT_EQ(buffer.array() + buffer.position() - 7, reinterpret_cast<const uint8_t*>(text));
    uint8_t back[3] = {};
    buffer.get(back, 3);
    EXPECT_EQ(0, std::memcmp(raw, back, 3));
    EXPECT_EQ(0u, buffer.remaining());
}

TEST(ByteBufferRoundTrip, BufferFromBinCopiesBytesAndIsReadable) {
    // A two-byte length of 3 with "abc", then a four-byte int: 2 + 3 + 4 = 9 bytes.
    const uint8_t bytes[] = {0x00, 0x03, 0x61, 0x62, 0x63, 0x7F, 0xFF, 0xFF, 0xFF};
    std::unique_ptr<util::Bin> bin(new util::Bin(bytes, sizeof bytes));
    ByteBuffer buffer(*bin);
    // Destroys the source before the first read, so the values below can only come from the
    // buffer's own copy.
    bin.reset();
    EXPECT_EQ(sizeof bytes, buffer.capacity());
    EXPECT_EQ(sizeof bytes, buffer.limit());
    EXPECT_EQ(0u, buffer.position());
    EXPECT_STREQ("abc", buffer.getString().c_str());
    EXPECT_EQ(0x7FFFFFFF, buffer.getInt());
}

TEST(ByteBufferRoundTrip, PutOfAnotherBufferCopiesUpToItsLimit) {
    ByteBuffer source(16);
    source.putInt(0x0A0B0C0D);
    source.putShort(int16_t{0x0E0F});
    source.flip();
    source.getShort();  // the copy still starts at the other buffer's first byte

    ByteBuffer target(16);
    target.put(uint8_t{0x01});
    // Copies the 6 bytes below the source's limit, not its 16 bytes of capacity, and leaves the
    // source's position at its limit, as if it had been read to the end.
    target.put(source);
    EXPECT_EQ((Bytes{0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}), written(target));
    EXPECT_EQ(source.limit(), source.position());
}

TEST(ByteBufferRoundTrip, IndexedGetIntReadsWithoutMoving) {
    ByteBuffer buffer(8);
    // The int fills bytes 4 to 7 and ends exactly at the limit, so 4 is the highest index that
    // works here.
    buffer.putInt(4u, -123456);
    EXPECT_EQ(-123456, buffer.getInt(4u));
    EXPECT_EQ(0u, buffer.position());
}

// Collector stands for the layout read by getString: a two-byte length and no tag. The other two
// share the tag and the four-byte length and differ in how they treat bytes that are not valid
// UTF-8.
enum class TextForm { Collector, Utf8, Utf8Lenient };

struct StringReadCase {
    const char* name;
    TextForm form;
    Bytes bytes;
    // A std::string and not a C string, so that an expected text can contain a zero byte.
    std::string expected;
    // The position after the read: length field, tag if there is one, and content. It shows that
    // trailing bytes are left for the next read.
    uint32_t consumed;
};

class ByteBufferStringReadTest : public ::testing::TestWithParam<StringReadCase> {};

TEST_P(ByteBufferStringReadTest, ReadsTextAndConsumesItsLayout) {
    const StringReadCase& c = GetParam();
    std::unique_ptr<ByteBuffer> buffer = readable(c.bytes);
    util::String text = c.form == TextForm::Utf8Lenient ? buffer->getUTF8Lenient()
                        : c.form == TextForm::Utf8      ? buffer->getUTF8()
                                                        : buffer->getString();
    // Built with the length, because c_str() alone would stop at the zero byte and turn the three
    // characters of CollectorKeepsNul into one.
    EXPECT_EQ(c.expected, std::string(text.c_str(), static_cast<size_t>(text.length())));
    EXPECT_EQ(c.consumed, buffer->position());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ByteBufferStringReadTest,
    ::testing::Values(
        StringReadCase{"Collector", TextForm::Collector, {0x00, 0x03, 0x61, 0x62, 0x63, 0x99}, "abc", 5},
        StringReadCase{"CollectorNegativeLength", TextForm::Collector, {0xFF, 0xFF, 0x61}, "", 2},
        StringReadCase{"CollectorZeroLength", TextForm::Collector, {0x00, 0x00, 0x61}, "", 2},
        StringReadCase{"CollectorKeepsNul", TextForm::Collector, {0x00, 0x03, 0x61, 0x00, 0x62}, std::string("a\0b", 3), 5},
        StringReadCase{"Utf8Tagged", TextForm::Utf8, {0x04, 0xB9, 0, 0, 0, 2, 0xC3, 0xA9}, "\xC3\xA9", 8},
        StringReadCase{"Utf8NegativeLength", TextForm::Utf8, {0x04, 0xB9, 0x80, 0, 0, 0, 0x61}, "", 6},
        StringReadCase{"LenientValidKept", TextForm::Utf8Lenient, {0x04, 0xB9, 0, 0, 0, 3, 0xE2, 0x82, 0xAC}, "\xE2\x82\xAC", 9},
        StringReadCase{"LenientInvalidReplaced", TextForm::Utf8Lenient, {0x04, 0xB9, 0, 0, 0, 4, 0xC3, 0xA9, 0x41, 0xE9},
                       "??A?", 10}),
    [](const ::testing::TestParamInfo<StringReadCase>& info) { return std::string(info.param.name); });

TEST(ByteBufferRoundTrip, Utf8PointerOfEmptyOrNegativeLengthIsNull) {
    // Two texts in a row, of length 0 and of length -2. Each uses up its 6 header bytes, so the
    // position ends at 12.
    std::unique_ptr<ByteBuffer> buffer =
        readable({0x04, 0xB9, 0, 0, 0, 0, 0x04, 0xB9, 0xFF, 0xFF, 0xFF, 0xFE});
    int32_t length = 99;
    EXPECT_EQ(nullptr, buffer->getUTF8Pointer(&length));
    EXPECT_EQ(0, length);
    // The length argument may be left out, but a caller then has only the null pointer to tell
    // that there is no text.
    EXPECT_EQ(nullptr, buffer->getUTF8Pointer());
    EXPECT_EQ(12u, buffer->position());
}

TEST(ByteBufferRoundTrip, BinWithParityWord) {
    // The second word guards the length: it must equal the length xor 0xAAAAAAAA, here 2 xor
    // 0xAAAAAAAA = 0xAAAAAAA8. The two data bytes follow, so 4 + 4 + 2 = 10 bytes are used up and
    // 0x77 stays unread.
    std::unique_ptr<ByteBuffer> buffer = readable({0, 0, 0, 2, 0xAA, 0xAA, 0xAA, 0xA8, 0x01, 0x02, 0x77});
    util::Bin bin;
    // Longer than what is read, so that leftovers would show. Length and capacity must both be 2
    // afterwards.
    bin.set("old content", 11);
    EXPECT_EQ(2, buffer->getBin(bin));
    EXPECT_EQ(2u, bin.getLength());
    EXPECT_EQ(2u, bin.getCapacity());
    EXPECT_EQ(0x01, bin.getData()[0]);
    EXPECT_EQ(0x02, bin.getData()[1]);
    EXPECT_EQ(10u, buffer->position());
}

TEST(ByteBufferRoundTrip, BinOfZeroOrNegativeLengthIsEmpty) {
    // -1 with its parity 0x55555555, then 0 with 0xAAAAAAAA.
    std::unique_ptr<ByteBuffer> buffer = readable(
        {0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x55, 0x55, 0x55, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA});
    util::Bin bin;
    bin.set("stale", 5);
    // The return value passes on the -1 from the buffer, while the Bin is simply emptied. The
    // parity word is present even without data, so each read uses up 8 bytes.
    EXPECT_EQ(-1, buffer->getBin(bin));
    EXPECT_EQ(0u, bin.getLength());
    EXPECT_EQ(0, buffer->getBin(bin));
    EXPECT_EQ(16u, buffer->position());
}

TEST(ByteBufferRoundTrip, BitsetOfWholeBytes) {
    // The count is in bits and rounded up to whole bytes: 10 bits take 2 bytes, and the set then
    // reports 16. Within a byte the lowest bit comes first: 0x21 gives 0 and 5, and 0x02 in the
    // second byte gives 8 + 1 = 9. The position ends at 4 + 2 = 6, before 0xEE.
    std::unique_ptr<ByteBuffer> buffer = readable({0, 0, 0, 10, 0x21, 0x02, 0xEE});
    // The caller owns the returned set and has to delete it.
    std::unique_ptr<util::Bitset> bits(buffer->getBitset());
    ASSERT_TRUE(bits);
    EXPECT_EQ(16, bits->size());
    EXPECT_STREQ("{ 0 5 9}", bits->toString().c_str());
    EXPECT_EQ(6u, buffer->position());

    std::unique_ptr<ByteBuffer> empty = readable({0, 0, 0, 0});
    std::unique_ptr<util::Bitset> none(empty->getBitset());
    // A count of 0 yields an empty set and not a null pointer, so it can be used without a check.
    EXPECT_EQ(0, none->size());
    EXPECT_EQ(4u, empty->position());
}

// ---------------------------------------------------------------------------------------------
// Overflow: each failed put raises its text and changes nothing

struct OverflowCase {
    const char* name;
    uint32_t room;  // bytes remaining before the put
    Writer write;
    const char* text;
};

class ByteBufferOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(ByteBufferOverflowTest, RaisesTextAndLeavesBufferUnchanged) {
    const OverflowCase& c = GetParam();
    ByteBuffer buffer(16);
    // Two bytes go in first so that the position is not 0. A failed put that reset the position to
    // the start, instead of leaving it alone, would be noticed.
    buffer.putShort(int16_t{0x5151});
    buffer.setLimit(2 + c.room);
    Bytes before = snapshot(buffer);
    try {
        c.write(buffer);
        // FAIL() returns from the test at once. An exception of another type is not caught here
        // and fails the test as well.
        FAIL() << "no exception";
    } catch (const Buffer::BufferOverflowException& e) {
        EXPECT_STREQ(c.text, e.what());
    }
    EXPECT_EQ(2u, buffer.position());
    // The entire array is compared, so a tag or length written before the shortage was noticed
    // would fail the test.
    EXPECT_EQ(before, snapshot(buffer));
}

// Most rows leave exactly one byte too few: "abc" needs 9 and gets 8. The texts show which put
// does the work: a float reports putInt, a double putLong, and the lenient text form putUTF8. The
// last two rows use index 0, yet the needed bytes are compared with what remains after the
// position: "ab" needs 8, 6 remain, so it is refused with an overflow exception whose text speaks
// of an index.
INSTANTIATE_TEST_SUITE_P(
    Puts, ByteBufferOverflowTest,
    ::testing::Values(
        OverflowCase{"Byte", 0, [](ByteBuffer& b) { b.put(uint8_t{1}); }, "buffer overflow: put(apr_byte_t)"},
        OverflowCase{"Boolean", 0, [](ByteBuffer& b) { b.putBoolean(true); }, "buffer overflow: put(apr_byte_t)"},
        OverflowCase{"Bytes", 2, [](ByteBuffer& b) { b.put(reinterpret_cast<const uint8_t*>(kAbc), 3); },
                     "buffer overflow: put(apr_byte_t*,apr_uint32_t)"},
        OverflowCase{"OtherBuffer", 3,
                     [](ByteBuffer& b) {
                         // Nothing was written to it, but its limit is its capacity, so 4 bytes
                         // count as content and do not fit into 3. The text is that of the byte
                         // array put.
                         ByteBuffer other(4);
                         b.put(other);
                     },
                     "buffer overflow: put(apr_byte_t*,apr_uint32_t)"},
        OverflowCase{"Short", 1, [](ByteBuffer& b) { b.putShort(int16_t{1}); }, "buffer overflow: putShort"},
        OverflowCase{"Int", 3, [](ByteBuffer& b) { b.putInt(1); }, "buffer overflow: putInt"},
        OverflowCase{"Float", 3, [](ByteBuffer& b) { b.putFloat(1.0f); }, "buffer overflow: putInt"},
        OverflowCase{"Long", 7, [](ByteBuffer& b) { b.putLong(1); }, "buffer overflow: putLong"},
        OverflowCase{"Double", 7, [](ByteBuffer& b) { b.putDouble(1.0); }, "buffer overflow: putLong"},
        OverflowCase{"Skip", 4, [](ByteBuffer& b) { b.skip(5); }, "buffer overflow: skip"},
        OverflowCase{"Utf8NeedsNine", 8, [](ByteBuffer& b) { b.putUTF8("abc", -1); }, "buffer overflow: putUTF8"},
        OverflowCase{"Utf8Null", 5, [](ByteBuffer& b) { b.putUTF8(nullptr, -1); }, "buffer overflow: putUTF8"},
        OverflowCase{"NullTerminatedUtf8NeedsTen", 9, [](ByteBuffer& b) { b.putNullTerminatedUTF8("abc", -1); },
                     "buffer overflow: putNullTerminatedUTF8"},
        OverflowCase{"NullTerminatedAsciiLenient", 9,
                     [](ByteBuffer& b) { b.putNullTerminatedASCIILenient("a\xE9z"); },
                     "buffer overflow: putNullTerminatedUTF8"},
        OverflowCase{"Utf16", 9, [](ByteBuffer& b) { b.putUTF16(kUnitsAe, -1); }, "buffer overflow: putUTF16"},
        OverflowCase{"StringNullRecord", 5, [](ByteBuffer& b) { b.putString(nullptr); },
                     "buffer overflow: putString"},
        OverflowCase{"AsciiLenientBytes", 7, [](ByteBuffer& b) { b.putASCIILenient("\xC3\xA9", 2); },
                     "buffer overflow: putASCIILenient"},
        OverflowCase{"AsciiLenientTextMixed", 8, [](ByteBuffer& b) { b.putASCIILenient("a\xE9z"); },
                     "buffer overflow: putUTF8"},
        OverflowCase{"IndexedUtf8MeasuredFromPosition", 6, [](ByteBuffer& b) { b.putUTF8(0u, "ab"); },
                     "index out of bounds: putUTF8"},
        OverflowCase{"IndexedUtf16MeasuredFromPosition", 7, [](ByteBuffer& b) { b.putUTF16(0u, kUnitsAe, 1); },
                     "index out of bounds: putUTF16"}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

// The record form writes its parts one by one: the part that does not fit raises, the parts
// before it stay written.
TEST(ByteBufferOverflow, StringRecordRaisesFromThePartThatDoesNotFit) {
    struct Row {
        const char* name;
        uint32_t room;
        const char* text;
        // The expected position after the failure, which equals the bytes of the parts that did
        // fit. Here, unlike in the table above, it is not the starting position.
        uint32_t writtenBefore;
    };
    // Tag, length and bytes take 2, 4 and 3. With room 1 the tag fails; with 5 the tag fits but 3
    // bytes are too few for the length; with 8 only 2 bytes are left for the 3 of the text.
    const Row rows[] = {{"NoRoomForTag", 1, "buffer overflow: putShort", 0},
                        {"NoRoomForLength", 5, "buffer overflow: putInt", 2},
                        {"NoRoomForBytes", 8, "buffer overflow: put(apr_byte_t*,apr_uint32_t)", 6}};
    util::StringParam record{"xyz", 3, 1209};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteBuffer buffer(16);
        buffer.setLimit(row.room);
        try {
            buffer.putString(&record);
            // Unlike FAIL() this does not return, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const Buffer::BufferOverflowException& e) {
            EXPECT_STREQ(row.text, e.what());
        }
        EXPECT_EQ(row.writtenBefore, buffer.position());
    }
}

// ---------------------------------------------------------------------------------------------
// Underflow: each failed get raises its text with the position and limit, and moves nothing

struct UnderflowCase {
    const char* name;
    Bytes bytes;  // read after one leading byte has been consumed
    Reader read;
    const char* text;
};

class ByteBufferUnderflowTest : public ::testing::TestWithParam<UnderflowCase> {};

TEST_P(ByteBufferUnderflowTest, RaisesTextWithPositionAndLimit) {
    const UnderflowCase& c = GetParam();
    // The leading byte is consumed before the read under test, so the expected position is 1. A
    // read that went back to 0 instead of to its own start would be noticed.
    Bytes bytes{0xEE};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    std::unique_ptr<ByteBuffer> buffer = readable(bytes);
    buffer->get();
    try {
        c.read(*buffer);
        FAIL() << "no exception";
    } catch (const Buffer::BufferUnderflowException& e) {
        EXPECT_STREQ(c.text, e.what());
        // The exception reports where the whole read began, not where it broke off: in
        // Utf8LengthCut the tag has been passed when getInt fails, but the position is still 1.
        EXPECT_EQ(1u, e.getPosition());
        EXPECT_EQ(bytes.size(), e.getLimit());
    }
    EXPECT_EQ(1u, buffer->position());
}

// Shared by the byte array read and by the reads whose length field claims more than remains. It
// is compared character for character, so it must stay exactly as it is raised.
const char kGetUnderflow[] = "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length";

// The text names the step that ran short: a cut length field reports getShort or getInt, and
// missing content reports the byte array read. Floats and doubles have texts of their own here,
// unlike on the writing side. The bitset row claims 17 bits, which need 3 bytes where 2 remain;
// its delete keeps a set from leaking if the read should succeed.
INSTANTIATE_TEST_SUITE_P(
    Gets, ByteBufferUnderflowTest,
    ::testing::Values(
        UnderflowCase{"Byte", {}, [](ByteBuffer& b) { b.get(); }, "buffer underflow: get"},
        UnderflowCase{"Boolean", {}, [](ByteBuffer& b) { b.getBoolean(); }, "buffer underflow: get"},
        UnderflowCase{"Bytes", {1, 2},
                      [](ByteBuffer& b) {
                          uint8_t out[3];
                          b.get(out, 3);
                      },
                      kGetUnderflow},
        UnderflowCase{"Short", {1}, [](ByteBuffer& b) { b.getShort(); }, "buffer underflow: getShort"},
        UnderflowCase{"Int", {1, 2, 3}, [](ByteBuffer& b) { b.getInt(); }, "buffer underflow: getInt"},
        UnderflowCase{"Long", {1, 2, 3, 4, 5, 6, 7}, [](ByteBuffer& b) { b.getLong(); }, "buffer underflow: getLong"},
        UnderflowCase{"Float", {1, 2, 3}, [](ByteBuffer& b) { b.getFloat(); }, "buffer underflow: getFloat"},
        UnderflowCase{"Double", {1, 2, 3, 4, 5, 6, 7}, [](ByteBuffer& b) { b.getDouble(); },
                      "buffer underflow: getDouble"},
        UnderflowCase{"StringLengthCut", {0x00}, [](ByteBuffer& b) { b.getString(); }, "buffer underflow: getShort"},
        UnderflowCase{"StringClaimsMoreThanRemains", {0x00, 0x04, 0x61, 0x62, 0x63},
                      [](ByteBuffer& b) { b.getString(); }, kGetUnderflow},
        UnderflowCase{"StringClaimsMaximum", {0x7F, 0xFF, 0x61}, [](ByteBuffer& b) { b.getString(); },
                      kGetUnderflow},
        UnderflowCase{"Utf8LengthCut", {0x04, 0xB9, 0x00, 0x00}, [](ByteBuffer& b) { b.getUTF8(); },
                      "buffer underflow: getInt"},
        UnderflowCase{"Utf8ClaimsMoreThanRemains", {0x04, 0xB9, 0, 0, 0, 4, 0x61, 0x62, 0x63},
                      [](ByteBuffer& b) { b.getUTF8(); }, kGetUnderflow},
        UnderflowCase{"Utf8LenientClaimsMoreThanRemains", {0x04, 0xB9, 0, 0x10, 0, 0, 0x61},
                      [](ByteBuffer& b) { b.getUTF8Lenient(); }, kGetUnderflow},
        UnderflowCase{"Utf8PointerClaimsMoreThanRemains", {0x04, 0xB9, 0x00, 0xFF, 0xFF, 0xFF, 0x61},
                      [](ByteBuffer& b) { b.getUTF8Pointer(); }, kGetUnderflow},
        UnderflowCase{"BinParityCut", {0, 0, 0, 2, 0xAA, 0xAA}, [](ByteBuffer& b) {
                          // The length is complete, but just 2 of the 4 parity bytes are there, so
                          // the failure comes from getInt.
                          util::Bin bin;
                          b.getBin(bin);
                      },
                      "buffer underflow: getInt"},
        UnderflowCase{"BinClaimsMoreThanRemains", {0, 0, 0, 3, 0xAA, 0xAA, 0xAA, 0xA9, 0x01, 0x02},
                      [](ByteBuffer& b) {
                          // The parity word is right, as 3 xor 0xAAAAAAAA is 0xAAAAAAA9, so the
                          // read gets as far as the data and fails because 3 bytes are claimed and
                          // 2 remain.
                          util::Bin bin;
                          b.getBin(bin);
                      },
                      kGetUnderflow},
        UnderflowCase{"BitsetClaimsMoreThanRemains", {0, 0, 0, 17, 0xFF, 0xFF},
                      [](ByteBuffer& b) { delete b.getBitset(); }, kGetUnderflow}),
    [](const ::testing::TestParamInfo<UnderflowCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Malformed input that is not a plain underflow

TEST(ByteBufferMalformed, TagMismatchRaisesUtfDataFormatAndMovesNothing) {
    // The three readers of tagged text must all refuse a foreign tag in the same way.
    const Reader reads[] = {[](ByteBuffer& b) { b.getUTF8(); }, [](ByteBuffer& b) { b.getUTF8Lenient(); },
                            [](ByteBuffer& b) { b.getUTF8Pointer(); }};
    for (const Reader& read : reads) {
        // 0x04B1 is the tag that putUTF16 writes. Length and content are otherwise well formed, so
        // nothing but the tag can cause the failure.
        std::unique_ptr<ByteBuffer> buffer = readable({0x04, 0xB1, 0, 0, 0, 1, 0x41});
        try {
            read(*buffer);
            ADD_FAILURE() << "no exception";
        } catch (const Buffer::UTFDataFormatException& e) {
            EXPECT_STREQ("CCSID_UTF8 mismatch", e.what());
        }
        // The tag is not used up, so the same bytes can still be read in another way after the
        // failure.
        EXPECT_EQ(0u, buffer->position());
    }
}

TEST(ByteBufferMalformed, ParityMismatchRaisesAndKeepsBin) {
    // For length 2 the parity word would have to end in 0xA8. Here it is 0xAAAAAAAA, which belongs
    // to length 0.
    std::unique_ptr<ByteBuffer> buffer = readable({0, 0, 0, 2, 0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02});
    util::Bin bin;
    bin.set("kept", 4);
    try {
        buffer->getBin(bin);
        FAIL() << "no exception";
    } catch (const Buffer::ParityMismatchException& e) {
        EXPECT_STREQ("Parity mismatch reading Bin", e.what());
    }
    EXPECT_EQ(0u, buffer->position());
    // The header is checked before the Bin is changed, so its earlier content outlives a failed
    // read.
    EXPECT_EQ(4u, bin.getLength());
}

// Bit counts outside 0 .. 2040 (255 bytes) are outside the protocol: refused before anything is
// allocated, even when the buffer would hold the bytes.
TEST(ByteBufferMalformed, BitsetCountOutsideProtocolIsRefused) {
    // The values lie on both sides of the range: -8 is a whole number of bytes but negative, 2041
    // is the first count that needs 256 bytes, and adding 7 to 0x7FFFFFFF to round it up would
    // overflow.
    const int32_t counts[] = {-1, -8, 2041, 0x7FFFFFFF};
    for (int32_t count : counts) {
        SCOPED_TRACE(count);
        // The 300 bytes are more than the 256 that 2041 bits need. This matters because underflow
        // derives from the expected exception, so a shortage of bytes would satisfy the check as
        // well.
        ByteBuffer buffer(4 + 300);
        buffer.putInt(count);
        buffer.clear();
        EXPECT_THROW(delete buffer.getBitset(), Buffer::BufferCorruptionException);
        EXPECT_EQ(0u, buffer.position());
    }
    // The upper end itself is allowed: 2040 bits are exactly 255 bytes, and the buffer holds just
    // these and the count.
    ByteBuffer largest(4 + 255);
    largest.putInt(2040);
    largest.clear();
    std::unique_ptr<util::Bitset> bits(largest.getBitset());
    EXPECT_EQ(2040, bits->size());
}

// A length above the fixed bound is refused even when that many bytes remain.
TEST(ByteBufferMalformed, LengthsAboveFixedBoundAreRefused) {
    const uint32_t stringLength = AbstractByteBuffer::MAX_STRING_LENGTH + 1;
    // Room for the 6 header bytes and the full length, so that the refusal can only come from the
    // bound and not from an underflow, which the expected base type would also accept.
    ByteBuffer text(6 + stringLength);
    text.putShort(1209);
    text.putInt(static_cast<int32_t>(stringLength));
    text.clear();
    EXPECT_THROW(text.getUTF8(), Buffer::BufferCorruptionException);
    EXPECT_EQ(0u, text.position());

    const uint32_t binLength = AbstractByteBuffer::MAX_BIN_LENGTH + 1;
    ByteBuffer blob(8 + binLength);
    blob.putInt(static_cast<int32_t>(binLength));
    // A correct parity word, since a mismatch would raise an exception that passes the check below
    // without the bound being tested.
    blob.putInt(static_cast<int32_t>(binLength ^ 0xAAAAAAAAu));
    blob.clear();
    util::Bin bin;
    EXPECT_THROW(blob.getBin(bin), Buffer::BufferCorruptionException);
    EXPECT_EQ(0u, blob.position());
    // No memory was set aside for the refused length.
    EXPECT_EQ(0u, bin.getCapacity());
}

// ---------------------------------------------------------------------------------------------
// Absolute access beyond the limit

struct IndexCase {
    const char* name;
    Writer access;
    const char* text;
};

class ByteBufferIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ByteBufferIndexTest, RaisesTextAndLeavesBufferUnchanged) {
    const IndexCase& c = GetParam();
    ByteBuffer buffer(16);
    // The limit lies below the capacity, so these accesses would still fall inside the array. They
    // must be refused all the same, because the limit is the bound.
    buffer.setLimit(8);
    Bytes before = snapshot(buffer);
    try {
        c.access(buffer);
        FAIL() << "no exception";
    } catch (const Buffer::IndexOutOfBoundsException& e) {
        EXPECT_STREQ(c.text, e.what());
    }
    // An indexed access does not move the position when it fails either.
    EXPECT_EQ(0u, buffer.position());
    EXPECT_EQ(before, snapshot(buffer));
}

// An int at 5 would end at 9, beyond the limit of 8. Index 0xFFFFFFFE plus 4 wraps round to 2 in
// 32 bits, so a plain sum compared with the limit would let it through. Texts report the part that
// does not fit: "ab" at 2 has its tag and length in 2 to 7, so its bytes fail with put; a UTF-16
// text at 1 has its unit at 7 and 8 and fails with putShort. Even then the tag and length must not
// remain in the buffer.
INSTANTIATE_TEST_SUITE_P(
    Indexed, ByteBufferIndexTest,
    ::testing::Values(
        IndexCase{"GetInt", [](ByteBuffer& b) { b.getInt(5u); }, "index out of bounds: getInt(apr_uint32_t)"},
        IndexCase{"GetIntHugeIndex", [](ByteBuffer& b) { b.getInt(0xFFFFFFFEu); },
                  "index out of bounds: getInt(apr_uint32_t)"},
        IndexCase{"Bytes", [](ByteBuffer& b) { b.put(6u, reinterpret_cast<const uint8_t*>(kAbc), 3); },
                  "index out of bounds: put"},
        IndexCase{"Byte", [](ByteBuffer& b) { b.put(8u, uint8_t{1}); }, "buffer overflow: put(apr_uint32_t,apr_byte_t)"},
        IndexCase{"Boolean", [](ByteBuffer& b) { b.putBoolean(8u, true); },
                  "buffer overflow: put(apr_uint32_t,apr_byte_t)"},
        IndexCase{"Short", [](ByteBuffer& b) { b.putShort(7u, int16_t{1}); }, "index out of bounds: putShort"},
        IndexCase{"Int", [](ByteBuffer& b) { b.putInt(5u, 1); }, "index out of bounds: putInt"},
        IndexCase{"Float", [](ByteBuffer& b) { b.putFloat(5u, 1.0f); }, "index out of bounds: putInt"},
        IndexCase{"Long", [](ByteBuffer& b) { b.putLong(1u, 1); }, "index out of bounds: putLong"},
        IndexCase{"Double", [](ByteBuffer& b) { b.putDouble(1u, 1.0); }, "index out of bounds: putLong"},
        IndexCase{"Utf8TagBeyondLimit", [](ByteBuffer& b) { b.putUTF8(7u, nullptr); }, "index out of bounds: putShort"},
        IndexCase{"Utf8LengthBeyondLimit", [](ByteBuffer& b) { b.putUTF8(4u, nullptr); },
                  "index out of bounds: putInt"},
        IndexCase{"Utf8BytesBeyondLimit", [](ByteBuffer& b) { b.putUTF8(2u, "ab"); }, "index out of bounds: put"},
        IndexCase{"Utf16UnitsBeyondLimit", [](ByteBuffer& b) { b.putUTF16(1u, kUnitsAe, 1); },
                  "index out of bounds: putShort"}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

// Every failure is catchable through the common base.
TEST(ByteBufferExceptions, AllDeriveFromBufferCorruption) {
    // Two bytes are too few for an int, so the three int accesses fail in three ways: overflow,
    // underflow and index. One handler for the base type is enough for them all.
    ByteBuffer buffer(2);
    EXPECT_THROW(buffer.putInt(1), Buffer::BufferCorruptionException);
    EXPECT_THROW(buffer.getInt(), Buffer::BufferCorruptionException);
    EXPECT_THROW(buffer.putInt(0u, 1), Buffer::BufferCorruptionException);
    EXPECT_THROW(buffer.getUTF8(), Buffer::BufferCorruptionException);
}

}  // namespace
}  // namespace communication
}  // namespace agent
