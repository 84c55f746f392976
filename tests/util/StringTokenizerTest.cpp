/*
 * Runs StringTokenizer over a table of texts and compares the tokens with the expected lists. Each
 * row becomes one run of the parameterised test, which builds a tokenizer, drains it through
 * tokenize and then demands an exception from one more nextToken. Two separate tests pin down that
 * looking ahead consumes nothing and agrees with nextToken.
 */
#include "util/StringTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"

namespace {

using util::String;
using util::StringTokenizer;

// The text and the expected tokens are std::string rather than char pointers, so that a row can
// hold a zero byte.
struct TokenCase {
    const char* name;
    std::string text;
    const char* delimiters;
    bool returnDelimiters;
    bool honourQuotes;
    std::vector<std::string> tokens;
};

// GoogleTest finds this overload through the argument's namespace and shows the row's name on
// failure instead of the struct's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class StringTokenizerTest : public ::testing::TestWithParam<TokenCase> {};

// Works on the caller's tokenizer, which is left drained so that the caller can test what follows
// the last token.
std::vector<std::string> tokenize(StringTokenizer& tokenizer) {
    std::vector<std::string> tokens;
    while (tokenizer.hasMoreTokens()) {
        String token = tokenizer.nextToken();
        // Without the length, a token of a, zero byte, b would be cut to 1 character instead of 3.
        tokens.emplace_back(token.c_str(), token.length());
    }
    return tokens;
}

TEST_P(StringTokenizerTest, SplitsIntoTokens) {
    const TokenCase& c = GetParam();
    StringTokenizer tokenizer(String(c.text.data(), static_cast<int32_t>(c.text.size())), c.delimiters,
                              c.returnDelimiters, c.honourQuotes);
    EXPECT_EQ(c.tokens, tokenize(tokenizer));
    EXPECT_THROW(tokenizer.nextToken(), util::OutOfRangeException);
}

// With returnDelimiters a whole run of delimiters is one token, so k=v CR LF CR LF x LF gives
// four. Without it runs vanish and no empty tokens appear. Quotes and backslashes stay in the
// tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTokenizerTest,
    ::testing::Values(
        TokenCase{"QuotedStretchKeptTogether", "a|\"b|c\"|d", "|", false, true, {"a", "\"b|c\"", "d"}},
        TokenCase{"QuotesIgnoredSplitInside", "a|\"b|c\"|d", "|", false, false, {"a", "\"b", "c\"", "d"}},
        TokenCase{"SingleQuotes", "x,'y,z',w", ",", false, true, {"x", "'y,z'", "w"}},
        TokenCase{"OtherQuoteInsideStretch", "\"it's|ok\"|n", "|", false, true, {"\"it's|ok\"", "n"}},
        TokenCase{"EscapedQuoteDoesNotClose", "\"a\\\"|b\"|c", "|", false, true, {"\"a\\\"|b\"", "c"}},
        TokenCase{"EscapeCoversOneCharacter", "\\x\"a|b\"|c", "|", false, true, {"\\x\"a|b\"", "c"}},
        TokenCase{"EscapedQuoteDoesNotOpen", "\\\"a|b", "|", false, true, {"\\\"a", "b"}},
        TokenCase{"UnclosedQuoteRunsToEnd", "a|\"b|c", "|", false, true, {"a", "\"b|c"}},
        TokenCase{"CrLfPairIsOneDelimiterToken", "\r\n", "\r\n", true, false, {"\r\n"}},
        TokenCase{"LinesAndDelimiterRuns", "k=v\r\n\r\nx\n", "\r\n", true, false,
                  {"k=v", "\r\n\r\n", "x", "\n"}},
        TokenCase{"LeadingAndRepeatedDelimitersSkipped", "||a|||b||", "|", false, false, {"a", "b"}},
        TokenCase{"AnyCharacterOfTheSet", "a b\tc", " \t", false, false, {"a", "b", "c"}},
        TokenCase{"OnlyDelimiters", "|||", "|", false, false, {}},
        TokenCase{"EmptyText", "", "|", false, false, {}},
        TokenCase{"NoDelimiterInText", "abc", "|", true, true, {"abc"}},
        TokenCase{"ZeroByteIsOrdinary", std::string("a\0b|c", 5), "|", false, false,
                  {std::string("a\0b", 3), "c"}}));

TEST(StringTokenizerLookAheadTest, HasMoreTokensDoesNotConsume) {
    StringTokenizer tokenizer("a|b", "|", false, false);
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_STREQ("a", tokenizer.nextToken().c_str());
    EXPECT_STREQ("b", tokenizer.nextToken().c_str());
    EXPECT_FALSE(tokenizer.hasMoreTokens());
}

TEST(StringTokenizerLookAheadTest, TrailingDelimitersLeaveNoToken) {
    StringTokenizer tokenizer("a||", "|", false, false);
    EXPECT_STREQ("a", tokenizer.nextToken().c_str());
    // The position is not yet at the end, but no token starts before it.
    EXPECT_FALSE(tokenizer.hasMoreTokens());
    EXPECT_THROW(tokenizer.nextToken(), util::OutOfRangeException);
}

}  // namespace
