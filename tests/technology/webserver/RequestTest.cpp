/*
 * Drives the agent's Request through its calls over an in-memory server side and core, and checks
 * what comes out: the tag in the forwarded headers, the response headers, the filter chain and the
 * records sent. Most whole-request tests go through serve, which makes the calls in their fixed
 * order; others make single calls to stop in between. Expected tags and records contain the core's
 * counters, which start at 100 and 500, so tables that compare them build a new core for each row.
 * Settings have to be in place before the request starts, and the debug flags are shared by the
 * whole process and reset around each test.
 */
#include "technology/webserver/Request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/LogCapture.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/filter/DataStreamFilter.h"
#include "technology/webserver/filter/Utf16FilterWrapper.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::WebserverDebugFlags;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

// One bit of the debug flag mask, switched on and off again by the test of suppressed header
// changes.
constexpr uint64_t SUPPRESS_HEADER_MODIFICATION = 0x200000;

// A plain substring search: a part that ends in a number also matches a longer number beginning
// with the same digits, so choose parts with that in mind.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The records of one kind.
std::vector<std::string> recordsOf(const MemoryCore& core, const std::string& begin) {
    std::vector<std::string> found;
    for (const std::string& record : core.records()) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the kind of a record is its first word.
        if (record.rfind(begin, 0) == 0) found.push_back(record);
    }
    return found;
}

class RequestTest : public ::testing::Test {
protected:
    // The flags are static and would carry over into the next test. They are reset on both sides,
    // so a test that ends early on a failed assertion leaves nothing behind either.
    void SetUp() override { WebserverDebugFlags::reset(); }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // A whole request's life up to the end of the response.
    static void serve(FieldRequest& request) {
        // The request parameters are captured before finishRequest because they travel in the exit
        // record. No body passes through here; tests of the filters hand their fragments to the
        // Request themselves.
        request->startRequest(-1);
        request->captureRequestParameters();
        request->onResponseHeaders();
        request->captureResponse();
        request->finishRequest();
    }
    static std::string forwarded(const FieldRequest& request) {
        return FieldRequest::header(request.requestHeaders, "X-quorVanel");
    }

    // A new fixture object is made for each test, so the first request on this core gets tag
    // number 100 and request number 500.
    MemoryCore core_;
};

// Only the first parameter after the media type counts: in "text/html; q=1; charset=UTF-32" that
// is q, so the charset stays empty. The parameter's name is matched without regard to case, and
// its value is kept as spelled.
TEST_F(RequestTest, CharsetComesFromTheFirstContentTypeParameter) {
    struct Case {
        const char* contentType;
        const char* charset;
        bool utf16Stage;
    };
    const Case cases[] = {
        {"text/html; charset=utf-16le", "utf-16le", true},
        {"text/html; q=1; charset=UTF-32", "", false},
        {"text/html;charset=ISO-8859-1", "ISO-8859-1", false},
        {"text/html; CHARSET=utf-8", "utf-8", false},
        {"text/html; charset", "", false},
        {"text/html", "", false},
        {nullptr, "", false},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        FieldRequest request(core);
        if (c.contentType != nullptr) request.responseHeaders.emplace_back("Content-Type", c.contentType);
        request->setupResponseFilters(false, false);
        const char* label = c.contentType != nullptr ? c.contentType : "<none>";
        EXPECT_STREQ(c.charset, request->getCharset().c_str()) << label;
        // The wrapper heads the chain for every row, UTF-16 or not; the charset only decides
        // whether its conversion is on. The assertion below has to come before the use of the
        // pointer, because the cast gives null for another kind of stage.
        auto* stage = dynamic_cast<technology::ws::filter::Utf16FilterWrapper*>(request->getFilterChain().head());
        ASSERT_NE(nullptr, stage) << label;
        EXPECT_EQ(c.utf16Stage, stage->isUtf16()) << label;
    }
}

// Here UTF-32BE is the first parameter and so is recognised: the chain stays empty. The charset
// table has UTF-32 in second place, where it goes unseen and the stage is still added.
TEST_F(RequestTest, AUtf32PageGetsNoStageAndFailsTheHealthCheck) {
    FieldRequest request(core_);
    request.requestHeaders.emplace_back("User-Agent", "qvHealthCheck");
    request.responseHeaders.emplace_back("Content-Type", "text/html; charset=UTF-32BE");
    // Started before the filters are set up, so that the request has already seen the user agent
    // when the encoding is judged and the health check gets its status.
    request->startRequest(-1);
    request->setupResponseFilters(false, false);
    EXPECT_TRUE(request->getFilterChain().isEmpty());
    EXPECT_STREQ("INVALID_ENCODING", request->getHealthCheck().getStatus().c_str());
}

TEST_F(RequestTest, HostAndClientAddressComeFromTheListedHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* serverHost;
        const char* authority;
        const char* hostName;
        const char* clientIp;
    };
    // The first listed header with a value wins, and of a list in it the first element: "a, b"
    // gives a. An empty header is passed over for the next one, and the server's own host is used
    // when none is left. Ports 80 and 443 are dropped from the authority, 8443 stays, and the host
    // name has no port in any row.
    const Case cases[] = {
        {{{"Host", "example:80"}}, "ignored", "example", "example", ""},
        {{{"X-Forwarded-Host", "a, b"}, {"Host", "c"}}, "ignored", "a", "a", ""},
        {{{"X-Forwarded-Host", ""}, {"Host", "h:443"}}, "ignored", "h", "h", ""},
        {{{"Host", "h:8443"}}, "ignored", "h:8443", "h", ""},
        {{}, "server:8080", "server:8080", "server", ""},
        {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "s", "s", "s", "10.0.0.1"},
        {{{"X-Forwarded-For", ""}, {"X-Real-IP", "10.0.0.3"}}, "s", "s", "s", "10.0.0.3"},
    };
    util::ArrayList<util::String> hostHeaders;
    hostHeaders.add("X-Forwarded-Host");
    hostHeaders.add("Host");
    util::ArrayList<util::String> clientHeaders;
    clientHeaders.add("X-Forwarded-For");
    clientHeaders.add("X-Real-IP");
    for (const Case& c : cases) {
        // One core can serve all rows here, because nothing compared depends on its counters.
        FieldRequest request(core_);
        request.requestHeaders = c.headers;
        request.host = c.serverHost;
        // Has to run before the next two checks: besides returning the authority it stores it in
        // the URL, from where the host name is then checked.
        EXPECT_STREQ(c.authority, request->determineHost(hostHeaders).c_str()) << c.authority;
        EXPECT_STREQ(c.authority, request->getUrl().getAuthority().c_str());
        EXPECT_STREQ(c.hostName, request->getHostName().c_str()) << c.authority;
        EXPECT_STREQ(c.clientIp, request.getClientIp(clientHeaders).c_str()) << c.authority;
    }
}

// The tag the application behind the server receives, by the incoming tag and the settings.
TEST_F(RequestTest, ForwardsTheSubAgentsOwnTag) {
    struct Case {
        const char* name;
        const char* incoming;
        bool removeTag;
        bool startChainlets;
        int32_t blockShare;
        const char* forwarded;
    };
    // In "FW1;77;4660;100;2;4660;100;3" 77 is the server id, 4660;100 this sub-agent and its tag
    // number, and the second 4660;100 the origin. An incoming tag of server 77 keeps its origin,
    // 8;44, and its last field 2 goes out as 3, or 6 as 7. A tag of server 5 counts as foreign: it
    // is replaced when transactions may start here and passed on unchanged when not.
    const Case cases[] = {
        {"untagged", nullptr, false, true, 0, "FW1;77;4660;100;2;4660;100;3"},
        {"untagged and sampled out", nullptr, false, true, 1, "FW1;77;4660;100;2;4660;100;5"},
        {"untagged with removetag", nullptr, true, true, 0, "<none>"},
        {"own tag keeps its origin", "FW1;77;9;55;3;8;44;2", false, true, 0, "FW1;77;4660;100;2;8;44;3"},
        {"own blocked tag", "FW1;77;9;55;3;8;44;6", false, true, 0, "FW1;77;4660;100;2;8;44;7"},
        {"untagged without starting transactions", nullptr, false, false, 0, "<none>"},
        {"foreign tag without starting transactions", "FW1;5;9;55;3;8;44;2", false, false, 0, "FW1;5;9;55;3;8;44;2"},
        {"foreign tag", "FW1;5;9;55;3;8;44;2", false, true, 0, "FW1;77;4660;100;2;4660;100;3"},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        core.host.settings.removeTag = c.removeTag;
        core.configuration->wsSensorConfig.startChainlets.set(c.startChainlets);
        // The shares are either 1 to 0 or 0 to 1, so the sampling has one certain outcome. With a
        // block share of 1 the request is sampled out, and the tag ends in 5 instead of 3.
        core.configuration->wsSensorConfig.chainletPassShare.set(c.blockShare > 0 ? 0 : 1);
        core.configuration->wsSensorConfig.chainletBlockShare.set(c.blockShare);
        FieldRequest request(core);
        if (c.incoming != nullptr) request.requestHeaders.emplace_back("X-quorVanel", c.incoming);
        serve(request);
        EXPECT_EQ(c.forwarded, forwarded(request)) << c.name;
    }
}

TEST_F(RequestTest, CapturedRequestsSendTheirEntryAndExitRecords) {
    core_.configuration->wsSensorConfig.alwaysSendResponseHeader.set(true);
    core_.configuration->wsSensorConfig.captureBytes.set(true);
    util::ArrayList<util::Header> headers;
    // One entry for each kind of item. Cookie, Server and the parameter r are sent by the request
    // or response but not listed, so they must be missing from the records.
    headers.add({"Accept", util::Header::REQUEST_HEADER});
    headers.add({"Content-Type", util::Header::RESPONSE_HEADER});
    headers.add({"q", util::Header::REQUEST_PARAMETER});
    core_.configuration->wsSensorConfig.capturedHeaders.set(headers);
    FieldRequest request(core_, "/shop/cart", "q=1&r=2");
    request.requestHeaders = {{"Host", "shop.example:80"}, {"Accept", "text/html"}, {"Cookie", "s=1"}};
    request.responseHeaders = {{"Content-Type", "text/html"}, {"Server", "x"}};
    // Names the header from which the host is taken; this must be done before serve.
    // "shop.example:80" then appears in the entry record as shop.example, without its port.
    core_.configuration->headerNames1.get().add("Host");
    serve(request);

    const std::vector<std::string> entries = recordsOf(core_, "beginWebRequestEntry");
    const std::vector<std::string> exits = recordsOf(core_, "beginWebRequestExit");
    ASSERT_EQ(1u, entries.size());
    ASSERT_EQ(1u, exits.size());
    const std::string& entry = entries[0];
    // Both records carry request number 500 and tag number 100, which ties the exit to its entry.
    // Key 20 holds request headers, and the 120 is the header size that FieldRequest reports.
    for (const char* part :
         {"int 52 500", "string 1 [/shop/cart]", "string 2 [q=1&r=2]", "pair 20 [Accept] [text/html]", "int 22 120",
          "string 19 [GET]", "int 4 100", "string 24 [shop.example]", "endWebRequestEntry"}) {
        EXPECT_TRUE(contains(entry, part)) << part << "\n" << entry;
    }
    EXPECT_FALSE(contains(entry, "[Cookie]")) << entry;
    const std::string& exit = exits[0];
    // The captured parameter travels in the exit record under key 31, next to the status, the
    // response headers under key 29 and the sizes 1000 and 80.
    for (const char* part : {"int 52 500", "int 4 100", "pair 31 [q] [1]", "int 30 200",
                             "pair 29 [Content-Type] [text/html]", "int 32 1000", "int 33 80", "endWebRequestExit"}) {
        EXPECT_TRUE(contains(exit, part)) << part << "\n" << exit;
    }
    EXPECT_FALSE(contains(exit, "[r]")) << exit;
    EXPECT_FALSE(contains(exit, "[Server]")) << exit;
    // The response header names the same tag by its number 100, sub-agent 4660 and server 77.
    EXPECT_EQ("PT=100;PA=4660;PS=77", FieldRequest::header(request.responseHeaders, "X-quorVanel"));
    // Every report borrowed from the pool while serving has been given back.
    EXPECT_EQ(0, core_.pool.inUse);
}

// Capturing all headers sends every header of its own side, with secret-named values masked, and
// none of the other side.
TEST_F(RequestTest, CapturingAllHeadersSendsEachSideUnderItsOwnKey) {
    core_.configuration->wsSensorConfig.captureAllRequestHeaders.set(true);
    core_.configuration->wsSensorConfig.captureAllResponseHeaders.set(true);
    FieldRequest request(core_, "/shop/cart", "");
    request.requestHeaders = {{"Accept", "text/html"}, {"X-Api-Token", "abc"}};
    request.responseHeaders = {{"Content-Type", "text/plain"}, {"Server", "x"}};
    serve(request);

    const std::vector<std::string> entries = recordsOf(core_, "beginWebRequestEntry");
    const std::vector<std::string> exits = recordsOf(core_, "beginWebRequestExit");
    ASSERT_EQ(1u, entries.size());
    ASSERT_EQ(1u, exits.size());
    // The name of a secret header is still sent; only its value is replaced by the mask.
    for (const char* part : {"pair 20 [Accept] [text/html]", "pair 20 [X-Api-Token] [***]"}) {
        EXPECT_TRUE(contains(entries[0], part)) << part << "\n" << entries[0];
    }
    // Looks for the value anywhere in the record, so it would also show up under another key.
    EXPECT_FALSE(contains(entries[0], "[abc]")) << entries[0];
    // The blank after the key keeps the search to key 29 itself.
    EXPECT_FALSE(contains(entries[0], "pair 29 ")) << entries[0];
    for (const char* part : {"pair 29 [Content-Type] [text/plain]", "pair 29 [Server] [x]"}) {
        EXPECT_TRUE(contains(exits[0], part)) << part << "\n" << exits[0];
    }
    EXPECT_FALSE(contains(exits[0], "pair 20 ")) << exits[0];
}

TEST_F(RequestTest, FinishingTwiceSendsOneExitRecord) {
    FieldRequest request(core_);
    serve(request);
    // The same request object is closed a second time. It has to remember that its exit record
    // went out, or the request would be reported twice.
    request->captureResponse();
    request->finishRequest();
    EXPECT_EQ(1u, recordsOf(core_, "beginWebRequestExit").size());
    EXPECT_EQ(1u, recordsOf(core_, "beginWebRequestEntry").size());
}

TEST_F(RequestTest, WithoutCaptureNothingIsSentAndTheTagStays) {
    struct Case {
        const char* name;
        bool capture;
        bool blacklisted;
    };
    const Case cases[] = {{"capturing off", false, false}, {"blacklisted sub-agent", true, true}};
    for (const Case& c : cases) {
        MemoryCore core;
        // Tag removal is switched on to show that it has no effect on a request that is not
        // captured: the incoming tag is passed on as it came.
        core.host.settings.removeTag = true;
        core.configuration->wsSensorConfig.captureRequests.set(c.capture);
        // Changes the core's single sub-agent record in place; it must happen before the request
        // starts.
        core.configuration->subAgentConfigurations.get().get(0).wsSensorBlacklisted = c.blacklisted;
        FieldRequest request(core);
        request.requestHeaders.emplace_back("X-quorVanel", "FW1;5;9;55;3;8;44;2");
        serve(request);
        EXPECT_EQ("FW1;5;9;55;3;8;44;2", forwarded(request)) << c.name;
        EXPECT_TRUE(core.records().empty()) << c.name;
    }
}

// A request that only capture off keeps from being a path, under a configuration that the master
// wrote without its collector's settings, is counted at the core (as is one that starts no path
// while the collector's entry points have not come); one that the collector's own settings keep
// out is not.
TEST_F(RequestTest, OnlyARequestLeftOutForWantOfTheCollectorsSettingsIsCounted) {
    const struct {
        const char* name;
        bool capture;
        bool startChainlets;
        bool unset;
        bool blacklisted;
        int counted;
        size_t entries;
    } cases[] = {
        {"capturing off for want of the collector's settings", false, true, true, false, 1, 0},
        {"capturing off by the collector", false, true, false, false, 0, 0},
        {"captured before the collector's settings", true, true, true, false, 0, 1},
        {"sub-agent blacklisted", false, true, true, true, 0, 0},
        {"no path started before the collector's entry points", true, false, true, false, 1, 0},
        {"no path started as the collector's entry points say", true, false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryCore core;
        core.configuration->wsSensorConfig.captureRequests.set(c.capture);
        core.configuration->wsSensorConfig.startChainlets.set(c.startChainlets);
        // Tells settings that have not come yet from settings that say no. The first two rows
        // differ in nothing else, and only the first is counted. A blacklisted sub-agent is not
        // counted even with this set.
        core.configuration->setCaptureUnset(c.unset);
        core.configuration->subAgentConfigurations.get().get(0).wsSensorBlacklisted = c.blacklisted;
        FieldRequest request(core);
        serve(request);
        EXPECT_EQ(c.counted, core.uncapturedRequests);
        EXPECT_EQ(c.entries, recordsOf(core, "beginWebRequestEntry").size());
    }
}

TEST_F(RequestTest, ParametersOfTwentyThousandCharactersLoseTheLastElement) {
    struct Case {
        int32_t length;
        bool lastKept;
    };
    // The limit lies between 19999 and 20000 characters: from 20000 on the last parameter is left
    // out, even though it would be complete.
    const Case cases[] = {{19999, true}, {20000, false}, {20001, false}};
    for (const Case& c : cases) {
        MemoryCore core;
        core.configuration->wsSensorConfig.captureAllRequestParameters.set(true);
        const std::string tail = "&z=1";
        // Fills the query to the exact length: for 19999 that is 2 characters of "a=", 19993 of x
        // and 4 of "&z=1".
        const std::string query = "a=" + std::string(static_cast<size_t>(c.length) - 2 - tail.size(), 'x') + tail;
        ASSERT_EQ(static_cast<size_t>(c.length), query.size());
        FieldRequest request(core, "/", query);
        serve(request);
        const std::vector<std::string> exits = recordsOf(core, "beginWebRequestExit");
        ASSERT_EQ(1u, exits.size());
        EXPECT_EQ(c.lastKept, contains(exits[0], "pair 31 [z] [1]")) << c.length;
        // Losing a parameter must not cost the rest of the record: the status is still there.
        EXPECT_TRUE(contains(exits[0], "int 30 200")) << c.length;
    }
}

// Captured parameters that do not fit give way: the exit record still goes out whole.
TEST_F(RequestTest, OversizedParametersGiveWayToTheMandatoryKeys) {
    core_.configuration->wsSensorConfig.captureAllRequestParameters.set(true);
    FieldRequest request(core_, "/form", "a=1");
    // The form parameters are added after the start and before captureRequestParameters, which
    // reads them together with the query.
    request->startRequest(-1);
    // The last of the four goes by the length threshold, the third because it does not fit.
    for (const char* name : {"p=", "&q=", "&s=", "&t="}) {
        // Each piece brings about 25000 characters. The values of p and q, some 50000 together,
        // still go out, while s would bring them to about 75000. The first piece has no "&"
        // because the request puts one between the query and the form data itself.
        request->appendPostParameters((name + std::string(25000, 'v')).c_str());
    }
    request->captureRequestParameters();
    request->captureResponse();
    request->finishRequest();
    const std::vector<std::string> exits = recordsOf(core_, "beginWebRequestExit");
    ASSERT_EQ(1u, exits.size());
    for (const char* part :
         {"pair 31 [a] [1]", "pair 31 [p] [v", "pair 31 [q] [v", "int 30 200", "int 51 ", "endWebRequestExit"}) {
        EXPECT_TRUE(contains(exits[0], part)) << part;
    }
    EXPECT_FALSE(contains(exits[0], "pair 31 [s]"));
    EXPECT_FALSE(contains(exits[0], "pair 31 [t]"));
}

TEST_F(RequestTest, ParameterListEntriesMatchTheDecodedName) {
    struct Case {
        const char* entry;
        bool captured;
    };
    // The parameter arrives as q%20x and is decoded to "q x" before it is compared, so the list
    // entry has to be in decoded form. The record still carries the name as it came.
    const Case cases[] = {{"q", false}, {"q x", true}, {"q%20x", false}};
    for (const Case& c : cases) {
        MemoryCore core;
        util::ArrayList<util::Header> headers;
        headers.add({c.entry, util::Header::REQUEST_PARAMETER});
        core.configuration->wsSensorConfig.capturedHeaders.set(headers);
        FieldRequest request(core, "/", "q%20x=1&=2&noValue");
        serve(request);
        const std::vector<std::string> exits = recordsOf(core, "beginWebRequestExit");
        ASSERT_EQ(1u, exits.size());
        EXPECT_EQ(c.captured, contains(exits[0], "pair 31 [q%20x] [1]")) << c.entry;
        // The element "=2" has no name and must not be sent under an empty one.
        EXPECT_FALSE(contains(exits[0], "pair 31 []")) << c.entry;
    }
}

TEST_F(RequestTest, FormParametersOfAPostAreCapturedWithTheQuery) {
    core_.configuration->wsSensorConfig.captureAllRequestParameters.set(true);
    FieldRequest request(core_, "/form", "a=1");
    // Written in lower case, and with a charset after the content type below, to show that neither
    // keeps the form from being captured.
    request.method = "post";
    request.requestHeaders.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    request->startRequest(-1);
    // Already decided by startRequest, so the method and the content type have to be set before
    // it.
    ASSERT_TRUE(request->isCapturingPostParameters());
    request->appendPostParameters("b=2");
    // The "&" between query and form data is added by the request.
    EXPECT_STREQ("a=1&b=2", request->getQueryAndPostParameters().c_str());
    request->captureRequestParameters();
    request->finishRequest();
    const std::vector<std::string> exits = recordsOf(core_, "beginWebRequestExit");
    ASSERT_EQ(1u, exits.size());
    EXPECT_TRUE(contains(exits[0], "pair 31 [a] [1]"));
    EXPECT_TRUE(contains(exits[0], "pair 31 [b] [2]"));
}

TEST_F(RequestTest, TheMobileTagCookieIsReadAndEmptied) {
    FieldRequest request(core_);
    // The cookie holds a tag with underscores where the header form has semicolons. Its origin
    // 5;90 is kept in the forwarded tag, and its last field 2 becomes 3. The other cookies stay,
    // quotes included.
    request.requestHeaders.emplace_back("Cookie", "x=1; qvNxiTag=FW1_77_5_100_3_5_90_2; y=\"2\"");
    serve(request);
    EXPECT_EQ("x=1; y=\"2\"", FieldRequest::header(request.requestHeaders, "Cookie"));
    EXPECT_EQ("FW1;77;4660;100;2;5;90;3", forwarded(request));

    MemoryCore core;
    FieldRequest ignored(core);
    // With both a cookie and a tag header here, the tag comes from the header, origin 6;1, and the
    // cookie stays as it was.
    ignored.requestHeaders = {{"Cookie", "qvNxiTag=FW1_77_5_100_3_5_90_0_0"}, {"quorVanel", "FW1;77;6;1;3;6;1;2"}};
    serve(ignored);
    EXPECT_EQ("qvNxiTag=FW1_77_5_100_3_5_90_0_0", FieldRequest::header(ignored.requestHeaders, "Cookie"));
    // The new tag replaces the old one under the header name it came with, so no second tag header
    // is added.
    EXPECT_EQ("FW1;77;4660;100;2;6;1;3", FieldRequest::header(ignored.requestHeaders, "quorVanel"));
    EXPECT_EQ("<none>", forwarded(ignored));
}

TEST_F(RequestTest, SuppressedHeaderModificationLeavesTheRequestHeadersAlone) {
    WebserverDebugFlags::set(SUPPRESS_HEADER_MODIFICATION, true);
    FieldRequest request(core_);
    request.requestHeaders.emplace_back("Cookie", "a=1; b=2");
    // Under the flag both calls leave the Cookie header as it is: an empty value would otherwise
    // remove a cookie and another value add one.
    request->setRequestCookie("a", "");
    request->setRequestCookie("c", "3");
    serve(request);
    EXPECT_EQ("a=1; b=2", FieldRequest::header(request.requestHeaders, "Cookie"));
    EXPECT_EQ("<none>", forwarded(request));

    // The flag is looked up at each call, so the same request changes its headers again from here
    // on: a is removed and c added at the end.
    WebserverDebugFlags::set(SUPPRESS_HEADER_MODIFICATION, false);
    request->setRequestCookie("a", "");
    request->setRequestCookie("c", "3");
    EXPECT_EQ("b=2; c=3", FieldRequest::header(request.requestHeaders, "Cookie"));
}

TEST_F(RequestTest, AnExistingTaggingResponseHeaderIsKeptOnlyWhenEqual) {
    struct Case {
        const char* existing;
        const char* result;
    };
    // The comparison ignores case: the first value equals the agent's own and keeps its lower-case
    // spelling, while the second differs in content and is overwritten.
    const Case cases[] = {{"pt=100;pa=4660;ps=77", "pt=100;pa=4660;ps=77"}, {"PT=1;PA=2", "PT=100;PA=4660;PS=77"}};
    for (const Case& c : cases) {
        MemoryCore core;
        core.configuration->wsSensorConfig.alwaysSendResponseHeader.set(true);
        FieldRequest request(core);
        request.responseHeaders.emplace_back("X-quorVanel", c.existing);
        serve(request);
        EXPECT_EQ(c.result, FieldRequest::header(request.responseHeaders, "X-quorVanel")) << c.existing;
    }
}

TEST_F(RequestTest, ASubRequestTakesTheRequestIdOfItsMainRequest) {
    FieldRequest main(core_, "/main", "a=1");
    main->startRequest(-1);
    FieldRequest sub(core_, "/include", "");
    // Must be set before the start, when the request id is fixed. The main request is declared
    // first and so outlives the sub-request.
    sub.main = &main;
    sub->startRequest(-1);
    FieldRequest other(core_, "/include", "");
    other->startRequest(-1);
    EXPECT_NE(0, main->getRequestId());
    EXPECT_EQ(main->getRequestId(), sub->getRequestId());
    // The same path without a main request gets an id of its own, so it is the link, not the path,
    // that makes the ids equal.
    EXPECT_NE(main->getRequestId(), other->getRequestId());
    // The id is worked out from the URL alone here, so creating it again gives the same number.
    EXPECT_EQ(other->getRequestId(), other->createRequestId());
    // 31 * hash("/a") + hash("b") + 961 with the text hash h = 31 * h + byte.
    FieldRequest plain(core_, "/a", "b");
    plain->startRequest(-1);
    // With "/" = 47, "a" = 97 and "b" = 98, hash("/a") is 31 * 47 + 97 = 1554 and hash("b") is 98,
    // so the id is 31 * 1554 + 98 + 961 = 49233.
    EXPECT_EQ(49233, plain->getRequestId());
}

TEST_F(RequestTest, WebSocketsNeedBothUpgradeHeaders) {
    struct Case {
        const char* connection;
        const char* upgrade;
        bool webSocket;
    };
    // Connection may be a list, of which one element has to be upgrade, and Upgrade has to name
    // websocket, both in upper or lower case. A null leaves the header out altogether.
    const Case cases[] = {
        {"keep-alive, Upgrade", "WebSocket", true},
        {"upgrade", "websocket", true},
        {"keep-alive", "websocket", false},
        {"Upgrade", "h2c", false},
        {nullptr, "websocket", false},
        {"Upgrade", nullptr, false},
    };
    for (const Case& c : cases) {
        FieldRequest request(core_);
        if (c.connection != nullptr) request.requestHeaders.emplace_back("Connection", c.connection);
        if (c.upgrade != nullptr) request.requestHeaders.emplace_back("Upgrade", c.upgrade);
        request->startRequest(-1);
        EXPECT_EQ(c.webSocket, request->isWebSocketRequest())
            << (c.connection ? c.connection : "-") << " / " << (c.upgrade ? c.upgrade : "-");
    }
}

// The debug lines of a request never show a secret parameter's value or a cookie.
TEST_F(RequestTest, DebugLinesMaskSecretsAndCookies) {
    // Declared before the request, so it is destroyed after it and is still there for anything the
    // request logs until its end.
    testsupport::LogCapture capture;
    core_.log = capture.get();
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS | 0x10000, true);
    core_.configuration->wsSensorConfig.captureAllRequestParameters.set(true);
    FieldRequest request(core_, "/login", "user=bob&password=hunter2");
    request.requestHeaders.emplace_back("Cookie", "session=s3cr3t");
    // Gives the log a cookie value set through the agent, besides the one that arrives in the
    // header.
    request->setRequestCookie("other", "t0ken");
    serve(request);
    // The parameter's name stays readable and only the value is masked; user=bob, which is no
    // secret, is shown in full.
    EXPECT_TRUE(capture.contains("RequestParameter: password=*** captured")) << capture.text();
    EXPECT_TRUE(capture.contains("Complete parameter string: user=bob&password=***")) << capture.text();
    EXPECT_TRUE(capture.contains("RequestParameter: user=bob captured")) << capture.text();
    EXPECT_TRUE(capture.contains("setRequestCookie. new cookie value: ***")) << capture.text();
    // One secret each from the query, the incoming cookie and the cookie set above; none may
    // appear anywhere in the log.
    for (const char* secret : {"hunter2", "s3cr3t", "t0ken"}) EXPECT_FALSE(capture.contains(secret)) << secret;
}

TEST_F(RequestTest, ProxiedCallsGetTheirOwnTagAndRecords) {
    struct ProxyRequest : FieldRequest {
        using FieldRequest::FieldRequest;
        // A path with a query, so that the exit record can be checked for the two in separate
        // fields.
        util::String getProxyUrl() override { return "http://backend:8080/api?x=1"; }
    };
    ProxyRequest request(core_);
    request->startRequest(-1);
    request->captureRequestParameters();
    // The call to the backend is a step of its own: it takes the next tag number, 101, and puts
    // its tag in place of the request's, while the origin stays 4660;100.
    request->reportProxyEnter();
    EXPECT_EQ("FW1;77;4660;101;2;4660;100;3", forwarded(request));
    request->reportProxyExit();
    // Runs the whole request on the same object after the proxied call has ended; there must still
    // be just one record for entering the call and one for leaving it.
    serve(request);
    const std::vector<std::string> enters = recordsOf(core_, "sendProxyEnter");
    const std::vector<std::string> exits = recordsOf(core_, "sendProxyExit");
    ASSERT_EQ(1u, enters.size());
    ASSERT_EQ(1u, exits.size());
    // 501 and 101 are the numbers of the proxied call, the ones after the request's own 500 and
    // 100; the 100 further on leads back to the request.
    EXPECT_TRUE(contains(enters[0], " 501 101 4660 100 2 4660 100")) << enters[0];
    EXPECT_TRUE(contains(exits[0], " 501 101 ")) << exits[0];
    // The URI without its query, the query once in its own field.
    EXPECT_TRUE(contains(exits[0], "[http://backend:8080/api] [x=1] [GET] 200")) << exits[0];
}

// An injector that grows the fragment to 90 bytes.
class GrowingInjector : public technology::ws::filter::DataStreamFilter {
public:
    explicit GrowingInjector(int32_t status) : status_(status) {}
    int32_t process(technology::ws::filter::DataFragment* fragment) override {
        // Only the injected status touches the fragment. With another status it passes unchanged,
        // as from an injector still waiting for more data.
        if (status_ == INJECTED) fragment->replace(util::ByteString(std::string(90, 'i').c_str(), 90));
        return status_;
    }
    util::String describe() override { return "Grow"; }

private:
    int32_t status_;
};

TEST_F(RequestTest, AnInjectedFirstFragmentCorrectsContentLength) {
    struct Case {
        const char* name;
        const char* userAgent;
        int32_t status;
        const char* contentLength;
        bool injected;
    };
    // The page has 100 bytes and its first fragment 40, which injection turns into 90, so the
    // corrected length is 100 - 40 + 90 = 150. While the injector is undecided the final length is
    // unknown, and the header is removed. For a user agent that is no probe the length stays at
    // 100.
    const Case cases[] = {
        {"injected", "qvHealthCheck", technology::ws::filter::DataStreamFilter::INJECTED, "150", true},
        {"undecided", "qvHealthCheck", technology::ws::filter::DataStreamFilter::NEED_MORE_DATA, "<none>", false},
        {"not a probe", "curl/8", technology::ws::filter::DataStreamFilter::INJECTED, "100", false},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        FieldRequest request(core);
        request.requestHeaders.emplace_back("User-Agent", c.userAgent);
        request.responseHeaders.emplace_back("Content-Length", "100");
        request->startRequest(-1);
        // Put into the chain directly, without setupResponseFilters, so this injector is the only
        // stage and its status alone decides the outcome.
        request->getFilterChain().append(std::make_unique<GrowingInjector>(c.status));
        testsupport::MemoryFragment fragment(std::string(40, 'p'), true);
        request->processResponseFragment(fragment);
        EXPECT_EQ(c.contentLength, FieldRequest::header(request.responseHeaders, "Content-Length")) << c.name;
        EXPECT_EQ(c.injected, request->isInjected()) << c.name;
        // Checked only where injection took place: once it is done, the request must no longer
        // count as injecting.
        EXPECT_FALSE(c.injected && request->isInjecting()) << c.name;
    }
}

TEST_F(RequestTest, SmallHelpers) {
    // Quotes and the backslash get a backslash in front, and control bytes, 0x7f and bytes above
    // it become \x with two hex digits. The whole text is put in double quotes.
    const uint8_t bytes[] = {'a', '"', '\'', '\\', 0x01, 0x7f, 0xe4, 'z'};
    EXPECT_STREQ("\"a\\\"\\'\\\\\\x01\\x7f\\xe4z\"",
                 technology::ws::Request::escapeForLog(bytes, sizeof(bytes)).c_str());
    // 2 to the power of 40 has only zeros in its low 32 bits, so a plain cast would give 0 instead
    // of the limit.
    EXPECT_EQ(INT32_MAX, technology::ws::Request::clampToInt(INT64_C(1) << 40));
    EXPECT_EQ(INT32_MIN, technology::ws::Request::clampToInt(-(INT64_C(1) << 40)));
    EXPECT_STREQ("Not Modified", technology::ws::Request::statusText(304).c_str());
    // A status without a text of its own here gives an empty string, not null.
    EXPECT_STREQ("", technology::ws::Request::statusText(404).c_str());
}

}  // namespace
