/*
 * Reads a debugging state from text, prints it back and applies its filters to requests. The text
 * consists of key=value pieces separated by bars: comma-separated address and session lists, and
 * flags. The printed form is also the one written to a buffer, so parsing it again has to give the
 * same state. Every parse starts afresh, and nothing of an earlier state survives it.
 */
#include "technology/webserver/config/KivoDebuggingState.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/communication/ByteBuffer.h"

namespace {

using technology::ws::KivoDebuggingState;

struct Parse {
    const char* label;
    const char* text;
    const char* printed;  // the text form of the parsed state
};

class DebuggingStateParse : public ::testing::TestWithParam<Parse> {};

// The second round parses what the first one printed. Printed pieces start with a bar, so the
// parser must accept the empty piece in front of the first bar, and printing must not drift from
// one round to the next.
TEST_P(DebuggingStateParse, KeepsOnlyWellFormedPiecesAndPrintsThemBack) {
    KivoDebuggingState state;
    state.parse(util::String(GetParam().text));
    EXPECT_STREQ(state.toString().c_str(), GetParam().printed);
    KivoDebuggingState again;
    again.parse(state.toString());
    EXPECT_STREQ(again.toString().c_str(), GetParam().printed);
}

// Only the exact text true switches a flag on, and flags that are off are not printed. A piece
// without a key or with a second equals sign is dropped, not repaired. Lists given twice are
// joined, and the trailing comma after b survives as an empty last entry. Lists are printed before
// flags, and flags in a fixed order independent of the input.
INSTANTIATE_TEST_SUITE_P(
    Texts, DebuggingStateParse,
    ::testing::Values(
        Parse{"empty", "", ""},
        Parse{"addressesAndSendEmpty", "isDebugSendEmptyJavaScriptAgent=true|clientIpFilter=10.0.0.1,10.0.0.2",
              "|clientIpFilter=10.0.0.1,10.0.0.2|isDebugSendEmptyJavaScriptAgent=true"},
        Parse{"upperCaseTrueIsFalse", "isDebugJavaScriptAgent=TRUE", ""},
        Parse{"emptyValueKeyAndDoubleEquals", "isDebugJavaAgent=|=true|isDebugWebServerAgent=true=x", ""},
        Parse{"unknownKeyIgnored", "isDebugEverything=true|isDebugJavaAgent=true", "|isDebugJavaAgent=true"},
        Parse{"repeatedListsAdd", "sessionIdFilter=a|sessionIdFilter=b,|isDebugPageEnabledOnQuorvanelMonitor=true",
              "|sessionIdFilter=a,b,|isDebugPageEnabledOnQuorvanelMonitor=true"},
        Parse{"flagsInTableOrder",
              "isDebugSendEmptyJavaScriptAgent=true|isDebugJavaScriptAgentConsole=true|isDebugJavaScriptAgent=true",
              "|isDebugJavaScriptAgent=true|isDebugJavaScriptAgentConsole=true|isDebugSendEmptyJavaScriptAgent=true"}),
    [](const ::testing::TestParamInfo<Parse>& info) { return std::string(info.param.label); });

TEST(DebuggingStateParse, ReplacesTheWholeState) {
    KivoDebuggingState state;
    state.parse(util::String("isDebugJavaScriptAgent=true|clientIpFilter=1.2.3.4"));
    EXPECT_TRUE(state.isDebugJavaScriptAgent());
    // The second text mentions neither the earlier flag nor the addresses, and both must be gone
    // afterwards instead of being merged with the new flag.
    state.parse(util::String("isDebugJavaAgent=true"));
    EXPECT_FALSE(state.isDebugJavaScriptAgent());
    EXPECT_TRUE(state.isDebugJavaAgent());
    EXPECT_EQ(state.getClientIpFilter().size(), 0U);
}

struct Filter {
    const char* label;
    const char* state;
    const char* address;
    const char* session;
    bool expected;
};

class DebuggingStateFilter : public ::testing::TestWithParam<Filter> {};

// A match in either list is enough. Only when both lists are empty does every request match.
TEST_P(DebuggingStateFilter, MatchesAnAddressOrASession) {
    KivoDebuggingState state;
    state.parse(util::String(GetParam().state));
    EXPECT_EQ(state.matchesFilter(util::String(GetParam().address), util::String(GetParam().session)),
              GetParam().expected);
}

// The third row is the one to watch: with addresses alone configured, the empty session list must
// not count as matching everything, or the address filter would have no effect. The last row shows
// the same the other way round.
INSTANTIATE_TEST_SUITE_P(
    Requests, DebuggingStateFilter,
    ::testing::Values(Filter{"noFilterMatchesAll", "isDebugJavaAgent=true", "1.1.1.1", "s", true},
                      Filter{"addressListed", "clientIpFilter=1.1.1.1,2.2.2.2", "2.2.2.2", "", true},
                      Filter{"addressesOnlyOtherAddress", "clientIpFilter=1.1.1.1", "3.3.3.3", "anything", false},
                      Filter{"sessionListed", "clientIpFilter=1.1.1.1|sessionIdFilter=abc", "3.3.3.3", "abc", true},
                      Filter{"sessionNotListed", "sessionIdFilter=abc", "1.1.1.1", "abd", false}),
    [](const ::testing::TestParamInfo<Filter>& info) { return std::string(info.param.label); });

TEST(DebuggingStateAttribute, TravelsAsItsTextForm) {
    technology::ws::config::KivoDebuggingStateAttribute source;
    source.get().parse(util::String("clientIpFilter=1.1.1.1|isDebugWebServerAgent=true"));
    agent::communication::ByteBuffer buffer(256);
    source.writeTo(buffer);
    // Six bytes precede the text, as many as the tag and length in front of a list element. Here
    // the text has 50 characters, so the position is 56.
    EXPECT_EQ(buffer.position(), 6U + source.get().toString().length());
    buffer.flip();
    technology::ws::config::KivoDebuggingStateAttribute target;
    target.readFrom(buffer);
    EXPECT_TRUE(target.get().isDebugWebServerAgent());
    // A state that had lost its filter on the way would match any address, so the refusal shows
    // that the list arrived too.
    EXPECT_FALSE(target.get().matchesFilter(util::String("2.2.2.2"), util::String()));
}

}  // namespace
