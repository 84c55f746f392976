/*
 * Exercises the tag that one web tier reads from an incoming request header and passes on to the
 * next. parse classifies the header against the server id expected here as own, foreign, MT, load
 * test or unset, and later calls build on that result: update marks the tag for passing on, format
 * writes the outgoing header, toString the response header, and writeTo the numeric record. Each
 * parse replaces the state of the one before, which lets several tests reuse one tag object. Most
 * expectations turn on whose origin numbers are used, the tag's or the caller's, and on the flag
 * bits.
 */
#include "technology/webserver/WsaTag.h"

#include <gtest/gtest.h>

#include <string>

#include "support/base/LogCapture.h"
#include "support/ws/ReportReceiver.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::WebserverDebugFlags;
using technology::ws::WsaTag;

class WsaTagTest : public ::testing::Test {
protected:
    // Some complaints of parse depend on the process-wide debug flags, so a test that switches
    // them on must not affect the next.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }
};

// An incoming header, the server id this tier expects, and what follows from it.
struct IncomingCase {
    // Becomes part of the gtest name, so it must be unique within its table and free of spaces and
    // punctuation.
    const char* name;
    const char* header;
    int32_t expectedServer;
    bool own;
    bool foreign;
    bool async;
    // The header's last number for an own tag; otherwise the default 2.
    int32_t flags;
    // format(7, expectedServer, 200, 2); empty for a tag that stays unset.
    const char* formatted;
    int32_t originAgent;  // getOriginAgentId(7)
    int32_t originTag;    // getOriginTagId(200)
};

// Seven numbers must follow FW1: server, agent, tag, one more, origin agent, origin tag and flags;
// a text "true" may come after them. In the first row server 5 matches, so the tag is own and its
// origin 7 and 90 are passed on, with flags 0 | 1 = 1. In the third row server 6 is expected, so
// the tag is foreign, the caller's 7 and 200 serve as origin, and the flags are 2 | 1 = 3.
const IncomingCase incomingCases[] = {
    {"Own", "FW1;5;7;100;3;7;90;0", 5, true, false, false, 0, "FW1;5;7;200;2;7;90;1", 7, 90},
    {"OwnCarriesItsOriginAgent", "FW1;5;7;100;3;9;90;0", 5, true, false, false, 0, "FW1;5;7;200;2;9;90;1", 9, 90},
    {"ForeignKeepsDefaultFlagsAndUsesCallersOrigin", "FW1;5;7;100;3;7;90;0", 6, false, true, false, 2,
     "FW1;6;7;200;2;7;200;3", 7, 200},
    {"OwnAsyncUsesCallersOrigin", "FW1;5;7;100;3;9;90;0;true", 5, true, false, true, 0, "FW1;5;7;200;2;7;200;1", 7,
     200},
    {"AsyncIgnoresCase", "FW1;5;7;100;3;9;90;0;TRUE", 5, true, false, true, 0, "FW1;5;7;200;2;7;200;1", 7, 200},
    {"ForeignIsNeverAsync", "FW1;5;7;100;3;9;90;0;true", 6, false, true, false, 2, "FW1;6;7;200;2;7;200;3", 7, 200},
    {"NegativeOriginTagUsesCallers", "FW1;5;7;100;3;0;-1;4", 5, true, false, false, 4, "FW1;5;7;200;2;7;200;5", 7, 200},
    {"UnsupportedVersion", "FW2;5;7;100;3;7;90;0", 5, false, false, false, 2, "", 7, 200},
    {"TooFewNumbers", "FW1;5;7;100;3;7;90", 5, false, false, false, 2, "", 7, 200},
    {"NotANumber", "FW1;5;x;100;3;7;90;0", 5, false, false, false, 2, "", 7, 200},
    {"AgentMinusOne", "FW1;5;-1;100;3;7;90;0", 5, false, false, false, 2, "", 7, 200},
    {"Empty", "", 5, false, false, false, 2, "", 7, 200},
};

// Deriving from WsaTagTest gives every row the same reset of the debug flags.
class WsaTagIncoming : public WsaTagTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(WsaTagIncoming, ClassifiesAndPassesOn) {
    const IncomingCase& c = GetParam();
    WsaTag tag;
    tag.parse(nullptr, c.header, c.expectedServer);
    EXPECT_EQ(c.own, tag.isOwnTag());
    EXPECT_EQ(c.foreign, tag.isForeignTag());
    // An own or foreign tag counts as set; a rejected header leaves the tag unset, with its ids at
    // -1.
    EXPECT_EQ(c.own || c.foreign, tag.isSet());
    EXPECT_EQ(c.async, tag.isAsync());
    EXPECT_EQ(c.flags, tag.getFlags());
    EXPECT_EQ(c.originAgent, tag.getOriginAgentId(7));
    EXPECT_EQ(c.originTag, tag.getOriginTagId(200));
    if (*c.formatted != '\0') {
        EXPECT_EQ(std::string(c.formatted), tag.format(7, c.expectedServer, 200, 2).c_str());
    } else {
        EXPECT_EQ(-1, tag.getTagId());
        EXPECT_EQ(-1, tag.getServerId());
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, WsaTagIncoming, ::testing::ValuesIn(incomingCases),
                         [](const ::testing::TestParamInfo<IncomingCase>& info) { return info.param.name; });

TEST_F(WsaTagTest, RejectedTagsSayWhyOnlyWhereAsked) {
    testsupport::LogCapture capture;
    WsaTag tag;
    // The complaint about agent id -1 is logged without any debug flag, and a header of plain
    // characters appears unquoted.
    tag.parse(capture.get(), "FW1;5;-1;100;3;7;90;0", 5);
    EXPECT_TRUE(capture.hasLineEndingWith("Ignoring incoming tag for agent id -1: FW1;5;-1;100;3;7;90;0"));
    // A header's line break and control bytes stay inside the one quoted line.
    tag.parse(capture.get(), "FW1;5;-1;100;3;7;90;0\r\n2024 SEVERE forged\x1b", 5);
    // The quote closes and reopens after \x0a because the next character, 2, is a hex digit and
    // would otherwise read as part of the escape, as in a C literal. The same happens before the f
    // of "forged" further down.
    EXPECT_TRUE(capture.hasLineEndingWith(
        "Ignoring incoming tag for agent id -1: \"FW1;5;-1;100;3;7;90;0\\x0d\\x0a\"\"2024 SEVERE forged\\x1b\""))
        << capture.text();
    EXPECT_FALSE(capture.contains("\n2024")) << capture.text();
    // The version and format complaints are debug lines of debugrequests only.
    tag.parse(capture.get(), "FW2;5;7;100;3;7;90;0", 5);
    tag.parse(capture.get(), "FW1;5;7", 5);
    // These two checks must come before the flag is switched on, since the capture keeps all
    // earlier lines.
    EXPECT_FALSE(capture.contains("Ignoring TraceTag"));
    EXPECT_FALSE(capture.contains("Ignoring invalid"));
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    tag.parse(capture.get(), "FW2;5;7;100;3;7;90;0", 5);
    tag.parse(capture.get(), "FW1;5;7", 5);
    tag.parse(capture.get(), "FW1;5;7\nforged", 5);
    EXPECT_TRUE(capture.hasLineEndingWith("Ignoring TraceTag with unsupported version: 2"));
    EXPECT_TRUE(capture.hasLineEndingWith("Ignoring invalid TraceTag: FW1;5;7"));
    EXPECT_TRUE(capture.hasLineEndingWith("Ignoring invalid TraceTag: \"FW1;5;7\\x0a\"\"forged\"")) << capture.text();
    // No log at all is no fault.
    tag.parse(nullptr, "FW1;5;-1;100;3;7;90;0", 5);
    EXPECT_FALSE(tag.isSet());
}

struct OtherCase {
    const char* name;
    const char* header;
    bool mt;
    bool loadTest;
    const char* loadTestName;
};

// "NA=" counts only at the start of the header or right after a semicolon, and only its first
// occurrence is looked at. The name runs to the next semicolon or the end, with outer blanks
// trimmed and inner ones kept.
const OtherCase otherCases[] = {
    {"LoadTestAtStart", "NA=run1;x=y", false, true, "run1"},
    {"LoadTestAfterSeparatorTrimmed", "x=y;NA= run1 ", false, true, "run1"},
    {"LoadTestToEnd", "a=b;NA=run 2", false, true, "run 2"},
    {"LoadTestEmptyName", "NA=", false, true, ""},
    {"NotAfterSeparator", "xNA=run1", false, false, ""},
    {"LaterOccurrenceIsNotSought", "xNA=a;NA=b", false, false, ""},
    {"Mt", "MT1;2;3", true, false, ""},
    {"MtWinsOverName", "MTNA=run1", true, false, ""},
    {"Nothing", "x=y", false, false, ""},
};

class WsaTagOther : public WsaTagTest, public ::testing::WithParamInterface<OtherCase> {};

TEST_P(WsaTagOther, RecognisesMtAndLoadTestNames) {
    const OtherCase& c = GetParam();
    WsaTag tag;
    tag.parse(nullptr, c.header, 5);
    EXPECT_EQ(c.mt, tag.isMtTag());
    // An empty name does not mean there is no load test: "NA=" alone still sets the tag, so
    // callers have to ask isLoadTestTag.
    EXPECT_EQ(c.loadTest, tag.isLoadTestTag());
    EXPECT_EQ(c.mt || c.loadTest, tag.isSet());
    EXPECT_FALSE(tag.isOwnTag());
    EXPECT_EQ(std::string(c.loadTestName), tag.getLoadTestName().c_str());
}

INSTANTIATE_TEST_SUITE_P(Headers, WsaTagOther, ::testing::ValuesIn(otherCases),
                         [](const ::testing::TestParamInfo<OtherCase>& info) { return info.param.name; });

struct UpdateCase {
    const char* name;
    const char* header;  // parsed with server 5
    bool block;
    bool own;
    int32_t flags;
};

// Bit 0 marks a tag as already passed on. While it is clear, update sets the flags to 5 when
// blocked and 3 when captured, so 4 becomes 3; once it is set, as in 5, they stay. An unset tag
// becomes own, a load test tag gets flags without becoming own, and foreign and MT tags keep the
// default 2.
const UpdateCase updateCases[] = {
    {"UnsetBlocked", "", true, true, 5},
    {"UnsetCaptured", "", false, true, 3},
    {"OwnNotYetPassedOn", "FW1;5;7;100;3;7;90;4", false, true, 3},
    {"OwnAlreadyPassedOnKeepsFlags", "FW1;5;7;100;3;7;90;5", false, true, 5},
    {"LoadTestBlocked", "NA=run1", true, false, 5},
    {"ForeignUnchanged", "FW1;6;7;100;3;7;90;0", true, false, 2},
    {"MtUnchanged", "MT", true, false, 2},
};

class WsaTagUpdate : public WsaTagTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(WsaTagUpdate, MarksForPassingOn) {
    const UpdateCase& c = GetParam();
    WsaTag tag;
    tag.parse(nullptr, c.header, 5);
    tag.update(c.block);
    EXPECT_TRUE(tag.isSet());
    EXPECT_EQ(c.own, tag.isOwnTag());
    EXPECT_EQ(c.flags, tag.getFlags());
}

INSTANTIATE_TEST_SUITE_P(Tags, WsaTagUpdate, ::testing::ValuesIn(updateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

TEST_F(WsaTagTest, CaptureBlockedIsBitTwoOfAnOwnTag) {
    WsaTag tag;
    tag.parse(nullptr, "FW1;5;7;100;3;7;90;4", 5);
    // 4 is binary 100 and has bit two set; 3 is binary 011 and has not.
    EXPECT_TRUE(tag.isCaptureBlocked());
    tag.parse(nullptr, "FW1;5;7;100;3;7;90;3", 5);
    EXPECT_FALSE(tag.isCaptureBlocked());
}

TEST_F(WsaTagTest, WritesTagFieldsIntoTheEntryRecord) {
    testsupport::RecordingVisitor entry;
    WsaTag tag;
    tag.writeTo(entry);
    EXPECT_TRUE(entry.lines().empty());

    tag.parse(nullptr, "FW1;5;7;100;3;9;90;0;true", 5);
    tag.writeTo(entry);
    // Field 25 is the async mark. Field 112 is -1 for an own tag and carries the incoming server
    // id, here 6, for a foreign one.
    EXPECT_EQ("int 12 100\nint 13 7\nint 14 3\nint 15 90\nint 16 9\nint 25 1\nint 112 -1\n", entry.text());

    entry.clear();
    tag.parse(nullptr, "FW1;6;7;100;3;9;90;0", 5);
    tag.writeTo(entry);
    EXPECT_EQ("int 12 100\nint 13 7\nint 14 3\nint 15 90\nint 16 9\nint 25 0\nint 112 6\n", entry.text());
}

TEST_F(WsaTagTest, ResponseHeaderPrefersTheTagsOrigin) {
    WsaTag tag;
    // An unset tag falls back to the caller's tag 200 and agent 7. Empty RS and SP texts are left
    // out altogether, whereas PS is written even when it is 0.
    EXPECT_STREQ("PT=200;PA=7;PS=1", tag.toString(7, 200, "", "", 1).c_str());
    tag.parse(nullptr, "FW1;5;7;100;3;9;90;0", 5);
    EXPECT_STREQ("PT=90;PA=9;RS=r1;SP=s2;PS=0", tag.toString(7, 200, "r1", "s2", 0).c_str());
    // Unlike format, a foreign tag's origin numbers are used too.
    tag.parse(nullptr, "FW1;6;7;100;3;9;90;0", 5);
    EXPECT_STREQ("PT=90;PA=9;SP=s;PS=3", tag.toString(7, 200, "", "s", 3).c_str());
}

TEST_F(WsaTagTest, FormatUsesTheIncomingServerOfAnOwnTagOnly) {
    WsaTag tag;
    tag.parse(nullptr, "FW1;5;7;100;3;7;90;0", 5);
    // The header's server 5 wins over the argument 9.
    EXPECT_STREQ("FW1;5;7;200;2;7;90;1", tag.format(7, 9, 200, 2).c_str());
    tag.reset();
    // update makes the reset tag own, but no server id came in, so format takes the argument 4.
    tag.update(false);
    EXPECT_STREQ("FW1;4;7;200;2;7;200;3", tag.format(7, 4, 200, 2).c_str());
    tag.parse(nullptr, "NA=run1", 5);
    EXPECT_STREQ("FW1;4;7;200;2;7;200;3", tag.format(7, 4, 200, 2).c_str());
}

TEST_F(WsaTagTest, ResetForgetsEverything) {
    WsaTag tag;
    tag.parse(nullptr, "x=y;NA=run1", 5);
    // Moves the flags to 5, so the 2 expected below can only come from reset.
    tag.update(true);
    tag.reset();
    EXPECT_FALSE(tag.isSet());
    EXPECT_TRUE(tag.getLoadTestName().isEmpty());
    EXPECT_EQ(2, tag.getFlags());
    EXPECT_EQ(-1, tag.getTagId());
}

}  // namespace
