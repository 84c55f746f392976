/*
 * Runs one table of texts through the exact and the lenient signed number parser, so that their
 * difference, blanks after the digits, shows side by side.
 */
#include "platform/TextFields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(TextFieldsTest, SignedNumbersWithAndWithoutTrailingBlanks) {
    struct Case {
        const char* text;
        bool exact;     // parseSignedExact accepts it
        bool trailing;  // parseSigned accepts it
        int64_t value;
    };
    // One past INT64_MAX is refused by both, neither wrapped nor clamped, and so are a leading
    // blank and a plus sign.
    const Case cases[] = {
        {"0", true, true, 0},
        {"42", true, true, 42},
        {"-17", true, true, -17},
        {"9223372036854775807", true, true, INT64_MAX},
        {"-9223372036854775807", true, true, -INT64_MAX},
        {"9223372036854775808", false, false, 0},
        {"12\n", false, true, 12},
        {"-3 \t\r\n", false, true, -3},
        {" 5", false, false, 0},
        {"", false, false, 0},
        {"-", false, false, 0},
        {"\n", false, false, 0},
        {"1-2", false, false, 0},
        {"+4", false, false, 0},
    };
    for (const Case& c : cases) {
        // No row has the value -99, so it reveals a refused text that still changed the output.
        int64_t exact = -99;
        EXPECT_EQ(c.exact, platform::text::parseSignedExact(c.text, exact)) << '"' << c.text << '"';
        EXPECT_EQ(c.exact ? c.value : -99, exact) << '"' << c.text << '"';
        int64_t trailing = -99;
        EXPECT_EQ(c.trailing, platform::text::parseSigned(c.text, trailing)) << '"' << c.text << '"';
        EXPECT_EQ(c.trailing ? c.value : -99, trailing) << '"' << c.text << '"';
    }
}

}  // namespace
