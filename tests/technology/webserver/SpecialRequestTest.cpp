// The requests the sub-agent answers itself: which paths and queries are special and who answers
// them, the JavaScript agent file's variants and caching headers, the beacons' records and status
// texts, the mobile answers and records, the bandwidth images and the debug page.
#include "technology/webserver/SpecialRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "agent/InjectionPattern.h"
#include "agent/JsAgentFeature.h"
#include "support/base/LogCapture.h"
#include "technology/webserver/AgentSpecialRequest.h"
#include "technology/webserver/BeaconSpecialRequests.h"
#include "technology/webserver/DiagnosticSpecialRequests.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoDebuggingState.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"

namespace {

using technology::ws::AgentSpecialRequest;
using technology::ws::WebserverDebugFlags;
using technology::ws::config::ApplicationConfiguration;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

constexpr const char* AGENT_KEY = "qvagent632_abc_1234";
// A single bit of the debug flags. MobileStatusInfoAndCrashRequests sets it to get the short
// mobile status answer, which ends after the sixth value.
constexpr uint64_t DEBUG_KIVO_MOBILE_STATUS_60 = 0x40000;

// A request whose body is a plain field.
class BodyRequest : public FieldRequest {
public:
    using FieldRequest::FieldRequest;
    // Each call hands out the body from its start and keeps no read position, so this models a
    // body that fits into one read. With the body "xyz" and a capacity of 2 it copies "xy" and
    // returns 2; an empty body returns 0.
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) override {
        const size_t n = std::min(body.size(), static_cast<size_t>(capacity));
        std::memcpy(buffer, body.data(), n);
        return static_cast<int64_t>(n);
    }
    // Must be filled before the request is started and answered, as run() does.
    std::string body;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The keys of a record's fields in their order.
std::vector<int> keysOf(const std::string& record) {
    std::vector<int> keys;
    // A field is a type word at the start of a line, followed by its numeric key. Tying the match
    // to the line start keeps words inside a bracketed value from counting as fields, and the
    // record's opening name is skipped because it is no type word. The line "int 41 250" yields
    // 41.
    const std::regex field("(?:^|\n)(?:int|long|string|blob) ([0-9]+)");
    for (auto it = std::sregex_iterator(record.begin(), record.end(), field); it != std::sregex_iterator(); ++it) {
        keys.push_back(std::stoi((*it)[1].str()));
    }
    return keys;
}

// End-user monitoring on; the application "shop" for paths under /shop and pages whose referer
// is there, with its agent texts published; the default application with a fallback text.
class SpecialRequestTest : public ::testing::Test {
protected:
    // The texts and numbers are chosen so that an answer shows where it came from: each published
    // agent text is different, and shop's mobile settings differ from one another where it
    // matters. Changing a value here changes the literal answers expected in many tests below.
    void SetUp() override {
        // The debug flags are static and outlive the fixture, so they are cleared before each test
        // and again in TearDown. Without that, a test that switches on request logging would
        // affect the tests after it.
        WebserverDebugFlags::reset();
        technology::ws::config::KivoSensorConfig& kivo = core_.configuration->kivoSensorConfig;
        kivo.kivoSensorActive.set(true);
        // The fixture keeps this pointer so that tests can change the application between two
        // requests, for example by switching captureUserSide or bandwidthDetection off. That works
        // only while the configuration uses this very object and not a copy of it.
        shop_ = new ApplicationConfiguration();
        shop_->name.set("shop");
        // The key under which a visit's state cookie stores the state of this application;
        // DiscardedBeaconsSayWhy blocks a visit by this key and not by the name "shop".
        shop_->nameKey.set("shopkey");
        shop_->captureUserSide.set(true);
        shop_->browserMatchersExclude.set(true);
        shop_->agentUri.set("/js/qvagent632_abc_1234.js");
        shop_->debugAgentUri.set("/js/qvagentdbg632_abc_1234.js");
        // Holds the signs that matter for encoding: '|' and '=' also separate the parts of a
        // beacon answer, and '%' introduces an encoded byte. The beacon test expects them encoded,
        // while the debug page shows the text as it stands here.
        shop_->agentOptions.set("monitor=/qvmonitor|share=50%");
        shop_->agentKey.set(AGENT_KEY);
        shop_->agentVersion.set("6.3.2");
        shop_->buildNumber.set("1234");
        shop_->bandwidthDetection.set(true);
        // Comes back as si=120 in the mobile beacon answer and as the third value of the mobile
        // status answer.
        shop_->mobileSendInterval.set(120);
        shop_->captureMobileLifecycles.set(1);
        shop_->captureMobileCrashes.set(1);
        // The only 0 among the three capture settings, so er=0 in the beacon answer, and the 0 in
        // sixth place of the status answer, can be told from the other two.
        shop_->captureMobileErrors.set(0);
        shop_->setInjectionPercentage(100000);
        technology::ws::config::StringPatternEx pattern;
        pattern.pattern = agent::InjectionPattern("/shop", agent::InjectionPattern::MATCH_CONTAINS, false);
        util::ArrayList<technology::ws::config::StringPatternEx> patterns;
        patterns.add(pattern);
        shop_->patterns.set(patterns);
        kivo.addApplication(shop_);
        // The agent served when a requested key has no feature: /js/qvagent999_zzz_1.js is
        // answered with FMIN.
        kivo.getDefaultApplication()->fallbackKey.set("qvagent632_fallback");
        kivo.getDefaultApplication()->browserMatchersExclude.set(true);
        // The three texts stand for the minified, the debug and the compressed form. They are
        // plain markers, so the body alone tells which form was sent; "GZ" is not real gzip data.
        kivo.jsAgentFeatures.put(agent::JsAgentFeature(AGENT_KEY, "MIN", "DBG", "GZ"));
        kivo.jsAgentFeatures.put(agent::JsAgentFeature("qvagent632_fallback", "FMIN", "FDBG", "FGZ"));
        // The key asked for when the bootstrap file is requested without an application name. The
        // space is part of the key.
        kivo.jsAgentFeatures.put(agent::JsAgentFeature("bootstrap_Default Application", "BMIN", "BDBG", "BGZ"));
    }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // A request started and, when special, answered.
    std::unique_ptr<BodyRequest> run(const std::string& path, const std::string& query = std::string(),
                                     const std::string& method = "GET", const FieldRequest::Headers& headers = {},
                                     const std::string& body = std::string()) {
        // Method, headers and body have to be in place before startRequest, since that call
        // already decides whether the request is special and which class answers it. Through
        // request-> a test sees the fixture's own fields, such as status and written; through
        // (*request)-> it reaches the agent's request object behind them. The request is returned
        // so that both can be examined after the answer.
        auto request = std::make_unique<BodyRequest>(core_, path, query);
        request->method = method;
        request->requestHeaders = headers;
        request->body = body;
        (*request)->startRequest(-1);
        (*request)->answerSpecialRequest();
        return request;
    }

    // An empty name means that no special request was created, which is how the tables below mark
    // an ordinary page.
    static std::string nameOf(BodyRequest& request) {
        technology::ws::SpecialRequest* special = request->getKivoSensor().getSpecialRequest();
        return special == nullptr ? std::string() : std::string(special->getName());
    }

    // Picks the records that start with the given word; rfind with position 0 tests the beginning
    // only. "beginEndUserAction" does not pick up "beginMobileEndUserAction". The records of all
    // requests of a test pile up in core_, so the counts in the tests are running totals and not
    // the yield of the last request.
    std::vector<std::string> recordsOf(const char* begin) const {
        std::vector<std::string> found;
        for (const std::string& record : core_.records()) {
            if (record.rfind(begin, 0) == 0) found.push_back(record);
        }
        return found;
    }

    // googletest builds a new fixture for each test, so records and changed settings do not carry
    // over from one test to the next.
    MemoryCore core_;
    ApplicationConfiguration* shop_ = nullptr;
};

// The decision is made in steps: the path must end in a monitor name or an agent file name, then
// the query chooses the kind of monitor request, and for some kinds the method matters as well.
TEST_F(SpecialRequestTest, PathsAndQueriesDecideTheSpecialRequest) {
    struct Case {
        const char* name;
        const char* path;
        const char* query;
        const char* method;
        const char* expected;  // empty: not special
    };
    // The monitor name counts only as a whole path segment, so xquorVanelMonitor is ordinary. A js
    // beacon sent by GET and an unknown beacon type still belong to the agent and get the Noop
    // answer; they are not passed on as pages. Mobile beacons are accepted by both GET and POST.
    // An agent file needs something after "qvagent" and the ending ".js".
    const Case cases[] = {
        {"monitor path", "/app/quorVanelMonitor", "", "GET", "AgentReport"},
        {"name inside a word", "/app/xquorVanelMonitor", "", "GET", ""},
        {"bare name", "quorVanelMonitor", "", "GET", "AgentReport"},
        {"js beacon by GET", "/quorVanelMonitor", "type=js", "GET", "Noop"},
        {"js beacon by POST", "/quorVanelMonitor", "type=js", "POST", "BeaconNG"},
        {"unknown beacon type", "/quorVanelMonitor", "type=xml", "POST", "Noop"},
        {"mobile beacon by GET", "/quorVanelMonitor", "type=m&app=shop", "GET", "MobileBeaconNG"},
        {"mobile beacon by POST", "/quorVanelMonitor", "type=m&app=shop", "POST", "MobileBeaconNG"},
        {"mobile time", "/quorVanelMonitor", "type=mts", "GET", "MobileBeaconNG"},
        {"mobile info by POST", "/quorVanelMonitor", "type=MobileInfo&appName=shop", "POST", "MobileRUM"},
        {"info", "/quorVanelMonitor", "info={o:c|b:shop}", "GET", "MobileRUM"},
        {"status", "/quorVanelMonitor", "status", "GET", "MobileRUM"},
        {"crash", "/quorVanelMonitor", "crash", "POST", "MobileRUM"},
        {"debug page", "/quorVanelMonitor", "debuginfo", "GET", "DebugInfoPage"},
        {"bandwidth", "/quorVanelMonitor", "bwstate=1", "GET", "Bandwidth"},
        {"versioned agent", "/js/qvagent632_abc_1234.js", "", "GET", "Agent"},
        {"agent without version", "/js/qvagent.js", "", "GET", ""},
        {"agent name, not a script", "/js/qvagent632_abc_1234.css", "", "GET", ""},
        {"ordinary page", "/shop/index.html", "", "GET", ""},
    };
    for (const Case& c : cases) {
        auto request = run(c.path, c.query, c.method);
        EXPECT_EQ(c.expected, nameOf(*request)) << c.name;
        // Both ways of asking must agree: isSpecialRequest() is true exactly when a special
        // request object exists.
        EXPECT_EQ(*c.expected != '\0', (*request)->isSpecialRequest()) << c.name;
    }

    // The configured monitor name, and the built-in one beside it.
    core_.configuration->kivoSensorConfig.monitorName.set("qvmonitor");
    EXPECT_EQ("AgentReport", nameOf(*run("/qvmonitor")));
    EXPECT_EQ("AgentReport", nameOf(*run("/a/quorVanelMonitor")));
    // The configured name follows the same rule as the built-in one: it has to be a whole segment,
    // not the end of a longer word.
    EXPECT_EQ("", nameOf(*run("/a/myqvmonitor")));

    // Without end-user monitoring nothing is special.
    core_.configuration->kivoSensorConfig.kivoSensorActive.set(false);
    EXPECT_EQ("", nameOf(*run("/app/quorVanelMonitor")));
    EXPECT_EQ("", nameOf(*run("/js/qvagent632_abc_1234.js")));
}

TEST_F(SpecialRequestTest, AgentFilesGetTheirVariantAndKey) {
    struct Case {
        const char* path;
        const char* query;
        int variant;
        const char* key;
    };
    // The debug file shares the key of the normal one: "dbg" is taken out of
    // qvagentdbg632_abc_1234, so both are found in one feature and only the variant differs. A
    // bootstrap key is "bootstrap_" plus the decoded app parameter, so My%20App gives
    // "bootstrap_My App". A missing and an empty parameter both give the default application.
    const Case cases[] = {
        {"/js/qvagent632_abc_1234.js", "", AgentSpecialRequest::AGENT, "qvagent632_abc_1234"},
        {"/js/qvagentdbg632_abc_1234.js", "", AgentSpecialRequest::DEBUG_AGENT, "qvagent632_abc_1234"},
        {"/js/qvagent_bootstrap.js", "app=My%20App", AgentSpecialRequest::BOOTSTRAP_AGENT, "bootstrap_My App"},
        {"/js/qvagent_bootstrap.js", "", AgentSpecialRequest::BOOTSTRAP_AGENT, "bootstrap_Default Application"},
        {"/js/qvagentdbg_bootstrap.js", "app=", AgentSpecialRequest::DEBUG_BOOTSTRAP_AGENT,
         "bootstrap_Default Application"},
    };
    for (const Case& c : cases) {
        auto request = run(c.path, c.query);
        // The cast yields null when another class, or none, took the request; the assertion then
        // ends the test before the pointer is used.
        auto* agent = dynamic_cast<AgentSpecialRequest*>((*request)->getKivoSensor().getSpecialRequest());
        ASSERT_NE(nullptr, agent) << c.path;
        EXPECT_EQ(c.variant, agent->getVariant()) << c.path;
        EXPECT_STREQ(c.key, agent->getKey().c_str()) << c.path;
    }
}

// The application of a special request: its own parameter, else the page it came from.
TEST_F(SpecialRequestTest, TheApplicationComesFromTheParameterOrTheReferer) {
    // The monitor path itself does not contain /shop, so only the referer can lead to the
    // application here.
    auto fromReferer = run("/quorVanelMonitor", "", "GET", {{"Referer", "http://www.example.com/shop/a.html#top"}});
    EXPECT_STREQ("shop", (*fromReferer)->getKivoSensor().getApplication()->getName().c_str());
    // There is no referer and no /shop in the path, which leaves the app parameter as the only
    // source.
    auto fromParameter = run("/js/qvagent632_abc_1234.js", "app=shop");
    EXPECT_STREQ("shop", (*fromParameter)->getKivoSensor().getApplication()->getName().c_str());
    EXPECT_EQ(7, (*fromParameter)->getKivoSensor().getApplication()->getChoiceReason());
    // With neither parameter nor referer the default application is taken. It is recognised by its
    // flag, not by its name.
    auto plain = run("/quorVanelMonitor");
    EXPECT_TRUE((*plain)->getKivoSensor().getApplication()->getConfiguration().isDefault.get());
}

TEST_F(SpecialRequestTest, TheAgentFileCarriesItsVariantAndCachingHeaders) {
    core_.configuration->kivoSensorConfig.sendAgentCompressed.set(true);
    struct Case {
        const char* name;
        const char* path;
        FieldRequest::Headers headers;
        int status;
        const char* cacheControl;
        const char* lastModified;
        const char* encoding;
        const char* body;
    };
    const char* fixed = AgentSpecialRequest::LAST_MODIFIED;
    // The lifetimes are 365 days (31536000 seconds) for a versioned file, 7 days (604800) for the
    // bootstrap file and one hour (3600) for the fallback. For a known key any If-Modified-Since
    // gives a 304; "whatever" is no date, so its mere presence decides. The fallback carries no
    // Last-Modified and is sent in full even then, because it only stands in for the file that was
    // asked for. "deflate, GZIP" shows that the encoding is found inside a list and without regard
    // to case.
    const Case cases[] = {
        {"versioned", "/js/qvagent632_abc_1234.js", {}, 200, "public, max-age=31536000", fixed, "<none>", "MIN"},
        {"versioned, revalidated",
         "/js/qvagent632_abc_1234.js",
         {{"If-Modified-Since", "whatever"}},
         304,
         "public, max-age=31536000",
         "<none>",
         "<none>",
         ""},
        {"bootstrap", "/js/qvagent_bootstrap.js", {}, 200, "public, max-age=604800", fixed, "<none>", "BMIN"},
        {"bootstrap, revalidated",
         "/js/qvagent_bootstrap.js",
         {{"If-Modified-Since", "x"}},
         304,
         "public, max-age=31536000",
         "<none>",
         "<none>",
         ""},
        {"unknown key: the fallback",
         "/js/qvagent999_zzz_1.js",
         {},
         200,
         "public, max-age=3600",
         "<none>",
         "<none>",
         "FMIN"},
        {"unknown key, revalidated: the fallback again",
         "/js/qvagent999_zzz_1.js",
         {{"If-Modified-Since", "x"}},
         200,
         "public, max-age=3600",
         "<none>",
         "<none>",
         "FMIN"},
        {"gzip accepted",
         "/js/qvagent632_abc_1234.js",
         {{"Accept-Encoding", "deflate, GZIP"}},
         200,
         "public, max-age=31536000",
         fixed,
         "gzip",
         "GZ"},
        {"debug agent never compressed",
         "/js/qvagentdbg632_abc_1234.js",
         {{"Accept-Encoding", "gzip"}},
         200,
         "public, max-age=31536000",
         fixed,
         "<none>",
         "DBG"},
        {"debug agent by cookie",
         "/js/qvagent632_abc_1234.js",
         {{"Cookie", "qvUseDebugAgent=true"}},
         200,
         "public, max-age=31536000",
         fixed,
         "<none>",
         "DBG"},
    };
    for (const Case& c : cases) {
        auto request = run(c.path, "", "GET", c.headers);
        const FieldRequest::Headers& out = request->responseHeaders;
        EXPECT_EQ(c.status, request->status) << c.name;
        EXPECT_EQ(c.cacheControl, FieldRequest::header(out, "Cache-Control")) << c.name;
        EXPECT_EQ(c.lastModified, FieldRequest::header(out, "Last-Modified")) << c.name;
        EXPECT_EQ(c.encoding, FieldRequest::header(out, "Content-Encoding")) << c.name;
        EXPECT_EQ("*", FieldRequest::header(out, "Access-Control-Allow-Origin")) << c.name;
        EXPECT_EQ("<none>", FieldRequest::header(out, "Vary")) << c.name;
        const std::string expires = FieldRequest::header(out, "Expires");
        // The value moves with the clock, so only the shape of an HTTP date is checked, for
        // example "Mon, 05 Jan 2015 10:00:00 GMT" with its two-digit day.
        EXPECT_TRUE(std::regex_match(expires, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
            << c.name << ": " << expires;
        EXPECT_EQ(c.body, request->written) << c.name;
        // A 304 has no body, so type and length are asked for only with a full answer. For the
        // body "BMIN" the length must be 4.
        if (c.status == 200) {
            EXPECT_EQ("text/javascript; charset=utf-8", FieldRequest::header(out, "Content-Type")) << c.name;
            EXPECT_EQ(std::to_string(std::strlen(c.body)), FieldRequest::header(out, "Content-Length")) << c.name;
        }
    }

    // A health-check probe is told that the answer varies with the encoding.
    auto probe = run("/js/qvagent632_abc_1234.js", "", "GET", {{"User-Agent", "qvHealthCheck"}});
    EXPECT_EQ("Accept-Encoding", FieldRequest::header(probe->responseHeaders, "Vary"));

    // The empty agent of a debugging session.
    technology::ws::KivoDebuggingState debugging;
    debugging.parse("isDebugSendEmptyJavaScriptAgent=true");
    core_.configuration->kivoSensorConfig.debuggingState.set(debugging);
    // The same path brought "MIN" in the table above, so the debugging state outranks the
    // published file. With no-cache a client has to ask again, and gets the real agent once the
    // debugging state is gone.
    auto empty = run("/js/qvagent632_abc_1234.js");
    EXPECT_EQ(204, empty->status);
    EXPECT_EQ("no-cache", FieldRequest::header(empty->responseHeaders, "Cache-Control"));
    EXPECT_EQ("0", FieldRequest::header(empty->responseHeaders, "Content-Length"));

    // Nothing published yet.
    core_.configuration->kivoSensorConfig.jsAgentFeatures.clear();
    // Clearing the map takes away the fallback feature too, so its key leads nowhere. The
    // debugging state set above is still active, so the 500 also shows that a file that cannot be
    // found outranks the empty agent.
    auto none = run("/js/qvagent632_abc_1234.js");
    EXPECT_EQ(500, none->status);
    EXPECT_TRUE(none->written.empty());
}

// Any client can ask for agent files that do not exist: each gets the refusal, and the log gets
// one line for all of them.
TEST_F(SpecialRequestTest, UnknownAgentFilesAreRefusedWithOneLogLine) {
    testsupport::LogCapture log;
    core_.log = log.get();
    core_.configuration->kivoSensorConfig.getDefaultApplication()->fallbackKey.set("");
    // Fifty different names matter here: a limit kept for each file name would still write fifty
    // lines. The one line that is written names the first missing key, qvagent_nosuch_1, and the
    // later ones leave no trace in the log.
    for (int i = 1; i <= 50; ++i) {
        const std::string path = "/qvagent_nosuch_" + std::to_string(i) + ".js";
        auto request = run(path);
        // Makes sure that the agent class took the path, so that the 500 below is its own refusal.
        // An underscore after "qvagent" is enough; no version digits are needed.
        ASSERT_EQ("Agent", nameOf(*request)) << path;
        EXPECT_EQ(500, request->status) << path;
        EXPECT_TRUE(request->written.empty()) << path;
    }
    EXPECT_EQ(1, log.countLines("could not be found and fallback is not available")) << log.text();
    EXPECT_TRUE(
        log.contains("KivoSensorConfig::getJSAgentMinified: JS agent with key qvagent_nosuch_1 could not be "
                     "found and fallback is not available."))
        << log.text();
    // A known agent still comes.
    auto known = run("/js/qvagent632_abc_1234.js");
    EXPECT_EQ(200, known->status);
    EXPECT_EQ("MIN", known->written);
}

// A status the server refuses ends the answer: nothing is written and the request says it failed.
TEST_F(SpecialRequestTest, ARefusedStatusEndsTheAnswer) {
    testsupport::LogCapture log;
    core_.log = log.get();
    // The expected lines explain a single request, so request debugging is switched on for them;
    // TearDown clears the flag again.
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    const struct {
        const char* name;
        const char* path;
        const char* query;
        const char* method;
        const char* line;
    } cases[] = {
        {"agent file", "/js/qvagent632_abc_1234.js", "", "GET", "setting response status failed"},
        {"bandwidth image", "/shop/quorVanelMonitor", "bwstate=1", "GET", "setting response status failed"},
        {"beacon", "/quorVanelMonitor", "type=js&app=shop", "POST",
         "BeaconNGSpecialRequest: preparing response failed"},
        {"beacon by GET", "/quorVanelMonitor", "type=js", "GET", "setting response status failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is built by hand and not with run(), because the refusal must be armed
        // before the answer begins and because the result of processRequest is part of what is
        // tested.
        auto request = std::make_unique<BodyRequest>(core_, c.path, c.query);
        request->method = c.method;
        request->refuseStatus = true;
        (*request)->startRequest(-1);
        ASSERT_NE((*request)->getKivoSensor().getSpecialRequest(), nullptr);
        EXPECT_FALSE((*request)->getKivoSensor().getSpecialRequest()->processRequest(false));
        EXPECT_TRUE(request->written.empty());
        // The status is set before the length header. If the order were reversed, a refused answer
        // would still carry a Content-Length.
        EXPECT_EQ(FieldRequest::header(request->responseHeaders, "Content-Length"), "<none>");
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

TEST_F(SpecialRequestTest, ABeaconBecomesAnEndUserActionRecord) {
    // The referer, the browser and the origin are all different texts, so each can be traced to
    // its own place in the answer or the record.
    const FieldRequest::Headers headers = {{"Referer", "http://www.example.com/shop/cart.html"},
                                           {"User-Agent", "Browser/1.0"},
                                           {"Origin", "http://www.example.com"}};
    auto request = run("/quorVanelMonitor", "type=js&app=shop&flavor=cors", "POST", headers, "a=1|b=2");
    EXPECT_EQ(200, request->status);
    EXPECT_EQ("http://www.example.com", FieldRequest::header(request->responseHeaders, "Access-Control-Allow-Origin"));
    EXPECT_EQ("no-cache", FieldRequest::header(request->responseHeaders, "Cache-Control"));
    // The match holds iterators into request->written and not copies, so it is usable only while
    // the request lives and its text stays unchanged. Group 1 is the session and group 2 the
    // encoded configuration.
    const std::smatch answer = [&] {
        std::smatch match;
        std::regex_match(request->written, match,
                         std::regex("OK\\(Webserver\\)\\|session=([^|]+)\\|name=qvagent\\|config=([^|]+)\\|"
                                    "featureHash=abc\\|version=6\\.3\\.2\\|buildNumber=1234\\|"
                                    "lastModification=[0-9]{13}"));
        return match;
    }();
    // After a failed match the groups below would be empty and the later comparisons would
    // mislead, so the test stops here and prints the answer.
    ASSERT_FALSE(answer.empty()) << request->written;
    // The configuration is made of the agent's address, an empty domain and the application's
    // options. It is percent-encoded as a whole, so that its own '|' (%7C) and '=' (%3D) do not
    // split the surrounding answer. The single '%' of "share=50%" comes back as %25%25, two
    // encoded percent signs.
    EXPECT_EQ("agentUri%3D%2Fjs%2Fqvagent632_abc_1234.js%7Cdomain%3D%7Cmonitor%3D%2Fqvmonitor%7Cshare%3D50%25%25",
              answer[2].str());

    const std::vector<std::string> records = recordsOf("beginEndUserAction");
    ASSERT_EQ(1u, records.size());
    const std::string& record = records[0];
    // The order of the fields is checked as well as their presence. Key 41, the latency, is
    // missing because the request has no qvLatC. The body, key 53, comes last here, while the
    // record of a monitor signal has it in third place.
    EXPECT_EQ((std::vector<int>{38, 37, 34, 36, 35, 39, 40, 53}), keysOf(record)) << record;
    EXPECT_TRUE(contains(record, "string 37 [type=js&app=shop&flavor=cors]")) << record;
    EXPECT_TRUE(contains(record, "string 36 [http://www.example.com/shop/cart.html]")) << record;
    EXPECT_TRUE(contains(record, "string 35 [Browser/1.0]")) << record;
    EXPECT_TRUE(contains(record, "string 40 [shop]")) << record;
    // A blob is written as its length and its bytes in hex: "a=1|b=2" is 7 bytes, 61 3d 31 7c 62
    // 3d 32.
    EXPECT_TRUE(contains(record, "blob 53 7:613d317c623d32")) << record;
    // The request brought no cookie, so the session id is a new one and only its form can be
    // checked: 32 upper-case hex digits.
    const std::smatch session = [&] {
        std::smatch match;
        std::regex_search(record, match, std::regex("string 34 \\[([0-9A-F]{32})\\]"));
        return match;
    }();
    ASSERT_FALSE(session.empty()) << record;
    // The session in the answer must begin with the id in the record. That ties what the browser
    // is told to what was reported; more text may follow the id.
    EXPECT_EQ(0u, answer[1].str().find(session[1].str())) << answer[1].str();
}

TEST_F(SpecialRequestTest, AMonitorSignalBecomesAnEndUserActionRecord) {
    // The path itself chooses the application here. The cookie is needed even for its presence
    // alone: a monitor signal with neither a cookie nor CORS data is discarded.
    auto request = run("/shop/quorVanelMonitor", "a=1", "POST",
                       {{"Cookie", "qvLatC=250p7"}, {"User-Agent", "Browser/1.0"}, {"x-qvHealthCheck", "1"}}, "xyz");
    EXPECT_EQ(0u, request->written.find("OK(Webserver)|name=qvagent|config=agentUri%3D")) << request->written;
    EXPECT_TRUE(contains(request->written, "|featureHash=abc|version=6.3.2|buildNumber=1234|lastModification="));
    // The health-check header makes the answer name the agent's id in decimal: 4660 is 0x1234,
    // which the debug page shows as 00001234.
    EXPECT_EQ("4660", FieldRequest::header(request->responseHeaders, "x-qvAgentId"));
    const std::vector<std::string> records = recordsOf("beginEndUserAction");
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ((std::vector<int>{38, 37, 53, 34, 36, 35, 39, 40, 41}), keysOf(records[0])) << records[0];
    // Only the number before the 'p' of "250p7" goes into the record.
    EXPECT_TRUE(contains(records[0], "int 41 250\n")) << records[0];
    EXPECT_TRUE(contains(records[0], "blob 53 3:78797a")) << records[0];
}

TEST_F(SpecialRequestTest, ACorsMonitorSignalCarriesItsCookieInTheQuery) {
    // Decoded, this is a list of cookie items: the session, the latency 250p1 and the referer,
    // separated by ';'. The part after '$' is not read; its 999 would show up as the latency if
    // the cut were missing.
    const std::string query =
        "qvCookie%3D0123456789ABCDEF0123456789ABCDEF%3BqvLatC%3D250p1%3Breferer%3Dhttp%3A%2F%2Fwww.example.com%2F"
        "shop%2Fp.html$qvLatC=999";
    // No Cookie or Referer header is sent, so session, latency and referer in the record can only
    // come from the query. The origin is a foreign one and is returned as the allowed origin.
    auto request = run("/quorVanelMonitor", query, "GET", {{"Origin", "http://other.example.com"}});
    EXPECT_EQ("http://other.example.com",
              FieldRequest::header(request->responseHeaders, "Access-Control-Allow-Origin"));
    EXPECT_EQ(0u, request->written.find("OK(Webserver)|qvCookie=0123456789ABCDEF0123456789ABCDEF%7C"))
        << request->written;
    const std::vector<std::string> records = recordsOf("beginEndUserAction");
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(contains(records[0], "int 41 250\n")) << records[0];
    EXPECT_TRUE(contains(records[0], "string 36 [http://www.example.com/shop/p.html]")) << records[0];
    EXPECT_TRUE(contains(records[0], "string 34 [0123456789ABCDEF0123456789ABCDEF]")) << records[0];
    // The application follows from the referer inside the query, whose path contains /shop.
    EXPECT_TRUE(contains(records[0], "string 40 [shop]")) << records[0];
}

TEST(BeaconTextsTest, QueriesAndCookieDataAreReadAsTheAgentWritesThem) {
    // Five pieces give four entries: the one with an empty name is dropped, a name without '=' is
    // kept with an empty value, and the second "type" is kept as an entry of its own.
    const technology::ws::QueryParameterList list("type=js&a%20b=c%3Dd&flag&=dropped&type=second");
    EXPECT_EQ(4u, list.getEntries().size());
    // With a repeated name the first value wins, unlike in the cookie data below, where the last
    // one does.
    EXPECT_STREQ("js", list.get("type").c_str());
    EXPECT_STREQ("c=d", list.get("a b").c_str());
    EXPECT_TRUE(list.contains("flag"));
    EXPECT_STREQ("", list.get("flag").c_str());
    EXPECT_FALSE(list.contains(""));
    // Writing the list back keeps the order and the duplicate, encodes names and values again, and
    // gives "flag" an '=' it did not have.
    EXPECT_STREQ("type=js&a%20b=c%3Dd&flag=&type=second", list.toQueryString().c_str());

    struct Case {
        const char* name;
        const char* text;
        const char* session;
        const char* latency;
        const char* referer;
        const char* application;
        bool hasSession;
        bool hasApplication;
    };
    // In the first row the text ends at '$', so the latency is 5p1 and not 9. In the third row an
    // '&' without any ';' marks a plain query: the application is taken from it, but its qvCookie
    // is ignored.
    const Case cases[] = {
        {"cookie items, cut at $", "qvCookie%3DS1%3BqvLatC%3D5p1%3Breferer%3Dhttp%3A%2F%2Fa%2F%3Bapp%3Dshop$qvLatC=9",
         "S1", "5p1", "http://a/", "shop", true, true},
        {"later items win", "qvCookie=A;qvCookie=B", "B", "", "", "", true, false},
        {"& and no ;: only the application", "x=1&app=shop&qvCookie=S", "", "", "", "shop", false, false},
        {"a plain text", "abc", "", "", "", "", false, false},
    };
    for (const Case& c : cases) {
        technology::ws::BeaconCookieData data;
        data.fill(c.text, "$");
        EXPECT_STREQ(c.session, data.sessionCookie.c_str()) << c.name;
        EXPECT_STREQ(c.latency, data.latency.c_str()) << c.name;
        EXPECT_STREQ(c.referer, data.referer.c_str()) << c.name;
        EXPECT_STREQ(c.application, data.application.c_str()) << c.name;
        // The flags tell an item that was not there from one that was there with an empty value,
        // which the strings alone cannot show.
        EXPECT_EQ(c.hasSession, data.hasSessionCookie) << c.name;
        EXPECT_EQ(c.hasApplication, data.hasApplication) << c.name;
    }
}

// Every discard is answered, and no record goes out.
TEST_F(SpecialRequestTest, DiscardedBeaconsSayWhy) {
    struct Case {
        const char* name;
        const char* path;
        const char* query;
        const char* method;
        FieldRequest::Headers headers;
        const char* start;
    };
    // Affects only the requests that lead to shop. The first two rows and the OPTIONS request go
    // to the default application and get their answers for other reasons.
    shop_->captureUserSide.set(false);
    // Each of the first three rows supplies what the one before lacked: first there is no cookie,
    // then a cookie but no data, then both, so that only the switched-off capture is left as a
    // reason.
    const Case cases[] = {
        {"monitor signal without cookie", "/quorVanelMonitor", "a=1", "GET", {}, "FL(Webserver,NoCookies)|name="},
        {"monitor signal without data",
         "/quorVanelMonitor",
         "",
         "GET",
         {{"Cookie", "x=1"}},
         "FL(Webserver,noParam)|name="},
        {"monitor signal, end-user capture off",
         "/shop/quorVanelMonitor",
         "a=1",
         "GET",
         {{"Cookie", "x=1"}},
         "FL(Webserver,KivoDisabled)|enabled=false|name="},
        {"beacon, end-user capture off",
         "/quorVanelMonitor",
         "type=js&app=shop",
         "POST",
         {},
         "FL(Webserver,KivoDisabled)"},
        {"options", "/quorVanelMonitor", "", "OPTIONS", {}, ""},
    };
    for (const Case& c : cases) {
        auto request = run(c.path, c.query, c.method, c.headers);
        // A discard is not an HTTP error: the status stays 200 and the reason is in the text.
        EXPECT_EQ(200, request->status) << c.name;
        EXPECT_EQ(0u, request->written.find(c.start)) << c.name << ": " << request->written;
        // A start without '|' is meant to be the complete answer, so it is compared in full; the
        // check above would accept more text after it.
        if (std::string(c.start).find('|') == std::string::npos) {
            EXPECT_EQ(c.start, request->written) << c.name;
        }
    }
    // A visit for which the application is blocked.
    shop_->captureUserSide.set(true);
    // Capture is on again, as otherwise the answer would be KivoDisabled and not Blocked. The
    // cookie is written by StateCookie itself, so the test does not depend on the details of its
    // format.
    technology::ws::StateCookie blocked;
    blocked.setSessionId("0123456789ABCDEF0123456789ABCDEF", nullptr);
    blocked.setAppState("shopkey", technology::ws::StateCookie::BLOCKED);
    const std::string cookie = std::string("qvCookie=") + blocked.serialize().c_str();
    EXPECT_EQ("FL(Webserver,Blocked)",
              run("/quorVanelMonitor", "type=js&app=shop", "POST", {{"Cookie", cookie}}, "x")->written);
    // The beacon above is answered with the bare code, while a monitor signal adds the agent's
    // name and configuration after it.
    EXPECT_EQ(0u, run("/shop/quorVanelMonitor", "a=1", "GET", {{"Cookie", cookie}})
                      ->written.find("FL(Webserver,Blocked)|name=qvagent|"));
    // Covers all requests of this test so far, the blocked ones and those of the table.
    EXPECT_TRUE(recordsOf("beginEndUserAction").empty());
    auto options = run("/quorVanelMonitor", "", "OPTIONS");
    EXPECT_EQ("0", FieldRequest::header(options->responseHeaders, "Content-Length"));
    EXPECT_EQ("text/plain; charset=utf-8", FieldRequest::header(options->responseHeaders, "Content-Type"));
}

// A record that could not be sent is no success.
TEST_F(SpecialRequestTest, ABeaconWhoseRecordIsNotSentSaysSo) {
    // The requests below are complete and would succeed otherwise, so NotSent can only be due to
    // the sink that takes no record.
    core_.pool.sink.refuse = true;
    auto beacon = run("/quorVanelMonitor", "type=js&app=shop", "POST", {}, "a=1");
    EXPECT_EQ("FL(Webserver,NotSent)", beacon->written);
    auto signal = run("/quorVanelMonitor", "a=1", "GET", {{"Cookie", "x=1"}});
    EXPECT_EQ(0u, signal->written.find("FL(Webserver,NotSent)|name=qvagent|")) << signal->written;
}

TEST_F(SpecialRequestTest, MobileBeaconsGetTheirSettingsAndBecomeRecords) {
    // A GET only asks for settings and leaves no record. The srvid parameter returns as the id.
    auto settings = run("/quorVanelMonitor", "type=m&app=shop&srvid=17&va=5.1", "GET");
    EXPECT_EQ("type=m&si=120&cl=1&cr=1&er=0&bn=quorVanelMonitor&id=17&tc=100", settings->written);
    EXPECT_TRUE(recordsOf("beginMobileEndUserAction").empty());
    // A srvid that is no number is returned as 0, and the rest of the answer stays the same.
    EXPECT_EQ("type=m&si=120&cl=1&cr=1&er=0&bn=quorVanelMonitor&id=0&tc=100",
              run("/quorVanelMonitor", "type=m&app=shop&srvid=abc", "GET")->written);
    // Without an application the device gets only cp=0, the same answer as for an application
    // whose capture is off.
    EXPECT_EQ("type=m&cp=0", run("/quorVanelMonitor", "type=m", "GET")->written);
    EXPECT_EQ("type=mts&t1=-1&t2=-1", run("/quorVanelMonitor", "type=mts", "GET")->written);

    run("/quorVanelMonitor", "type=m&app=shop", "POST", {}, "event");
    // The same beacon without a body: its record lacks the keys 48 and 49, which belong to the
    // body.
    run("/quorVanelMonitor", "type=m&app=shop", "POST");
    const std::vector<std::string> records = recordsOf("beginMobileEndUserAction");
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ((std::vector<int>{42, 43, 44, 45, 47, 48, 49}), keysOf(records[0])) << records[0];
    EXPECT_TRUE(contains(records[0], "string 42 [http://www.example.com/quorVanelMonitor]")) << records[0];
    EXPECT_TRUE(contains(records[0], "string 43 [type=m&app=shop]")) << records[0];
    EXPECT_TRUE(contains(records[0], "string 45 [shop]")) << records[0];
    // "event" is 5 bytes, 65 76 65 6e 74.
    EXPECT_TRUE(contains(records[0], "blob 48 5:6576656e74")) << records[0];
    EXPECT_TRUE(contains(records[0], "int 49 1\n")) << records[0];
    EXPECT_EQ((std::vector<int>{42, 43, 44, 45, 47}), keysOf(records[1])) << records[1];

    // End-user capture off: the device is told so, nothing is sent.
    shop_->captureUserSide.set(false);
    EXPECT_EQ("type=m&cp=0", run("/quorVanelMonitor", "type=m&app=shop", "POST", {}, "x")->written);
    // Still the two records from above, since the count runs over the whole test.
    EXPECT_EQ(2u, recordsOf("beginMobileEndUserAction").size());
}

TEST_F(SpecialRequestTest, MobileStatusInfoAndCrashRequests) {
    auto status = run("/quorVanelMonitor", "status", "GET");
    // The default application's mobile settings.
    EXPECT_EQ("quorVanel.c4(1,1,120,1,1,1,\"quorVanelMonitor\",2)", status->written);
    EXPECT_EQ("image/gif", FieldRequest::header(status->responseHeaders, "Content-Type"));
    EXPECT_TRUE(recordsOf("beginMobileEndUserAction").empty());

    // Decoded, this is info={o:c|b: shop |x:1}. The application name is the part after "b:", with
    // the spaces around it removed. The record keeps the query with these spaces.
    auto info = run("/quorVanelMonitor", "info=%7Bo:c%7Cb:%20shop%20%7Cx:1%7D", "GET");
    EXPECT_EQ("quorVanel.c4(1,1,120,1,1,0,\"0\",2)", info->written);
    // The crash limit counters live in the segment; without them no report is attached.
    run("/quorVanelMonitor", "crash={o:c|b:shop}", "POST", {}, "dump");
    // The type is written in lower case here and as MobileInfo in the table of paths, so its case
    // does not matter. The body "k=v" is reported as if it had come in the query, behind an
    // encoded "info=".
    auto mobileInfo = run("/quorVanelMonitor", "type=mobileinfo&appName=shop", "POST", {}, "k=v");
    EXPECT_EQ("quorVanel.c4(1,1,120,1,1,0,\"0\",2)", mobileInfo->written);
    const std::vector<std::string> records = recordsOf("beginMobileEndUserAction");
    // Info, crash and mobile info in the order they were sent; the status request is not among
    // them.
    ASSERT_EQ(3u, records.size());
    EXPECT_TRUE(contains(records[0], "string 43 [info={o:c|b: shop |x:1}]")) << records[0];
    EXPECT_TRUE(contains(records[0], "string 45 [shop]")) << records[0];
    // The crash request did send "dump", yet its record has no key 48 and marks this with a
    // negative number at key 49.
    EXPECT_TRUE(contains(records[1], "int 49 -4\n")) << records[1];
    EXPECT_FALSE(contains(records[1], "blob 48")) << records[1];
    EXPECT_TRUE(contains(records[2], "string 43 [info%3Dk=v]")) << records[2];

    // Without an application name the device is told to stop.
    EXPECT_EQ("quorVanel.c4(1,0,120,1,1,1,\"0\",2)", run("/quorVanelMonitor", "info=abc", "GET")->written);
    // The same status request as at the start of this test now gets the short form, without the
    // monitor name and the last number.
    WebserverDebugFlags::set(DEBUG_KIVO_MOBILE_STATUS_60, true);
    EXPECT_EQ("quorVanel.c4(1,1,120,1,1,1)", run("/quorVanelMonitor", "status", "GET")->written);
}

TEST_F(SpecialRequestTest, BandwidthImagesHaveTheirFixedSizes) {
    struct Case {
        const char* query;
        size_t length;
        const char* type;
        uint32_t width;
    };
    // Each image is 1024 rows high with one byte per pixel of width, plus a fixed frame of 66
    // bytes for BMP or 35 for GIF. For bwstate=2 that is 10 * 1024 + 66 = 10306, and for bwstate=1
    // it is 3 * 1024 + 35 = 3107. The GIF of bwstate=0 is the frame alone. For bwstate=1, ie=9
    // gets the BMP form and ie=10 the GIF.
    const Case cases[] = {
        {"bwstate=0", 35, "image/gif", 1},         {"bwstate=1", 3107, "image/gif", 3},
        {"bwstate=1&ie=9", 3138, "image/bmp", 3},  {"bwstate=1&ie=10", 3107, "image/gif", 3},
        {"bwstate=2", 10306, "image/bmp", 10},     {"bwstate=3", 30786, "image/bmp", 30},
        {"bwstate=4", 102466, "image/bmp", 100},   {"bwstate=5", 307266, "image/bmp", 300},
        {"bwstate=6", 1024066, "image/bmp", 1000},
    };
    // Both formats store numbers with the low byte first, so the bytes 00 04 give 1024. The casts
    // to uint8_t are needed because a char may be signed, and a byte above 0x7F would then spoil
    // the result.
    auto u16 = [](const std::string& bytes, size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
    };
    for (const Case& c : cases) {
        auto request = run("/shop/quorVanelMonitor", c.query);
        const std::string& image = request->written;
        EXPECT_EQ(200, request->status) << c.query;
        EXPECT_EQ(c.length, image.size()) << c.query;
        EXPECT_EQ(std::to_string(c.length), FieldRequest::header(request->responseHeaders, "Content-Length"))
            << c.query;
        EXPECT_EQ(c.type, FieldRequest::header(request->responseHeaders, "Content-Type")) << c.query;
        EXPECT_EQ("no-cache", FieldRequest::header(request->responseHeaders, "Cache-Control")) << c.query;
        // Guards the fixed offsets read below, the highest of which is 23, so that a short answer
        // fails here and is not read past its end.
        ASSERT_GE(image.size(), 30u) << c.query;
        if (std::string(c.type) == "image/gif") {
            EXPECT_EQ("GIF89a", image.substr(0, 6)) << c.query;
            // A GIF has its width at offset 6 and its height at offset 8, both 16 bits wide, and
            // ends with ';'.
            EXPECT_EQ(c.width, u16(image, 6)) << c.query;
            EXPECT_EQ(1024u, u16(image, 8)) << c.query;
            EXPECT_EQ(';', image.back()) << c.query;
        } else {
            EXPECT_EQ("BM", image.substr(0, 2)) << c.query;
            // The file size in a BMP header has 32 bits and is put together from two halves. The
            // largest image needs both: 1024066 is 0xFA042, so the low half is 0xA042 and the high
            // half 0x000F.
            EXPECT_EQ(c.length, u16(image, 2) | (u16(image, 4) << 16)) << c.query;
            // Width and height are 32-bit fields too, but no value here exceeds 1024, so the low
            // halves are enough.
            EXPECT_EQ(c.width, u16(image, 18)) << c.query;
            EXPECT_EQ(1024u, u16(image, 22)) << c.query;
        }
    }
    // A number beyond the last image, a text that is no number and a missing value are all refused
    // in the same way.
    for (const char* query : {"bwstate=7", "bwstate=x", "bwstate"}) {
        auto request = run("/shop/quorVanelMonitor", query);
        EXPECT_EQ(404, request->status) << query;
        EXPECT_EQ("FL(Webserver)", request->written) << query;
    }
    shop_->bandwidthDetection.set(false);
    EXPECT_EQ(404, run("/shop/quorVanelMonitor", "bwstate=1")->status);
}

TEST_F(SpecialRequestTest, TheDebugPageIsEscapedAndMasked) {
    // No debugging state is set yet. The path is still answered by the agent, with a fixed page
    // and status 200, and does not fall through to the server.
    auto disabled = run("/quorVanelMonitor", "debuginfo");
    EXPECT_EQ(200, disabled->status);
    EXPECT_EQ(technology::ws::DebugInfoPageSpecialRequest::DISABLED_PAGE, disabled->written);
    EXPECT_EQ("text/html", FieldRequest::header(disabled->responseHeaders, "Content-Type"));
    EXPECT_EQ("no-cache", FieldRequest::header(disabled->responseHeaders, "Cache-Control"));

    technology::ws::KivoDebuggingState debugging;
    debugging.parse("isDebugPageEnabledOnQuorvanelMonitor=true");
    core_.configuration->kivoSensorConfig.debuggingState.set(debugging);
    // X-Probe carries the signs that have a meaning in HTML. The cookie and the token hold
    // recognisable values that must not show up in the page.
    auto page =
        run("/shop/quorVanelMonitor", "debuginfo", "GET",
            {{"X-Probe", "<script>'\"&"}, {"Cookie", "theme=dark-secret; qvLatC=12"}, {"X-Api-Token", "t0k3n"}});
    const std::string& html = page->written;
    EXPECT_EQ(0u, html.find("<html><head></head><body class='debugenabled'><b>Agent:</b><br/><div id='agentinfo'>"
                            "Web Server Agent 7.2.0.1697 with ID 00001234</div>"))
        << html;
    EXPECT_TRUE(contains(html,
                         "<span class='key'>X-Probe</span>: <span class='value'>&lt;script&gt;&#39;&quot;&amp;"
                         "</span><br/>"))
        << html;
    EXPECT_TRUE(contains(html, "<span class='key'>Cookie</span>: <span class='value'>***</span>")) << html;
    EXPECT_TRUE(contains(html, "<span class='key'>X-Api-Token</span>: <span class='value'>***</span>")) << html;
    // Cookies are also listed one by one: the name is shown and the value masked, just as in the
    // header list.
    EXPECT_TRUE(contains(html, "<span class='key'>theme</span>: <span class='value'>***</span>")) << html;
    // Searches the whole page, so a value that slipped into some other section would be noticed as
    // well.
    EXPECT_FALSE(contains(html, "dark-secret")) << html;
    EXPECT_FALSE(contains(html, "t0k3n")) << html;
    // The first key of the feature map that is no fallback: the map's order decides which.
    EXPECT_TRUE(contains(html, "<div id='featurehash'>abc</div>") ||
                contains(html, "<div id='featurehash'>Default Application</div>"))
        << html;
    EXPECT_TRUE(contains(html, "<div id='kivomode'>server+enduser</div>")) << html;
    EXPECT_TRUE(contains(html, "<div id='kivosensor'>active</div>")) << html;
    // The options appear unencoded here, with '|' and a single '%', and they close the page.
    EXPECT_TRUE(contains(html, "<div id='agentoptions'>monitor=/qvmonitor|share=50%</div></body></html>")) << html;
}

// With debugrequests the sub-agent says why it answered as it did.
TEST_F(SpecialRequestTest, DebugLinesTellTheDecisions) {
    testsupport::LogCapture log;
    core_.log = log.get();
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_REQUESTS, true);
    // Each request below is made to take one particular decision, and the list of expected lines
    // follows the same order. The last request needs monitoring switched off, so it has to come
    // after the others.
    run("/quorVanelMonitor", "type=xml", "POST");
    run("/quorVanelMonitor", "type=js", "GET");
    run("/quorVanelMonitor", "a=1");
    run("/shop/quorVanelMonitor", "bwstate=1");
    auto mobile = run("/quorVanelMonitor", "type=m&app=shop&va=6.1", "GET");
    // The request is still alive, so its debug text can be asked for after the answer; it names
    // the special request that took it.
    EXPECT_TRUE(contains((*mobile)->getKivoSensor().toDebugString().c_str(), "|special:MobileBeaconNG|"));
    core_.configuration->kivoSensorConfig.kivoSensorActive.set(false);
    run("/quorVanelMonitor");
    // The 3072 bytes in the bandwidth line are the image data alone, 3 * 1024, without the 35
    // bytes of GIF frame that are sent with them.
    for (const char* line :
         {"special request ignored because unsupported beacon type 'xml' received",
          "special request ignored because KIVO beacon signal was not sent using POST method",
          "Discarding monitor signal: neither cookie nor CORS data found", "Sending bandwith test image #1: 3072 bytes",
          "app detection: got NG request from mobile application: shop",
          "sending sample rate to mobile device: type=m&si=120",
          "special request ignored because KIVO is not active"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
}

}  // namespace
