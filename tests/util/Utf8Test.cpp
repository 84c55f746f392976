/*
 * Exercises the UTF-8 and UTF-16 helpers in both directions, mostly with tables whose rows sit on
 * the edges of what each helper accepts. Decoding one character is checked for its result code,
 * the code point and how far the cursor moved, and the whole-text check is then run on the same
 * kinds of faults. The two converters are tested for how they end a text and how they replace what
 * cannot be converted. The encoder is checked last, by passing its bytes back through the decoder.
 */
#include "util/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

// The length comes from the bit pattern of the lead byte alone, so 0xC0 gives 2 and 0xF7 gives 4
// although no valid character starts with either. Refusing those is left to decodeUtf8Char, as the
// OverlongTwo and LeadF7 rows below show. A length of 0 marks a byte that cannot start a sequence.
TEST(Utf8SequenceLengthTest, LeadBytesAtEachBoundary) {
    const struct {
        uint8_t lead;
        uint32_t length;
    } cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
                 {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFF, 0}};
    // The cast to int makes a failure print a number; a uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(c.length, utf8SequenceLength(c.lead)) << std::hex << int{c.lead};
}

// A valid row must hold exactly one character, because the test expects the cursor to end at the
// end of bytes.
struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    Utf8Result result;
    uint32_t codePoint;  // when valid
};

class DecodeUtf8CharTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8CharTest, DecodesFirstCharacterOrLeavesCursor) {
    const DecodeCase& c = GetParam();
    const uint8_t* start = c.bytes.data();
    const uint8_t* cursor = start;
    // No code point has this value, so finding it unchanged after a failed decode proves that the
    // output was not written.
    uint32_t codePoint = 0xFFFFFFFF;
    EXPECT_EQ(c.result, decodeUtf8Char(cursor, start + c.bytes.size(), &codePoint));
    if (c.result == UTF8_VALID) {
        EXPECT_EQ(c.codePoint, codePoint);
        EXPECT_EQ(c.bytes.size(), static_cast<size_t>(cursor - start));
    } else {
        EXPECT_EQ(start, cursor);
        EXPECT_EQ(0xFFFFFFFFu, codePoint);
    }
}

// The invalid rows lie just past a limit. C1 BF would give 0x7F, which fits in one byte, and F0 8F
// BF BF would give 0xFFFF, which fits in three, so both are not shortest. ED A0 80 gives 0xD800,
// the first surrogate, and F4 90 80 80 gives 0x110000, one above the maximum. The row names become
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8CharTest,
    ::testing::Values(
        DecodeCase{"Ascii", {0x41}, UTF8_VALID, 0x41},
        DecodeCase{"Nul", {0x00}, UTF8_VALID, 0},
        DecodeCase{"TwoByteSmallest", {0xC2, 0x80}, UTF8_VALID, 0x80},
        DecodeCase{"TwoByteLargest", {0xDF, 0xBF}, UTF8_VALID, 0x7FF},
        DecodeCase{"ThreeByteSmallest", {0xE0, 0xA0, 0x80}, UTF8_VALID, 0x800},
        DecodeCase{"EuroSign", {0xE2, 0x82, 0xAC}, UTF8_VALID, 0x20AC},
        DecodeCase{"BelowSurrogates", {0xED, 0x9F, 0xBF}, UTF8_VALID, 0xD7FF},
        DecodeCase{"AboveSurrogates", {0xEE, 0x80, 0x80}, UTF8_VALID, 0xE000},
        DecodeCase{"FourByteSmallest", {0xF0, 0x90, 0x80, 0x80}, UTF8_VALID, 0x10000},
        DecodeCase{"LargestCodePoint", {0xF4, 0x8F, 0xBF, 0xBF}, UTF8_VALID, 0x10FFFF},
        DecodeCase{"Empty", {}, UTF8_TRUNCATED, 0},
        DecodeCase{"TruncatedTwo", {0xC3}, UTF8_TRUNCATED, 0},
        DecodeCase{"TruncatedThree", {0xE2, 0x82}, UTF8_TRUNCATED, 0},
        DecodeCase{"TruncatedFour", {0xF0, 0x90, 0x80}, UTF8_TRUNCATED, 0},
        DecodeCase{"LoneContinuation", {0x80}, UTF8_INVALID_LEAD, 0},
        DecodeCase{"LeadF8", {0xF8, 0x88, 0x80, 0x80}, UTF8_INVALID_LEAD, 0},
        DecodeCase{"LeadFF", {0xFF}, UTF8_INVALID_LEAD, 0},
        DecodeCase{"BadSecondByte", {0xC3, 0x41}, UTF8_INVALID_CONTINUATION, 0},
        DecodeCase{"BadThirdByte", {0xE2, 0x82, 0xC0}, UTF8_INVALID_CONTINUATION, 0},
        DecodeCase{"OverlongTwo", {0xC0, 0x80}, UTF8_NOT_SHORTEST, 0},
        DecodeCase{"OverlongTwoC1", {0xC1, 0xBF}, UTF8_NOT_SHORTEST, 0},
        DecodeCase{"OverlongThree", {0xE0, 0x80, 0xAF}, UTF8_NOT_SHORTEST, 0},
        DecodeCase{"OverlongFour", {0xF0, 0x8F, 0xBF, 0xBF}, UTF8_NOT_SHORTEST, 0},
        DecodeCase{"SurrogateHigh", {0xED, 0xA0, 0x80}, UTF8_OUT_OF_RANGE, 0},
        DecodeCase{"SurrogateLow", {0xED, 0xBF, 0xBF}, UTF8_OUT_OF_RANGE, 0},
        DecodeCase{"AboveMaximum", {0xF4, 0x90, 0x80, 0x80}, UTF8_OUT_OF_RANGE, 0},
        DecodeCase{"LeadF5", {0xF5, 0x80, 0x80, 0x80}, UTF8_OUT_OF_RANGE, 0},
        DecodeCase{"LeadF7", {0xF7, 0xBF, 0xBF, 0xBF}, UTF8_OUT_OF_RANGE, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A truncated sequence must not be read past its end even when more memory follows.
TEST(DecodeUtf8Char, StopsAtEndInsideSequence) {
    // The third byte would complete the euro sign, so a read beyond the given end would return
    // UTF8_VALID instead of UTF8_TRUNCATED.
    const uint8_t bytes[] = {0xE2, 0x82, 0xAC};
    const uint8_t* cursor = bytes;
    EXPECT_EQ(UTF8_TRUNCATED, decodeUtf8Char(cursor, bytes + 2, nullptr));
    EXPECT_EQ(bytes, cursor);
}

struct ValidCase {
    const char* name;
    // Held as std::string so that a row can contain a 0 byte, which needs the constructor that
    // takes a count.
    std::string text;
    uint32_t length;  // 0: up to the terminator
    bool valid;
};

class IsValidUtf8Test : public ::testing::TestWithParam<ValidCase> {};

TEST_P(IsValidUtf8Test, JudgesWholeText) {
    const ValidCase& c = GetParam();
    // c_str() supplies the terminator that a length of 0 relies on.
    EXPECT_EQ(c.valid, isValidUtf8(c.text.c_str(), c.length));
}

// The same bytes can pass or fail depending on the length: "ab\xFF" is valid for 2 bytes because
// the bad one lies outside, while the euro sign cut to 2 of its 3 bytes is not. In EndsAfterE282
// the terminator stands where a continuation byte is due, which makes the text invalid.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsValidUtf8Test,
    ::testing::Values(
        ValidCase{"EmptyToTerminator", "", 0, true},
        ValidCase{"AsciiToTerminator", "plain text", 0, true},
        ValidCase{"MixedMultiByte", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 0, true},
        ValidCase{"ExplicitLengthIgnoresTail", "ab\xFF", 2, true},
        ValidCase{"ExplicitLengthIncludesNul", std::string("a\0b", 3), 3, true},
        ValidCase{"ExplicitLengthCutsSequence", "\xE2\x82\xAC", 2, false},
        ValidCase{"EndsAfterE282", "x\xE2\x82", 0, false},
        ValidCase{"OverlongC080", "\xC0\x80", 0, false},
        ValidCase{"SurrogateEDA080", "\xED\xA0\x80", 0, false},
        ValidCase{"AboveMaximumF4908080", "\xF4\x90\x80\x80", 0, false},
        ValidCase{"Latin1Byte", "caf\xE9", 0, false},
        ValidCase{"InvalidInMiddle", "ok\xC3(ok", 0, false}),
    [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

TEST(IsValidUtf8, NullTextIsValid) { EXPECT_TRUE(isValidUtf8(nullptr, 0)); }

TEST(Utf16ToUtf8, ConvertsUnitsAndMendsLoneSurrogates) {
    const struct {
        const char* name;
        std::u16string text;
        // Here -1 means up to the terminator, unlike isValidUtf8, where 0 does.
        int32_t length;
        std::string expected;
    } cases[] = {
        {"ascii to terminator", u"v4.0.30319", -1, "v4.0.30319"},
        {"two and three bytes", u"\u00e9\u20ac", -1, "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", -1, "\xF0\x9F\x98\x80"},
        {"length cuts the text", u"abcdef", 3, "abc"},
        {"stops at a 0 unit within length", std::u16string(u"ab\0cd", 5), 5, "ab"},
        {"high surrogate at the end of length", u"a\U0001F600", 2, "a\xEF\xBF\xBD"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDC01)), 1, "\xEF\xBF\xBD"},
    };
    // U+1F600 is the pair D83D DE00. With length 2 the text ends after "a" and D83D, and the half
    // pair becomes U+FFFD, written EF BF BD. A 0 unit ends the text even when the length reaches
    // further.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, utf16ToUtf8(c.text.c_str(), c.length)) << c.name;
    }
    EXPECT_EQ("", utf16ToUtf8(nullptr, -1));
}

TEST(Utf8ToUtf16, ConvertsWithinTheUnitLimit) {
    // The limit counts UTF-16 units, not characters or bytes.
    EXPECT_EQ(u"C:\\agent\\qvagentcore.so", utf8ToUtf16("C:\\agent\\qvagentcore.so", 4096));
    EXPECT_EQ(u"\u00e9\U0001F600", utf8ToUtf16("\xC3\xA9\xF0\x9F\x98\x80", 16));
    // A pair that does not fit whole is left out.
    EXPECT_EQ(u"a", utf8ToUtf16("a\xF0\x9F\x98\x80", 2));
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(u"a\uFFFDb", utf8ToUtf16("a\xFF" "b", 16));
    EXPECT_EQ(u"", utf8ToUtf16(nullptr, 16));
}

TEST(Utf8EncodeTest, EachLengthAtItsBoundariesDecodesBack) {
    const struct {
        uint32_t codePoint;
        // Code point 0 encodes to one 0 byte, so its row is built with a count; a plain "\0"
        // literal would become an empty string.
        std::string bytes;
    } cases[] = {
        {0x0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Four bytes are the longest encoding. No terminator is expected, so the comparison takes
        // the returned length.
        char out[4] = {};
        const uint32_t length = encodeUtf8(c.codePoint, out);
        EXPECT_EQ(c.bytes, std::string(out, length)) << std::hex << c.codePoint;
        const auto* cursor = reinterpret_cast<const uint8_t*>(out);
        uint32_t decoded = 0;
        EXPECT_EQ(UTF8_VALID, decodeUtf8Char(cursor, cursor + length, &decoded)) << std::hex << c.codePoint;
        EXPECT_EQ(c.codePoint, decoded);
    }
}

}  // namespace
}  // namespace util
