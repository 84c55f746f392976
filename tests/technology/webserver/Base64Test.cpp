/*
 * Checks the Base64 functions against fixed vectors, against all 256 byte values and against
 * malformed text. Encoding always pads, and a separate call strips the padding; the second
 * argument of base64Decode tells it to accept text without padding. A failed decode shows only as
 * an empty result.
 */
#include "technology/webserver/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using technology::ws::base64Decode;
using technology::ws::base64Encode;
using technology::ws::base64WithoutPadding;

// Copies by length, because the round trip below contains a zero byte at which a plain C string
// would end.
std::string text(const util::String& value) { return std::string(value.c_str(), static_cast<size_t>(value.length())); }

// The test vectors of RFC 4648, section 10, both ways, with and without the padding.
TEST(Base64, TheVectorsOfTheRfcGoBothWays) {
    struct Case {
        const char* plain;
        const char* encoded;
        const char* unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, text(base64Encode(c.plain))) << c.plain;
        EXPECT_EQ(c.unpadded, text(base64WithoutPadding(base64Encode(c.plain)))) << c.plain;
        EXPECT_EQ(c.plain, text(base64Decode(c.encoded, false))) << c.encoded;
        EXPECT_EQ(c.plain, text(base64Decode(c.unpadded, true))) << c.unpadded;
    }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const util::String bytes(all.data(), static_cast<int32_t>(all.size()));
    const util::String encoded = base64WithoutPadding(base64Encode(bytes));
    EXPECT_EQ(all, text(base64Decode(encoded, true)));
    // The bits of fb ff start 111110 111111, the values 62 and 63, which are the last two
    // characters of the alphabet.
    EXPECT_EQ("+/", text(base64Encode(util::String("\xfb\xff", 2))).substr(0, 2));
}

TEST(Base64, ATextOutsideTheAlphabetFailsWhole) {
    // "Zm9v!mFy" starts with a valid group of four, yet nothing of it may come back. "Z" alone
    // carries six bits, too few for a byte.
    const char* bad[] = {"Zm9v!mFy", "Zm9v-A", "====", "=", "Zm 9v", "Z"};
    for (const char* text : bad) EXPECT_TRUE(base64Decode(text, true).isEmpty()) << text;
}

}  // namespace
