/*
 * Checks that bytes quoted for a log line come out as a C string literal that can be read back in
 * one way only. Control, delete and high bytes become two-digit hex escapes, and quotes and
 * backslashes get a backslash.
 */
#include <gtest/gtest.h>

#include <string>

#include "technology/webserver/foundation/QuoteForLog.h"

namespace {

struct QuoteCase {
    const char* name;
    std::string bytes;
    const char* quoted;
};

TEST(QuoteForLog, EscapesSoThatTheTextReadsBackUnambiguously) {
    // A C hex escape swallows every hex digit after it, so byte 01 followed by ab closes the
    // literal and opens a new one, while 01 followed by z needs no break.
    const QuoteCase cases[] = {
        {"plain", "abc", "\"abc\""},
        {"controls", "\r\n\t", "\"\\x0d\\x0a\\x09\""},
        {"quotes_and_backslash", "a\"b'c\\", "\"a\\\"b\\'c\\\\\""},
        {"hex_digit_after_escape",
         std::string("\x01"
                     "ab",
                     3),
         "\"\\x01\"\"ab\""},
        {"upper_hex_digit_after_escape",
         std::string("\x01"
                     "F",
                     2),
         "\"\\x01\"\"F\""},
        {"other_letter_after_escape", std::string("\x01z", 2), "\"\\x01z\""},
        {"high_and_delete", "\xff\x7f", "\"\\xff\\x7f\""},
        {"zero_byte",
         std::string("\0"
                     "1",
                     2),
         "\"\\x00\"\"1\""},
        {"empty", "", "\"\""},
    };
    for (const QuoteCase& c : cases) {
        util::String quoted = technology::ws::quoteForLog(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                          static_cast<int64_t>(c.bytes.size()));
        EXPECT_STREQ(quoted.c_str(), c.quoted) << c.name;
    }
}

}  // namespace
