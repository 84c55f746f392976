// The EBCDIC and ASCII tables (cases of both directions, the bytes several codes share, a long
// buffer, the 7-bit answer), a cross-check against the C library's IBM-1047 converter for the
// letters, digits and blank, the codeset names, hexadecimal dumps and the TOD clock.
#include "technology/zagent/protocol/osr/StringConv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

using zagent::protocol::osr::StringConv;

// Converts a copy and returns it, so callers keep their input. The seven-bit answer exists only
// towards ASCII; in the other direction sevenBit is left untouched. The length is passed as
// int16_t, so at most 32767 bytes can be given.
std::string convert(std::string bytes, bool toAscii, bool* sevenBit = nullptr) {
    if (toAscii) {
        const bool result = StringConv::ebcdicToAsciiBuffer(&bytes[0], static_cast<int16_t>(bytes.size()));
        if (sevenBit != nullptr) *sevenBit = result;
    } else {
        StringConv::asciiToEbcdicBuffer(&bytes[0], static_cast<int16_t>(bytes.size()));
    }
    return bytes;
}

// The directions are not mirror images: 0x15 and 0x25 both become a newline, which goes back as
// 0x25 only. 0x42 becomes 0xA1, above 0x7F, so the answer for that buffer is false.
TEST(StringConvTest, TablesConvertBothWays) {
    struct Case {
        std::string in;
        bool toAscii;
        std::string out;
        bool sevenBit;
    };
    const std::vector<Case> cases = {
        {"\xC1\xC2\xC3", true, "ABC", true},
        {"\x4A", true, "!", true},
        {"\x15\x25", true, "\n\n", true},
        {"\x40\xF0\xF9\x81\xA9", true, " 09az", true},
        {"\x42", true, "\xA1", false},
        {"\n", false, "\x25", true},
        {"ABC xyz 019", false, "\xC1\xC2\xC3\x40\xA7\xA8\xA9\x40\xF0\xF1\xF9", true},
        {"[]", false, "\x4A\x4E", true},
    };
    for (const Case& c : cases) {
        bool sevenBit = true;
        EXPECT_EQ(convert(c.in, c.toAscii, &sevenBit), c.out) << c.in;
        // The last column has no meaning for rows towards EBCDIC, where convert sets no answer.
        if (c.toAscii) {
            EXPECT_EQ(sevenBit, c.sevenBit) << c.in;
        }
    }
}

// The lists hold the bytes that do not survive a round trip, and the comparison works both ways: a
// listed byte that came back unchanged would fail too. For example, the ASCII byte 0x5B becomes
// 0x4A, which converts back to an exclamation mark.
TEST(StringConvTest, TablesAreInverseExceptForTheSharedBytes) {
    const std::string nonInverseAscii("\x5B\x5D\x85\xA8\xD0\xD5\xE5", 7);
    const std::string nonInverseEbcdic("\x15\x49\x4A\x5A\x9F\xAD\xBD", 7);
    // An int, because a uint8_t counter would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        const bool asciiRoundTrips = StringConv::toAsciiByte(StringConv::toEbcdicByte(byte)) == byte;
        const bool ebcdicRoundTrips = StringConv::toEbcdicByte(StringConv::toAsciiByte(byte)) == byte;
        EXPECT_EQ(asciiRoundTrips, nonInverseAscii.find(static_cast<char>(byte)) == std::string::npos) << b;
        EXPECT_EQ(ebcdicRoundTrips, nonInverseEbcdic.find(static_cast<char>(byte)) == std::string::npos) << b;
    }
}

TEST(StringConvTest, LettersDigitsAndBlankAgreeWithIbm1047) {
    // iconv_open takes the target codeset first and the source second.
    iconv_t toEbcdic = iconv_open("IBM1047", "ASCII");
    ASSERT_NE(toEbcdic, reinterpret_cast<iconv_t>(-1)) << "the C library has no IBM1047 converter";
    std::string ascii = " ";
    for (char c = 'A'; c <= 'Z'; ++c) ascii += c;
    for (char c = 'a'; c <= 'z'; ++c) ascii += c;
    for (char c = '0'; c <= '9'; ++c) ascii += c;
    std::string in = ascii;
    std::string expected(in.size(), '\0');
    // iconv advances both pointers and counts both lengths down, so it works on separate variables
    // and the strings stay usable.
    char* inPointer = &in[0];
    char* outPointer = &expected[0];
    size_t inLeft = in.size();
    size_t outLeft = expected.size();
    ASSERT_NE(iconv(toEbcdic, &inPointer, &inLeft, &outPointer, &outLeft), static_cast<size_t>(-1));
    iconv_close(toEbcdic);
    EXPECT_EQ(convert(ascii, false), expected);
    EXPECT_EQ(convert(expected, true), ascii);
}

TEST(StringConvTest, BufferFormsWalkEveryByte) {
    // 300 bytes are more than an 8-bit counter could walk.
    std::string buffer(300, '\xC1');
    EXPECT_TRUE(StringConv::ebcdicToAsciiBuffer(&buffer[0], 300));
    EXPECT_EQ(buffer, std::string(300, 'A'));
    EXPECT_TRUE(StringConv::ebcdicToAsciiBuffer(&buffer[0], 0));
    // A length of zero or below converts nothing and still answers true; the buffer is compared
    // again afterwards.
    EXPECT_TRUE(StringConv::ebcdicToAsciiBuffer(&buffer[0], -1));
    EXPECT_EQ(buffer, std::string(300, 'A'));

    util::String text("\xC8\x89");
    EXPECT_TRUE(StringConv::ebcdicToAscii(text));
    EXPECT_STREQ(text.c_str(), "Hi");

    EXPECT_EQ(StringConv::ebcdicCharToAscii(0), 0);
    EXPECT_EQ(StringConv::ebcdicCharToAscii(0xC1), 'A');
    EXPECT_EQ(StringConv::ebcdicCharToAscii(0x42), 0x42);  // no 7-bit equivalent: unchanged

    util::String high("\xC1\xFF");
    StringConv::clearHighBits(high);
    // Only the top bit is removed, with no table involved: 0xC1 becomes 0x41, the letter A, and
    // 0xFF becomes 0x7F.
    EXPECT_STREQ(high.c_str(), "A\x7F");
}

TEST(StringConvTest, HexAndCodesetNames) {
    EXPECT_STREQ(StringConv::toHex("\x00\xAB", 2).c_str(), "00AB");
    EXPECT_TRUE(StringConv::toHex("x", 0).isEmpty());
    EXPECT_TRUE(StringConv::toHex("x", -2).isEmpty());
    // 0 selects the default name, some numbers have names of their own, and the rest become IBM-
    // with at least three digits, so 37 gives 037. The largest uint32_t gives a 14-character name,
    // which must fit the caller's buffer with its terminator.
    const std::vector<std::pair<uint32_t, std::string>> names = {
        {0, "IBM-1047"}, {37, "IBM-037"}, {500, "IBM-500"}, {819, "ISO8859-1"}, {1208, "UTF-8"},
        {13488, "UCS-2"}, {33722, "EUCJP"}, {4294967295u, "IBM-4294967295"}};
    for (const auto& entry : names) {
        char buffer[StringConv::CODESET_NAME_SIZE];
        EXPECT_STREQ(StringConv::getCodesetName(entry.first, buffer), entry.second.c_str()) << entry.first;
    }
    util::String text("abc");
    EXPECT_EQ(StringConv::toCcsid(nullptr, text, 1208), 3);
}

TEST(StringConvTest, TodClock) {
    const uint8_t epoch1970[8] = {0x7D, 0x91, 0x04, 0xA3, 0xA1, 0x84, 0x00, 0x00};
    // This clock value is the zero point of the result, which counts microseconds from there.
    EXPECT_EQ(StringConv::parseStck(epoch1970), 0);
    // One microsecond is bit 51: 0x1000 in the low bytes.
    const uint8_t later[8] = {0x7D, 0x91, 0x04, 0xA3, 0xA1, 0x84, 0x10, 0x00};
    EXPECT_EQ(StringConv::parseStck(later), 1);

    const util::String stck = StringConv::formatStck(1);
    ASSERT_EQ(stck.length(), 8);
    // The eight raw bytes contain zeros, so they are compared by length; a C string comparison
    // would stop after the first byte.
    EXPECT_EQ(std::string(stck.c_str(), 8), std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8));

    EXPECT_STREQ(StringConv::formatTickCount(0).c_str(), "1970-01-01 00:00:00 UTC");
    // 86400 seconds and 999999 microseconds: the fraction is dropped, not rounded up.
    EXPECT_STREQ(StringConv::formatTickCount(86400999999).c_str(), "1970-01-02 00:00:00 UTC");
    // Below zero the time goes down to the earlier second; cutting towards zero would print the
    // first second of 1970 instead.
    EXPECT_STREQ(StringConv::formatTickCount(-1).c_str(), "1969-12-31 23:59:59 UTC");
}

TEST(StringConvTest, GlobalInstanceIsMadeOnce) {
    StringConv::createGlobal(nullptr);
    StringConv* first = StringConv::getGlobal();
    ASSERT_NE(first, nullptr);
    StringConv::createGlobal(nullptr);
    // The same pointer shows that a second createGlobal keeps the existing instance, so pointers
    // fetched earlier stay valid.
    EXPECT_EQ(StringConv::getGlobal(), first);
    // Destroying also resets the global pointer, so no instance is left over for a later test.
    StringConv::destroyGlobal();
    EXPECT_EQ(StringConv::getGlobal(), nullptr);
}

}  // namespace
