/*
 * Checks how a visit's session id and per-application states are read from a cookie value, decided
 * for a request and written out again. The plain tests drive StateCookie directly: parse or the
 * setters fill it, and serialize gives the value back. The SessionStateTest cases put headers on a
 * FieldRequest, build a KivoApplication, then call init and evaluate on the cookie;
 * setResponseCookies or updateRequestCookie come after evaluate, because they pass on what it
 * decided. Most tests loop over a table of cases and make a new cookie for each row, so no row
 * inherits state from the one before.
 */
#include "technology/webserver/StateCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "technology/webserver/Base64.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/RandomGenerator.h"

namespace {

using technology::ws::KivoApplication;
using technology::ws::StateCookie;
using technology::ws::WebserverDebugFlags;
using technology::ws::config::ApplicationConfiguration;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

// Bit handed to WebserverDebugFlags. While it is set, the last test expects a new visit to leave
// the request with neither a Cookie nor an x-qvinit header.
constexpr uint64_t SUPPRESS_HEADER_MODIFICATION = 0x200000;

// Builds the expected list part with the webserver's own base64 helpers, so tests using it check
// which entries are written and in what order. The exact bytes are pinned by the literal texts in
// SerializesTheSessionAndItsListByteForByte. Example: "shop|1" becomes "c2hvcHwx".
std::string encoded(const std::string& plain) {
    return technology::ws::base64WithoutPadding(technology::ws::base64Encode(plain.c_str())).c_str();
}

// "name=state" entries, in list order.
std::string describe(const StateCookie& cookie) {
    std::string text;
    for (uint64_t i = 0; i < cookie.getApps().size(); ++i) {
        const StateCookie::App& app = cookie.getApps().get(i);
        // The comma goes in before every entry but the first, so an empty list gives "", which the
        // tables use to mean that no entry is stored.
        if (!text.empty()) text += ",";
        text += std::string(app.name.c_str()) + "=" + std::to_string(app.state);
    }
    return text;
}

// The session id and the list are judged separately: "S/1" loses its id while shop=1 is still
// read. Within the list, a bad state costs just its own entry, so "a|1|b|0|c|7|d|1" keeps a, b and
// d. A broken structure ends the reading instead: in "a|1x|b|1" the x stands where a separator
// must be, so a=1 is kept and b is lost.
TEST(StateCookie, ParsingKeepsWhatIsWellFormed) {
    struct Case {
        const char* name;
        std::string value;
        const char* sessionId;
        const char* apps;
        const char* warning;  // part of the one warning, or null for none
    };
    const Case cases[] = {
        {"session id alone", "ABC-12.3:x_y", "ABC-12.3:x_y", "", nullptr},
        {"encoded list", "S1|" + encoded("shop|1|blog|0|news|2"), "S1", "shop=1,blog=0,news=2", nullptr},
        {"plain list", "S1|shop|1|blog|2", "S1", "shop=1,blog=2", nullptr},
        {"bad third state keeps the others", "S1|" + encoded("a|1|b|0|c|7|d|1"), "S1", "a=1,b=0,d=1",
         "(invalid app state)"},
        {"slash in the session id", "S/1|" + encoded("shop|1"), "", "shop=1", "session id 'S/1' invalid"},
        {"list not base64", "S1|*notbase64*", "S1", "", "(invalid obfuscated string)"},
        {"unterminated name", "S1|" + encoded("a|1|b"), "S1", "a=1", "(unterminated app name)"},
        {"truncated before the state", "S1|" + encoded("a|1|b|"), "S1", "a=1", "(truncated before app state)"},
        {"separator missing", "S1|" + encoded("a|1x|b|1"), "S1", "a=1", "(name separator missing)"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        // A new cookie per row matters here, since a refused value can leave earlier contents in
        // place, as the next test shows.
        StateCookie cookie;
        cookie.parse(c.value.c_str(), log.get());
        EXPECT_STREQ(c.sessionId, cookie.getSessionId().c_str()) << c.name;
        EXPECT_EQ(c.apps, describe(cookie)) << c.name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << c.name << "\n" << log.text();
        } else {
            // A null warning rules out just the "Malformed" messages; other log output would not
            // fail the row.
            EXPECT_FALSE(log.contains("Malformed")) << c.name << "\n" << log.text();
        }
    }
}

// The second value is refused as a whole before anything is taken from it: neither S2 nor blog=1
// gets in, and the id and list of the first parse both survive.
TEST(StateCookie, AControlCharacterLeavesTheStateAsItWas) {
    testsupport::LogCapture log;
    StateCookie cookie;
    cookie.parse("S1|shop|1", log.get());
    cookie.parse("S2\n|blog|1", log.get());
    EXPECT_STREQ("S1", cookie.getSessionId().c_str());
    EXPECT_EQ("shop=1", describe(cookie));
    // The value is quoted, so the line cannot be split by it.
    EXPECT_TRUE(log.contains("Malformed state cookie (contains unexpected characters): \"S2\\x0a|blog|1\""))
        << log.text();
}

TEST(StateCookie, AWrittenCookieReadsBackToTheSameEntries) {
    StateCookie written;
    ASSERT_TRUE(written.setSessionId("0123456789ABCDEF0123456789ABCDEF", nullptr));
    written.setAppState("shop", 1);
    written.setAppState("blog", 0);
    written.setAppState("news", 2);
    // Setting a name that is already present replaces its state in place. shop goes from 1 to 2
    // but stays first in the list and gets no second entry.
    written.setAppState("shop", 2);
    const util::String value = written.serialize();
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF|" + encoded("shop|2|blog|0|news|2"), value.c_str());
    // The list is 20 bytes long, which leaves two bytes in the last base64 group. Padded text
    // would therefore end in one '=', so this check does exercise the removal of padding.
    EXPECT_EQ(std::string::npos, std::string(value.c_str()).find('='));

    StateCookie read;
    read.parse(value, nullptr);
    EXPECT_STREQ(written.getSessionId().c_str(), read.getSessionId().c_str());
    EXPECT_EQ("shop=2,blog=0,news=2", describe(read));
    EXPECT_EQ(2, read.getAppState("news"));
    EXPECT_EQ(StateCookie::NO_ENTRY, read.getAppState("other"));

    // With no entries the value is the bare id, without a trailing '|'.
    StateCookie idOnly;
    idOnly.setSessionId("S1", nullptr);
    EXPECT_STREQ("S1", idOnly.serialize().c_str());
}

// The value's bytes, the list's base64 text without padding for each length of the last group,
// and a list longer than fits on the stack; each against its base64 reference.
TEST(StateCookie, SerializesTheSessionAndItsListByteForByte) {
    struct Case {
        const char* name;
        const char* sessionId;
        std::vector<std::pair<std::string, int32_t>> apps;
        std::string value;
    };
    // 600 bytes are 200 whole groups of "xxx", each encoded as "eHh4". The entry's remaining "|1"
    // is two bytes and gives the closing "fDE".
    const std::string longName(600, 'x');
    std::string longEncoded;
    for (int i = 0; i < 200; ++i) longEncoded += "eHh4";
    // The short lists cover the three possible endings of a base64 text: "a|1" is three bytes and
    // fills one group, "ab|0" is four and leaves one byte over, "abc|2" is five and leaves two.
    // Without a session id the value still starts with '|', so a reader can tell the list from an
    // id.
    const Case cases[] = {
        {"nothing", "", {}, ""},
        {"sessionOnly", "S1", {}, "S1"},
        {"oneByteLeft", "S1", {{"a", 1}}, "S1|YXwx"},
        {"twoBytesLeft", "S1", {{"ab", 0}}, "S1|YWJ8MA"},
        {"wholeGroups", "S1", {{"abc", 2}}, "S1|YWJjfDI"},
        {"noSession", "", {{"shop", 1}}, "|c2hvcHwx"},
        {"severalApps",
         "0123456789ABCDEF0123456789ABCDEF",
         {{"shop", 2}, {"blog", 0}, {"news", 2}},
         "0123456789ABCDEF0123456789ABCDEF|c2hvcHwyfGJsb2d8MHxuZXdzfDI"},
        {"longList", "S1", {{longName, 1}}, "S1|" + longEncoded + "fDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateCookie cookie;
        // An empty id in the table means that setSessionId is not called, so these rows serialize
        // a cookie whose id was never set.
        if (*c.sessionId != '\0') {
            ASSERT_TRUE(cookie.setSessionId(c.sessionId, nullptr));
        }
        for (const auto& app : c.apps) cookie.setAppState(app.first.c_str(), app.second);
        const util::String value = cookie.serialize();
        // Compares the full reported length rather than stopping at the first zero byte, so a
        // wrong length or a stray zero inside the value fails too.
        EXPECT_EQ(c.value, std::string(value.c_str(), static_cast<size_t>(value.length())));
        StateCookie read;
        read.parse(value, nullptr);
        EXPECT_EQ(describe(cookie), describe(read));
    }
}

// A semicolon in the id would end the cookie's value in a Set-Cookie line and start an attribute.
// The refused call returns false and keeps the earlier id S1, and the cookie can still take
// entries and be serialized.
TEST(StateCookie, AnInvalidSessionIdIsRefused) {
    StateCookie cookie;
    cookie.setSessionId("S1", nullptr);
    testsupport::LogCapture log;
    EXPECT_FALSE(cookie.setSessionId("S1; Domain=evil", log.get()));
    EXPECT_TRUE(log.contains("session id 'S1; Domain=evil' invalid")) << log.text();
    EXPECT_STREQ("S1", cookie.getSessionId().c_str());
    cookie.setAppState("shop", 1);
    EXPECT_FALSE(cookie.serialize().isEmpty());
}

TEST(StateCookie, OnlyAWellFormedMobileValueIsRead) {
    struct Case {
        const char* value;
        const char* sessionId;
        const char* application;
    };
    // The accepted value splits at its underscores: the first two fields, joined again, are the
    // session id "123-4_5678", and the third is the application name with %20 decoded. The refused
    // rows have one field too many, a letter in the first field, an ending other than "m", or
    // nothing at all, and they leave both results empty.
    const Case cases[] = {
        {"123-4_5678_My%20App_m", "123-4_5678", "My App"},
        {"123_456_a_b_m", "", ""},
        {"12a_456_app_m", "", ""},
        {"123_456_app_x", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        StateCookie cookie;
        cookie.readNxiCookie(c.value);
        EXPECT_STREQ(c.sessionId, cookie.getSessionId().c_str()) << c.value;
        EXPECT_STREQ(c.application, cookie.getMobileAppName().c_str()) << c.value;
    }
}

class SessionStateTest : public ::testing::Test {
protected:
    // Name and key differ on purpose of the checks: the state list carries the key, so
    // expectations read "shopkey=1" and not "shop=1". With no browser matchers configured, setting
    // browserMatchersExclude to true lets every browser through; false would shut every browser
    // out.
    SessionStateTest() {
        application_.name.set("shop");
        application_.nameKey.set("shopkey");
        application_.captureUserSide.set(true);
        application_.browserMatchersExclude.set(true);
    }
    // The debug flags are static state shared by the whole process. Resetting them on both sides
    // keeps a flag set in one test from reaching another, even when an assertion ends the test
    // early.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // The test framework builds a new fixture for each test, so changes to these members end with
    // the test. Rows looped over inside one test do share them.
    MemoryCore core_;
    ApplicationConfiguration application_;
    util::RandomGenerator random_{7};
};

// The state of the request's application for one visit, by what the visit brought.
TEST_F(SessionStateTest, EvaluationDecidesTheStateOfTheApplication) {
    struct Case {
        const char* name;
        const char* cookie;  // null: none
        bool respectDnt;
        const char* dnt;  // null: none
        int32_t blockShare;
        bool store;
        int32_t state;
        const char* reason;
        bool newSession;
        const char* storedState;  // the list entry afterwards, "" for none
    };
    const char* SHOP1 = "S1|shopkey|1";
    const char* SHOP2 = "S1|shopkey|2";
    const char* SHOP0 = "S1|shopkey|0";
    // The states are 1 for monitored, 2 for blocked and 0 for excluded. A stored 2 wins over
    // everything: that row also brings DNT 1 and a full block share, yet keeps 2 and reports no
    // reason. A stored 0 stays 0 even with a block share of 0. DNT can turn a stored 1 into 2. A
    // visit without a cookie that ends up blocked or excluded does not count as a new session.
    const Case cases[] = {
        {"new visit", nullptr, false, nullptr, 0, true, 1, nullptr, true, "shopkey=1"},
        {"new visit, not stored", nullptr, false, nullptr, 0, false, 1, nullptr, true, ""},
        {"monitored visit", SHOP1, false, nullptr, 0, true, 1, nullptr, false, "shopkey=1"},
        {"blocked is never re-evaluated", SHOP2, true, "1", 1000, true, 2, nullptr, false, "shopkey=2"},
        {"excluded stays excluded", SHOP0, false, nullptr, 0, true, 0, "OK_BUT_PERCENTAGE", false, "shopkey=0"},
        {"DNT 1 blocks", nullptr, true, "1", 0, true, 2, "DO_NOT_TRACK", false, "shopkey=2"},
        {"DNT 1 blocks a monitored visit", SHOP1, true, "1", 0, true, 2, "DO_NOT_TRACK", false, "shopkey=2"},
        {"DNT 0 does not block", nullptr, true, "0", 0, true, 1, nullptr, true, "shopkey=1"},
        {"DNT ignored when not respected", nullptr, false, "1", 0, true, 1, nullptr, true, "shopkey=1"},
        {"percentage draw excludes", nullptr, false, nullptr, 1000, true, 0, "OK_BUT_PERCENTAGE", false, "shopkey=0"},
        {"no draw without store", nullptr, false, nullptr, 1000, false, 1, nullptr, true, ""},
    };
    for (const Case& c : cases) {
        // Works on a copy, so that the DNT setting, shares and counters of one row do not carry
        // over to the next.
        ApplicationConfiguration application(application_);
        application.respectDoNotTrack.set(c.respectDnt);
        uint32_t counter = 0;
        uint32_t minutes = 0;
        uint32_t counts = 0;
        uint32_t index = 0;
        // The counters are passed as pointers to this row's own variables, which start at zero, so
        // no row depends on what earlier rows counted.
        application.bindSharedCounters(index, &counter, &minutes, &counts);
        // The shares are set so that the draw has one possible outcome: a block share of 1000 goes
        // with a pass share of 0 and excludes, while 0 goes with a pass share of 1 and lets the
        // visit in. No row depends on the random numbers.
        application.injectionPassShare.set(c.blockShare > 0 ? 0 : 1);
        application.injectionBlockShare.set(c.blockShare);
        FieldRequest request(core_);
        if (c.cookie != nullptr) request.requestHeaders.emplace_back("Cookie", std::string("qvCookie=") + c.cookie);
        if (c.dnt != nullptr) request.requestHeaders.emplace_back("DNT", c.dnt);
        KivoApplication kivo(nullptr, request, application, KivoApplication::REASON_DEFAULT);
        StateCookie cookie;
        cookie.init(nullptr, request, true);
        EXPECT_EQ(c.state, cookie.evaluate(kivo, *core_.configuration, random_, c.store)) << c.name;
        // EXPECT_STREQ treats null and "" as different, so both sides turn a null reason into ""
        // first.
        EXPECT_STREQ(c.reason == nullptr ? "" : c.reason, cookie.getReason() == nullptr ? "" : cookie.getReason())
            << c.name;
        EXPECT_EQ(c.newSession, cookie.isNewSession()) << c.name;
        EXPECT_EQ(c.storedState, describe(cookie)) << c.name;
        // x-qvinit marks the request of a new session. In this table every new session comes
        // without a cookie; ATooLongSessionIdMakesANewVisit covers a new session whose request did
        // bring one.
        EXPECT_EQ(c.newSession && c.cookie == nullptr,
                  FieldRequest::header(request.requestHeaders, "x-qvinit") == "true")
            << c.name;
    }
}

TEST_F(SessionStateTest, ABrowserRestrictionBlocksOnlyANewVisit) {
    application_.browserMatchersExclude.set(false);  // no matchers: every browser is excluded
    struct Case {
        const char* cookie;
        int32_t state;
        const char* reason;
    };
    // The same restriction gives 2 to a visit without a cookie but leaves a stored 1 alone, with
    // no reason reported.
    const Case cases[] = {{nullptr, 2, "OK_BUT_BROWSER_RESTRICTION"}, {"S1|shopkey|1", 1, ""}};
    for (const Case& c : cases) {
        FieldRequest request(core_);
        request.requestHeaders.emplace_back("User-Agent", "Mozilla/5.0 Firefox/99.0");
        if (c.cookie != nullptr) request.requestHeaders.emplace_back("Cookie", std::string("qvCookie=") + c.cookie);
        KivoApplication kivo(nullptr, request, application_, KivoApplication::REASON_DEFAULT);
        StateCookie cookie;
        cookie.init(nullptr, request, true);
        EXPECT_EQ(c.state, cookie.evaluate(kivo, *core_.configuration, random_, true)) << c.state;
        EXPECT_STREQ(c.reason, cookie.getReason() == nullptr ? "" : cookie.getReason());
    }
}

TEST_F(SessionStateTest, ATooLongSessionIdMakesANewVisit) {
    FieldRequest request(core_);
    // One character more than the 32 of a generated id. The whole value is dropped, not just the
    // id: had "shopkey|2" been kept, evaluate would return 2 rather than 1.
    const std::string longId(33, 'A');
    request.requestHeaders.emplace_back("Cookie", "qvCookie=" + longId + "|shopkey|2");
    testsupport::LogCapture log;
    KivoApplication kivo(nullptr, request, application_, KivoApplication::REASON_DEFAULT);
    StateCookie cookie;
    cookie.init(log.get(), request, true);
    EXPECT_TRUE(log.contains("session cookie \"" + longId + "\"is too big; ignoring it")) << log.text();
    EXPECT_FALSE(cookie.isInSession());
    EXPECT_EQ(1, cookie.evaluate(kivo, *core_.configuration, random_, true));
    EXPECT_TRUE(cookie.isNewSession());
    const std::string id = cookie.getSessionId().c_str();
    ASSERT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
    EXPECT_EQ("true", FieldRequest::header(request.requestHeaders, "x-qvinit"));
}

TEST_F(SessionStateTest, SessionIdsAreFreshUpperCaseHex) {
    FieldRequest request(core_);
    StateCookie cookie;
    cookie.init(nullptr, request, true);
    // Each id is copied into a std::string before the next one is made, so the comparison works on
    // two independent texts.
    const std::string first = cookie.createSessionId(random_).c_str();
    const std::string second = cookie.createSessionId(random_).c_str();
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(32u, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
    }
}

// What the browser is told, by what the visit brought and how its state changed.
TEST_F(SessionStateTest, TheResponseCookieIsSetWhenItIsDue) {
    struct Case {
        const char* name;
        const char* cookie;
        const char* extra;
        const char* domain;
        bool secure;
        std::vector<std::string> setCookies;  // "<id>" stands for the new session id
    };
    // A session cookie is due when the id is new or the application's entry has changed; "S1"
    // alone gains an entry and so is sent again under the same id. The extra text is appended to
    // that cookie if there is one, and otherwise becomes a cookie line of its own. A configured
    // domain gets a leading dot, while an empty or unsafe one leaves out the Domain part without
    // holding back the cookie.
    const Case cases[] = {
        {"new visit",
         nullptr,
         "",
         "example.com",
         false,
         {"qvCookie=<id>|" + encoded("shopkey|1") + "; Path=/; Domain=.example.com"}},
        {"new visit, secure, debug console",
         nullptr,
         "qv_dbg_console=true",
         "",
         true,
         {"qvCookie=<id>|" + encoded("shopkey|1") + "; Path=/; Secure; qv_dbg_console=true"}},
        {"unchanged visit", "S1|shopkey|1", "", "example.com", false, {}},
        {"blocked visit", "S1|shopkey|2", "", "example.com", false, {}},
        {"unchanged visit, debug console alone",
         "S1|shopkey|1",
         "qv_dbg_console=true",
         "",
         false,
         {"qv_dbg_console=true"}},
        {"visit meets the application",
         "S1",
         "",
         "example.com",
         false,
         {"qvCookie=S1|" + encoded("shopkey|1") + "; Path=/; Domain=.example.com"}},
        {"an unsafe configured domain is left out",
         "S1",
         "",
         "x.com; HttpOnly=<",
         false,
         {"qvCookie=S1|" + encoded("shopkey|1") + "; Path=/"}},
    };
    for (const Case& c : cases) {
        FieldRequest request(core_);
        if (c.cookie != nullptr) request.requestHeaders.emplace_back("Cookie", std::string("qvCookie=") + c.cookie);
        KivoApplication kivo(nullptr, request, application_, KivoApplication::REASON_DEFAULT);
        StateCookie cookie;
        cookie.init(nullptr, request, true);
        cookie.evaluate(kivo, *core_.configuration, random_, true);
        cookie.setResponseCookies(c.extra, c.domain, core_, c.secure);
        std::vector<std::string> expected;
        // Takes a copy, since the table is const and the placeholder is replaced in the text. The
        // new id can be filled in here because evaluate has already created it.
        for (std::string line : c.setCookies) {
            const size_t at = line.find("<id>");
            if (at != std::string::npos) line.replace(at, 4, cookie.getSessionId().c_str());
            expected.push_back(line);
        }
        // Comparing the whole list also catches cookies that should not have been sent; the
        // unchanged and blocked rows expect an empty one.
        EXPECT_EQ(expected, request.setCookies) << c.name;
    }
}

TEST_F(SessionStateTest, TheApplicationBehindTheServerGetsTheChangedState) {
    struct Case {
        const char* name;
        const char* cookie;
        uint64_t flags;
        std::string forwarded;  // "<id>" stands for the new session id
    };
    // The cookie is rewritten where it stands in the header, so a=1 and b=2 keep their text and
    // place. An unchanged visit keeps its list in the plain form it arrived in; it is not encoded
    // afresh.
    const Case cases[] = {
        {"new visit", nullptr, 0, "qvCookie=<id>|" + encoded("shopkey|1")},
        {"unchanged visit", "a=1; qvCookie=S1|shopkey|1", 0, "a=1; qvCookie=S1|shopkey|1"},
        {"visit meets the application", "a=1; qvCookie=S1; b=2", 0,
         "a=1; qvCookie=S1|" + encoded("shopkey|1") + "; b=2"},
        {"suppressed", nullptr, SUPPRESS_HEADER_MODIFICATION, "<none>"},
    };
    for (const Case& c : cases) {
        // Called for every row, so the flag is also switched off where a row does not want it. It
        // has to be set before evaluate, which is the step that adds x-qvinit.
        WebserverDebugFlags::set(SUPPRESS_HEADER_MODIFICATION, c.flags != 0);
        FieldRequest request(core_);
        if (c.cookie != nullptr) request.requestHeaders.emplace_back("Cookie", c.cookie);
        KivoApplication kivo(nullptr, request, application_, KivoApplication::REASON_DEFAULT);
        StateCookie cookie;
        cookie.init(nullptr, request, true);
        cookie.evaluate(kivo, *core_.configuration, random_, true);
        cookie.updateRequestCookie();
        std::string expected = c.forwarded;
        const size_t at = expected.find("<id>");
        if (at != std::string::npos) expected.replace(at, 4, cookie.getSessionId().c_str());
        EXPECT_EQ(expected, FieldRequest::header(request.requestHeaders, "Cookie")) << c.name;
        if (c.flags != 0) {
            EXPECT_EQ("<none>", FieldRequest::header(request.requestHeaders, "x-qvinit")) << c.name;
        }
    }
}

}  // namespace
