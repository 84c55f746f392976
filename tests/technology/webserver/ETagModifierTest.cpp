/*
 * Tables of header values and expected results pin down how ETagModifier marks the validators sent
 * to a client and undoes that on the next request. Plain value operations come first, then whole
 * header sets on an in-memory request whose header lists the modifier rewrites in place. Going
 * out, an ETag gets the marker and Last-Modified moves back one second; coming in, both changes
 * are reversed or the condition is dropped. The last test chains the two directions. The debug
 * flags are static state, so the fixture resets them around each test.
 */
#include "technology/webserver/ETagModifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::ETagModifier;
using technology::ws::WebserverDebugFlags;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

// Goes inside the closing quote of an ETag, so the expected strings below have to be rewritten by
// hand when it changes.
constexpr const char* MARKER = "-Qv7";
constexpr const char* DATE = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second before DATE: what a client is given as Last-Modified when the server said DATE, and
// what it sends back in its conditions.
constexpr const char* DATE_EARLIER = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* DATE_LATER = "Sun, 06 Nov 1994 08:49:38 GMT";
// The seconds of DATE.
constexpr const char* DATE_ETAG = "\"784111777-Qv7\"";

class ETagModifierTest : public ::testing::Test {
protected:
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    MemoryCore core_;
    FieldRequest request_{core_};
    // Built from request_, which is built from core_; members are constructed in declaration
    // order, so these three cannot be reordered.
    ETagModifier modifier_{nullptr, request_, MARKER};
};

TEST_F(ETagModifierTest, TheValueOperations) {
    struct Case {
        const char* input;  // null: absent
        const char* appended;
        const char* removed;
        bool marked;
    };
    // Marking is not idempotent: a marked value gets a second marker, while removal turns
    // "abc-Qv7" into "abc". Unquoted values take the marker at the end. Empty and absent differ
    // only when appending: empty gives the bare marker, absent gives it in quotes.
    const Case cases[] = {
        {"\"abc\"", "\"abc-Qv7\"", "\"abc\"", false},
        {"W/\"abc\"", "W/\"abc-Qv7\"", "W/\"abc\"", false},
        {"\"abc-Qv7\"", "\"abc-Qv7-Qv7\"", "\"abc\"", true},
        {"abc", "abc-Qv7", "abc", false},
        {"abc-Qv7", "abc-Qv7-Qv7", "abc", true},
        {"", "-Qv7", "", false},
        {nullptr, "\"-Qv7\"", "", false},
    };
    for (const Case& c : cases) {
        const util::String value(c.input);
        const util::String* input = c.input != nullptr ? &value : nullptr;
        const char* label = c.input != nullptr ? c.input : "<absent>";
        EXPECT_STREQ(c.appended, modifier_.appendMarker(input).c_str()) << label;
        EXPECT_STREQ(c.removed, modifier_.removeMarker(input).c_str()) << label;
        if (c.input != nullptr) {
            EXPECT_EQ(c.marked, modifier_.isMarked(value)) << label;
        }
    }
}

TEST_F(ETagModifierTest, DatesGiveETagsAndMoveBySeconds) {
    struct Case {
        const char* date;  // null: absent
        const char* etag;
        const char* earlier;
    };
    // The three HTTP date spellings of one instant give the same ETag and shift to the same output
    // form. Text that is no date gives no ETag and comes back unshifted, so yesterday stays
    // yesterday.
    const Case cases[] = {
        {DATE, DATE_ETAG, DATE_EARLIER},
        {"Sunday, 06-Nov-94 08:49:37 GMT", DATE_ETAG, DATE_EARLIER},
        {"Sun Nov  6 08:49:37 1994", DATE_ETAG, DATE_EARLIER},
        {"Thu, 01 Jan 1970 00:00:01 GMT", "\"1-Qv7\"", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"yesterday", "", "yesterday"},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        const util::String value(c.date);
        const util::String* input = c.date != nullptr ? &value : nullptr;
        const char* label = c.date != nullptr ? c.date : "<absent>";
        EXPECT_STREQ(c.etag, modifier_.etagFromDate(value).c_str()) << label;
        EXPECT_STREQ(c.earlier, ETagModifier::shiftDate(input, -ETagModifier::ONE_SECOND).c_str()) << label;
    }
    const util::String date(DATE);
    EXPECT_STREQ(DATE_LATER, ETagModifier::shiftDate(&date, ETagModifier::ONE_SECOND).c_str());
}

// What the server sees of a conditional request.
TEST_F(ETagModifierTest, IncomingConditionsReachTheServerUnmarked) {
    using Headers = FieldRequest::Headers;
    struct Case {
        const char* name;
        Headers incoming;
        Headers forwarded;
        uint64_t flags;
    };
    // In the third row 08:49:36 moves forward to 08:49:37, whose seconds 784111777 give the ETag
    // sent along; that ETag came from the date, so only the date goes on. A date alone or an
    // unmarked If-None-Match loses its conditions, which makes the server answer in full, whereas
    // an unmarked If-Match is kept.
    const Case cases[] = {
        {"marked If-None-Match", {{"If-None-Match", "\"abc-Qv7\""}}, {{"If-None-Match", "\"abc\""}}, 0},
        {"marked weak If-None-Match", {{"If-None-Match", "W/\"abc-Qv7\""}}, {{"If-None-Match", "W/\"abc\""}}, 0},
        {"ETag made from the date and the date",
         {{"If-None-Match", DATE_ETAG}, {"If-Modified-Since", DATE_EARLIER}},
         {{"If-Modified-Since", DATE}},
         0},
        {"marked ETag of the server and a date",
         {{"If-None-Match", "\"abc-Qv7\""}, {"If-Modified-Since", DATE_EARLIER}},
         {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", DATE}},
         0},
        {"a date alone", {{"If-Modified-Since", DATE}}, {}, 0},
        {"an unmarked If-None-Match", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", DATE}}, {}, 0},
        {"marked If-Match", {{"If-Match", "\"abc-Qv7\""}}, {{"If-Match", "\"abc\""}}, 0},
        {"If-Match made from the date",
         {{"If-Match", DATE_ETAG}, {"If-Unmodified-Since", DATE_EARLIER}},
         {{"If-Unmodified-Since", DATE}},
         0},
        {"an unmarked If-Match stays", {{"If-Match", "\"abc\""}}, {{"If-Match", "\"abc\""}}, 0},
        {"a date in If-Range", {{"If-Range", DATE_EARLIER}}, {{"If-Range", DATE}}, 0},
        {"a plain ETag in If-Range", {{"If-Range", "\"abc\""}}, {{"If-Range", "\"abc\""}}, 0},
        {"a marked ETag in If-Range", {{"If-Range", "\"abc-Qv7\""}}, {{"If-Range", "\"abc\""}}, 0},
        {"suppressed", {{"If-None-Match", "\"abc-Qv7\""}}, {{"If-None-Match", "\"abc-Qv7\""}}, 0x200000},
    };
    for (const Case& c : cases) {
        // Set on every row, on or off, so the flag of a suppressed row cannot leak into one added
        // after it.
        WebserverDebugFlags::set(0x200000, c.flags != 0);
        FieldRequest request(core_);
        request.requestHeaders = c.incoming;
        ETagModifier(nullptr, request, MARKER).handleIncoming();
        EXPECT_EQ(c.forwarded, request.requestHeaders) << c.name;
        EXPECT_TRUE(request.responseHeaders.empty()) << c.name;
    }
}

TEST_F(ETagModifierTest, OutgoingValidatorsAreMarked) {
    using Headers = FieldRequest::Headers;
    struct Case {
        const char* name;
        Headers response;
        Headers marked;
        const char* created;
    };
    // The returned string is the ETag derived from the date, given even when the response has an
    // ETag of its own that is marked instead.
    const Case cases[] = {
        {"an ETag", {{"ETag", "\"abc\""}}, {{"ETag", "\"abc-Qv7\""}}, ""},
        {"a weak ETag and a date",
         {{"ETag", "W/\"abc\""}, {"Last-Modified", DATE}},
         {{"ETag", "W/\"abc-Qv7\""}, {"Last-Modified", DATE_EARLIER}},
         DATE_ETAG},
        {"a date alone", {{"Last-Modified", DATE}}, {{"Last-Modified", DATE_EARLIER}, {"ETag", DATE_ETAG}}, DATE_ETAG},
        {"neither", {{"Content-Type", "text/html"}}, {{"Content-Type", "text/html"}}, ""},
    };
    for (const Case& c : cases) {
        FieldRequest request(core_);
        request.responseHeaders = c.response;
        EXPECT_STREQ(c.created, ETagModifier(nullptr, request, MARKER).handleOutgoing().c_str()) << c.name;
        EXPECT_EQ(c.marked, request.responseHeaders) << c.name;
    }
}

// The round trip: what went out marked comes back as the server made it.
TEST_F(ETagModifierTest, AMarkedResponseComesBackAsTheServerMadeIt) {
    FieldRequest response(core_);
    response.responseHeaders = {{"Last-Modified", DATE}};
    ETagModifier(nullptr, response, MARKER).handleOutgoing();
    FieldRequest next(core_);
    next.requestHeaders = {{"If-None-Match", FieldRequest::header(response.responseHeaders, "ETag")},
                           {"If-Modified-Since", FieldRequest::header(response.responseHeaders, "Last-Modified")}};
    // 08:49:36 goes forward to DATE, whose ETag equals the one sent, so If-None-Match disappears
    // and the date is left.
    ETagModifier(nullptr, next, MARKER).handleIncoming();
    EXPECT_EQ((FieldRequest::Headers{{"If-Modified-Since", DATE}}), next.requestHeaders);
}

}  // namespace
