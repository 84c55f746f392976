/*
 * Drives requests through the webserver sensor on an in-memory core and checks the chosen
 * application, the injection decision, the changed headers, the script tag, the session cookie and
 * the entry record. A full pass has a fixed order: the request headers are filled in, startRequest
 * picks application and behaviour, onResponseHeaders decides on the response, and the body then
 * goes through the filter chain. Tests that stop earlier look only at what the steps so far have
 * produced. Most of the tests are tables of cases, and several build a fresh core for each row so
 * that changed settings don't carry over.
 */
#include "technology/webserver/KivoSensor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/InjectionBehavior.h"
#include "agent/InjectionPattern.h"
#include "agent/SpecificInjectionSettings.h"
#include "support/base/LogCapture.h"
#include "support/ws/MemoryFragment.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/RequestFixture.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/filter/DataFragment.h"
#include "technology/webserver/foundation/UserAgent.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"

namespace {

using agent::InjectionBehavior;
using agent::InjectionPattern;
using technology::ws::KivoApplication;
using technology::ws::KivoSensor;
using technology::ws::StateCookie;
using technology::ws::WebserverDebugFlags;
using technology::ws::config::ApplicationConfiguration;
using technology::ws::config::BrowserMatcher;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

constexpr const char* FIREFOX_99 = "Mozilla/5.0 (X11; Linux x86_64; rv:99.0) Gecko/20100101 Firefox/99.0";
constexpr const char* PAGE = "<html><head><title>t</title></head><body>hello</body></html>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A core whose cookie domain is whatever it is asked for, as a faulty resolver would answer.
class EchoDomainCore : public MemoryCore {
public:
    // A host such as a.com;Domain=evil.org comes back as its own cookie domain, so any checking
    // has to happen in the code that uses this answer.
    util::String getCookieDomain(const util::String& host) override { return host; }
};

// A sensor that is switched on, with the application "shop" for every path under /shop and the
// default application (end-user monitoring on) for the rest.
class KivoSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flags are reached through static calls and belong to no core, so they would outlast
        // a test that sets them. They are reset here and again in TearDown.
        WebserverDebugFlags::reset();
        configure(core_);
    }
    void TearDown() override { WebserverDebugFlags::reset(); }

    // Returns the shop application, which the configuration goes on using after addApplication, so
    // a test can still change it. Such changes have to be made before startRequest, which is where
    // the behaviour is chosen.
    static ApplicationConfiguration* configure(MemoryCore& core) {
        technology::ws::config::KivoSensorConfig& sensor = core.configuration->kivoSensorConfig;
        sensor.kivoSensorActive.set(true);
        auto* shop = new ApplicationConfiguration();
        shop->name.set("shop");
        shop->nameKey.set("shopkey");
        shop->captureUserSide.set(true);
        shop->injectionStrategy.set(ApplicationConfiguration::STRATEGY_SINGLE_TAG);
        shop->agentUri.set("/qvagent_shop.js");
        shop->debugAgentUri.set("/qvagent_shop_debug.js");
        shop->agentUriTag.set("-Qv7");
        technology::ws::config::StringPatternEx pattern;
        // The text may stand anywhere in the path, so /blog/shop matches this pattern as well as
        // the one for blog.
        pattern.pattern = InjectionPattern("/shop", InjectionPattern::MATCH_CONTAINS, false);
        util::ArrayList<technology::ws::config::StringPatternEx> patterns;
        patterns.add(pattern);
        shop->patterns.set(patterns);
        sensor.addApplication(shop);
        // User-side capture is not set for blog. It therefore describes itself with
        // capture=server, where shop says capture=both.
        auto* blog = new ApplicationConfiguration();
        blog->name.set("blog");
        blog->nameKey.set("blogkey");
        technology::ws::config::StringPatternEx learned;
        learned.pattern = InjectionPattern("/blog", InjectionPattern::MATCH_CONTAINS, false);
        // The mark changes the reported reason from a matched rule to auto-detected. When a path
        // matches both kinds of pattern, the configured one is expected to win.
        learned.autoDetected = true;
        util::ArrayList<technology::ws::config::StringPatternEx> learnedPatterns;
        learnedPatterns.add(learned);
        blog->patterns.set(learnedPatterns);
        sensor.addApplication(blog);
        return shop;
    }

    // A health-check probe (its status records the first refusal) through the request's start.
    static std::unique_ptr<FieldRequest> probe(MemoryCore& core, const std::string& path,
                                               const FieldRequest::Headers& headers = {}) {
        auto request = std::make_unique<FieldRequest>(core, path);
        request->requestHeaders = headers;
        // Added after the case's own headers are copied in, since that assignment would replace
        // it. startRequest must come later still, because it reads the request headers.
        request->requestHeaders.emplace_back("User-Agent", "qvHealthCheck");
        (*request)->startRequest(-1);
        return request;
    }

    // Made into a std::string so that comparing it with a const char* compares the characters and
    // not two pointers.
    static std::string status(FieldRequest& request) { return request->getHealthCheck().getStatus().c_str(); }

    // The body through the request's chain in one fragment.
    static std::string body(FieldRequest& request, const std::string& page) {
        // The chain changes the fragment itself, so the result is read back from it after the
        // call. startRequest and onResponseHeaders have to run first, or there is no decision to
        // inject yet.
        testsupport::MemoryFragment fragment(page, true);
        request->processResponseFragment(fragment);
        return fragment.data();
    }

    // Each test gets a new fixture object and so a new core. Cases looped over inside one test
    // share it, and settings changed for one case stay in place for the next.
    MemoryCore core_;
};

// Checks which source names the application and that the reason is kept with it. Path patterns,
// the request header and the mobile cookie are tried here one at a time or against each other.
TEST_F(KivoSensorTest, ApplicationsAreDetectedForTheirReason) {
    struct Case {
        const char* name;
        const char* path;
        FieldRequest::Headers headers;
        const char* application;
        int32_t reason;
    };
    // The header outranks the path: /shop/cart with an unknown name in the header gives the
    // default application, with no return to the patterns, and the reason still says request
    // header. The mobile cookie picks shop for /index.html, which no pattern matches.
    const Case cases[] = {
        {"no pattern matches", "/index.html", {}, "Default inactive application", KivoApplication::REASON_DEFAULT},
        {"configured pattern", "/shop/cart", {}, "shop", KivoApplication::REASON_RULE_MATCHED},
        {"learned pattern", "/blog/post", {}, "blog", KivoApplication::REASON_AUTO_DETECTED},
        {"configured before learned", "/blog/shop", {}, "shop", KivoApplication::REASON_RULE_MATCHED},
        {"request header",
         "/index.html",
         {{"X-quorVanel-Application", "shop"}},
         "shop",
         KivoApplication::REASON_REQUEST_HEADER},
        {"request header of an unknown name",
         "/shop/cart",
         {{"X-quorVanel-Application", "other%20app"}},
         "Default inactive application",
         KivoApplication::REASON_REQUEST_HEADER},
        {"mobile cookie",
         "/index.html",
         {{"Cookie", "qvNxi=1_2_shop_m"}},
         "shop",
         KivoApplication::REASON_MOBILE_COOKIE},
    };
    for (const Case& c : cases) {
        FieldRequest request(core_, c.path);
        request.requestHeaders = c.headers;
        request->startRequest(-1);
        const KivoApplication* application = request->getKivoSensor().getApplication();
        // Stops the test on null, since the next lines go through the pointer.
        ASSERT_NE(nullptr, application) << c.name;
        EXPECT_STREQ(c.application, application->getName().c_str()) << c.name;
        EXPECT_EQ(c.reason, application->getChoiceReason()) << c.name;
    }
    FieldRequest request(core_, "/shop/cart");
    request->startRequest(-1);
    EXPECT_STREQ("shop(type=website, reason=rule matched, capture=both)",
                 request->getKivoSensor().getApplication()->toString().c_str());
    EXPECT_STREQ("/shop", request->getKivoSensor().getApplication()->getPattern().pattern.getText().c_str());
    // The application behind the server learns the application's name.
    EXPECT_EQ("shop", FieldRequest::header(request.requestHeaders, "X-quorVanel-Application"));

    // The name is handed in directly and wins over the path: the request is for /shop/cart, yet
    // the result is blog. The caller owns the returned object, and the request keeps its own
    // application.
    const std::unique_ptr<KivoApplication> bootstrapped =
        technology::ws::applicationFromQueryParameter(nullptr, request, core_.configuration->kivoSensorConfig, "blog");
    // The text form has no wording for this reason and says unknown, while getChoiceReason still
    // tells it apart.
    EXPECT_STREQ("blog(type=website, reason=unknown, capture=server)", bootstrapped->toString().c_str());
    EXPECT_EQ(KivoApplication::REASON_QUERY_PARAMETER, bootstrapped->getChoiceReason());
}

TEST_F(KivoSensorTest, BrowserMatchersDecideTheExclusion) {
    const technology::ws::UserAgent parsed(FIREFOX_99);
    // The matcher rows use versions 98, 99 and 100 around this one, so they mean nothing unless
    // the text parses as Firefox 99.
    ASSERT_EQ(technology::ws::UserAgent::FIREFOX, parsed.getBrowser());
    ASSERT_EQ(99, parsed.getMajor());
    // A comparison of 0 asks for the exact major version: with Firefox 99, a major of 99 matches
    // and 98 does not. A filter of 0 sets no limit to mobile or desktop.
    auto matcher = [](int32_t comparison, int32_t major, int32_t filter) {
        BrowserMatcher m;
        m.browser = technology::ws::UserAgent::FIREFOX;
        m.comparison = comparison;
        m.major = major;
        m.mobileFilter = filter;
        return m;
    };
    struct Case {
        const char* name;
        bool exclude;
        std::vector<BrowserMatcher> matchers;
        bool excluded;
    };
    // The flag turns the meaning of a match round. In an exclude list a match excludes the
    // browser, and in an include list the lack of a match does, which is why the two empty lists
    // give opposite answers. For version 99, at most 100 matches and at least 100 does not.
    const Case cases[] = {
        {"exclude list empty: every browser injected", true, {}, false},
        {"include list empty: every browser excluded", false, {}, true},
        {"excluded at most 100", true, {matcher(BrowserMatcher::AT_MOST, 100, 0)}, true},
        {"not excluded at least 100", true, {matcher(BrowserMatcher::AT_LEAST, 100, 0)}, false},
        {"excluded exactly 99", true, {matcher(0, 99, 0)}, true},
        {"mobile only does not apply", true, {matcher(0, 99, BrowserMatcher::MOBILE_ONLY)}, false},
        {"included exactly 99", false, {matcher(0, 99, BrowserMatcher::DESKTOP_ONLY)}, false},
        {"included, other version", false, {matcher(0, 98, 0)}, true},
    };
    for (const Case& c : cases) {
        ApplicationConfiguration configuration;
        configuration.browserMatchersExclude.set(c.exclude);
        util::ArrayList<BrowserMatcher> list;
        for (const BrowserMatcher& m : c.matchers) list.add(m);
        configuration.browserMatchers.set(list);
        FieldRequest request(core_);
        // Built straight from this row's configuration, so no path pattern takes part and the
        // request need not be started.
        KivoApplication application(nullptr, request, configuration, KivoApplication::REASON_DEFAULT);
        EXPECT_EQ(c.excluded, application.isBrowserExcluded(FIREFOX_99)) << c.name;
    }
}

// Why a request is not injected, as the first refusal in the health check says.
TEST_F(KivoSensorTest, TheInjectionDecisionRecordsItsReason) {
    struct Case {
        const char* name;
        const char* path;
        FieldRequest::Headers headers;
        const char* mode;    // the shop application's injection mode
        bool userSide;       // of the shop application
        const char* status;  // the first refusal, or the capture's "TAGGING_STARTED"
        int32_t behaviour;
    };
    // Extensions are compared without regard to case, so logo.PNG is refused like any image, while
    // a missing or unknown one counts as HTML. BLOCK and BEFORE are not refusals: the status stays
    // TAGGING_STARTED and only the behaviour type differs.
    const Case cases[] = {
        {"injected", "/shop/index", {}, "auto", true, "TAGGING_STARTED", InjectionBehavior::AUTO},
        {"upper-case image", "/shop/img/logo.PNG", {}, "auto", true, "NO_HTML", InjectionBehavior::NOOP},
        {"unknown extension is HTML",
         "/shop/download/a.x",
         {},
         "auto",
         true,
         "TAGGING_STARTED",
         InjectionBehavior::AUTO},
        {"one-character extension is HTML", "/shop/a.j", {}, "auto", true, "TAGGING_STARTED", InjectionBehavior::AUTO},
        {"script", "/shop/app.js", {}, "auto", true, "NO_HTML", InjectionBehavior::NOOP},
        {"blocking header",
         "/shop/index",
         {{"Range", "bytes=0-10"}},
         "auto",
         true,
         "HEADER_PREVENTING_INJECTION",
         InjectionBehavior::NOOP},
        {"manual mode", "/shop/index", {}, "none", true, "OK_BUT_INJECTION_MANUAL", InjectionBehavior::NOOP},
        {"end-user monitoring off", "/shop/index", {}, "auto", false, "KIVO_NOT_ACTIVE", InjectionBehavior::NOOP},
        {"blocked by a URI setting", "/shop/checkout", {}, "auto", true, "TAGGING_STARTED", InjectionBehavior::BLOCK},
        {"before a pattern", "/shop/before", {}, "auto", true, "TAGGING_STARTED", InjectionBehavior::BEFORE},
    };
    for (const Case& c : cases) {
        // Every row changes the application's capture, the header list and the agent settings, so
        // each needs its own core.
        MemoryCore core;
        ApplicationConfiguration* shop = configure(core);
        // The name is listed in lower case while the request sends Range, so the blocking row also
        // shows that header names match without regard to case.
        core.configuration->kivoSensorConfig.injectionBlockingHeaders.set([] {
            util::ArrayList<util::String> names;
            names.add("range");
            return names;
        }());
        shop->captureUserSide.set(c.userSide);
        agent::SpecificInjectionSettings settings;
        // These settings apply to paths that begin with the given text. /shop/index begins with
        // neither, so its behaviour comes from the mode alone: AUTO for auto, NOOP for none.
        settings.addSetting(InjectionPattern("/shop/checkout", InjectionPattern::MATCH_STARTS, false),
                            InjectionBehavior(InjectionBehavior::BLOCK, ""));
        settings.addSetting(InjectionPattern("/shop/before", InjectionPattern::MATCH_STARTS, false),
                            InjectionBehavior(InjectionBehavior::BEFORE, "</title>"));
        // Has to come before the probe, because startRequest settles the behaviour from the mode
        // and these settings.
        shop->setAgentUri(c.mode, settings, false);
        std::unique_ptr<FieldRequest> request = probe(core, c.path, c.headers);
        EXPECT_EQ(c.status, status(*request)) << c.name;
        // Both results are compared because neither is enough alone: NOOP has several causes, and
        // TAGGING_STARTED goes with three different behaviours.
        EXPECT_EQ(c.behaviour, (*request)->getKivoSensor().getBehaviour().getType()) << c.name;
    }
}

// Which responses the sensor injects, and what it records when it does not.
TEST_F(KivoSensorTest, OnlySuitableResponsesAreInjected) {
    struct Case {
        const char* name;
        FieldRequest::Headers response;
        int32_t threshold;
        bool chunked;
        bool suitable;
        const char* status;
    };
    // The length must be strictly below the threshold: with 1000, a Content-Length of 999 passes
    // and 1000 is refused, while a threshold of 0 turns the check off. A missing Content-Type and
    // an empty one are refused with different statuses. A page another agent injected is refused
    // without a status of its own, so TAGGING_STARTED stays.
    const Case cases[] = {
        {"html", {{"Content-Type", "text/html; charset=utf-8"}}, 0, true, true, "TAGGING_STARTED"},
        {"xhtml", {{"Content-Type", "Application/XHTML+xml"}}, 0, true, true, "TAGGING_STARTED"},
        {"no Content-Type", {}, 0, true, false, "NO_CONTENT_TYPE"},
        {"image", {{"Content-Type", "image/png"}}, 0, true, false, "INVALID_MIME_TYPE"},
        {"empty Content-Type", {{"Content-Type", ""}}, 0, true, false, "INVALID_MIME_TYPE"},
        {"UTF-32", {{"Content-Type", "text/html; charset=utf-32le"}}, 0, true, false, "INVALID_ENCODING"},
        {"at the threshold",
         {{"Content-Type", "text/html"}, {"Content-Length", "1000"}},
         1000,
         true,
         false,
         "INJECTION_TRESHOLD"},
        {"below the threshold",
         {{"Content-Type", "text/html"}, {"Content-Length", "999"}},
         1000,
         true,
         true,
         "TAGGING_STARTED"},
        {"no threshold",
         {{"Content-Type", "text/html"}, {"Content-Length", "100000"}},
         0,
         true,
         true,
         "TAGGING_STARTED"},
        {"chunked refused",
         {{"Content-Type", "text/html"}, {"Transfer-Encoding", "Chunked"}},
         0,
         false,
         false,
         "NO_CHUNKED_INJECTION"},
        {"chunked allowed",
         {{"Content-Type", "text/html"}, {"Transfer-Encoding", "chunked"}},
         0,
         true,
         true,
         "TAGGING_STARTED"},
        {"another agent injected",
         {{"Content-Type", "text/html"}, {"X-quorVanel-JS-Agent", "true"}},
         0,
         true,
         false,
         "TAGGING_STARTED"},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        configure(core);
        std::unique_ptr<FieldRequest> request = probe(core, "/shop/index");
        KivoSensor& sensor = (*request)->getKivoSensor();
        // Set on the sensor after the request has started and before the response is judged, since
        // isResponseSuitable goes by these values.
        sensor.setInjectionThreshold(c.threshold);
        sensor.setChunkedInjection(c.chunked);
        request->responseHeaders = c.response;
        EXPECT_EQ(c.suitable, sensor.isResponseSuitable()) << c.name;
        EXPECT_EQ(c.status, status(*request)) << c.name;

        // The same response through the request's life: the header says whether it was injected.
        MemoryCore plainCore;
        // This request has no health-check User-Agent, so the outcome is that of an ordinary
        // visitor's request.
        configure(plainCore);
        FieldRequest plain(plainCore, "/shop/index");
        plain->startRequest(-1);
        plain->getKivoSensor().setInjectionThreshold(c.threshold);
        plain->getKivoSensor().setChunkedInjection(c.chunked);
        plain.responseHeaders = c.response;
        plain->onResponseHeaders();
        const std::string header = FieldRequest::header(plain.responseHeaders, "X-quorVanel-JS-Agent");
        // Wrapped in a std::string because comparing the two literals directly would compare
        // addresses.
        const bool already = c.name == std::string("another agent injected");
        EXPECT_EQ(c.suitable ? "true" : already ? "true" : "<none>", header) << c.name;
        EXPECT_EQ(c.suitable, plain->isInjecting()) << c.name;
        if (!already) {
            // A chunked response's body comes with its chunk framing.
            std::string page = PAGE;
            if (FieldRequest::header(c.response, "Transfer-Encoding") != "<none>") {
                char size[16];
                // The chunk size is written in hexadecimal, so the 60 characters of PAGE give 3c
                // and a line end.
                std::snprintf(size, sizeof(size), "%zx\r\n", page.size());
                // The chunk's data ends with a line break, and a chunk of size zero followed by an
                // empty line closes the body.
                page = size + page + "\r\n0\r\n\r\n";
            }
            // The script has to be there exactly when the response is suitable, so refused rows
            // also prove that their body stays without it.
            EXPECT_EQ(c.suitable,
                      contains(body(plain, page), "<script type=\"text/javascript\" src=\"/qvagent_shop.js\""))
                << c.name;
        }
    }
}

TEST_F(KivoSensorTest, AnInjectedPageCarriesTheTagTheHeaderAndTheSessionCookie) {
    FieldRequest request(core_, "/shop/index");
    // The port must not show up in the output: the tag is expected with an empty domain and the
    // cookie without a Domain attribute.
    request.host = "www.example.com:8080";
    request.responseHeaders = {{"Content-Type", "text/html"}, {"ETag", "\"v1\""}};
    request->startRequest(-1);
    request->onResponseHeaders();
    const KivoSensor& sensor = request->getKivoSensor();
    const std::string page = body(request, PAGE);
    // The two ids differ from request to request, so the expected tag is put together from the
    // sensor's own values.
    const std::string tag =
        "<script type=\"text/javascript\" src=\"/qvagent_shop.js\" data-qvconfig=\"agentUri=/"
        "qvagent_shop.js|rid=RID_" +
        std::to_string(sensor.getKivoRid()) + "|rpid=" + std::to_string(sensor.getKivoRpid()) + "|domain=\"></script>";
    const size_t at = page.find(tag);
    ASSERT_NE(std::string::npos, at) << page;
    // Cutting the tag out must give back PAGE exactly, which shows that injection only inserts and
    // neither drops nor alters a byte.
    EXPECT_EQ(PAGE, page.substr(0, at) + page.substr(at + tag.size()));
    EXPECT_EQ("true", FieldRequest::header(request.responseHeaders, "X-quorVanel-JS-Agent"));
    // The application's tag goes inside the closing quote, turning "v1" into "v1-Qv7". The
    // injected page thus has another ETag than the plain one, and a cache can tell them apart.
    EXPECT_EQ("\"v1-Qv7\"", FieldRequest::header(request.responseHeaders, "ETag"));
    // Must hold before element 0 is read below.
    ASSERT_EQ(1u, request.setCookies.size());
    const std::string id = sensor.getSessionId().c_str();
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ("qvCookie=" + std::string(sensor.getSessionText().c_str()) + "; Path=/", request.setCookies[0]);
    // The id is followed by a bar, so the session text in the cookie holds more than the 32
    // characters of the id.
    EXPECT_TRUE(contains(request.setCookies[0], id + "|")) << request.setCookies[0];
}

// Host texts reach the script tag and the cookie only as a plain domain.
TEST_F(KivoSensorTest, AHostTextNeverReachesTheScriptOrTheCookieUnchecked) {
    struct Case {
        const char* host;
        const char* domain;
    };
    // A proper host is turned to lower case. The others hold a quote, a semicolon or an angle
    // bracket, which have a meaning in script, cookie or markup, and each is dropped whole instead
    // of being trimmed to its harmless part.
    const Case cases[] = {
        {"Shop.Example.com", "shop.example.com"},
        {"evil.com';alert(1);'", ""},
        {"a.com;Domain=evil.org", ""},
        {"x<script>.com", ""},
        {"bad\"host", ""},
    };
    for (const Case& c : cases) {
        EchoDomainCore core;
        configure(core);
        FieldRequest request(core, "/shop/index");
        request.host = c.host;
        request.responseHeaders = {{"Content-Type", "text/html"}};
        request->startRequest(-1);
        request->onResponseHeaders();
        const std::string page = body(request, PAGE);
        const std::string open = "data-qvconfig=\"";
        const size_t begin = page.find(open);
        ASSERT_NE(std::string::npos, begin) << c.host << "\n" << page;
        // Takes the text between the attribute's opening quote and the end of the tag. PAGE has no
        // script of its own, so the first closing tag found is the injected one.
        const std::string config = page.substr(begin + open.size(), page.find("\"></script>") - begin - open.size());
        // The marker is 8 characters long, so its position plus 8 plus the domain's length must
        // equal the length of the config. For shop.example.com that is the position plus 24. This
        // shows that nothing follows the domain, and for a refused host that the value is empty.
        EXPECT_TRUE(contains(config, std::string("|domain=") + c.domain) &&
                    config.find("|domain=") + 8 + std::string(c.domain).size() == config.size())
            << c.host << "\n"
            << config;
        EXPECT_EQ(std::string::npos, config.find_first_of("'<;\"")) << c.host << "\n" << config;
        ASSERT_EQ(1u, request.setCookies.size()) << c.host;
        // An accepted domain gets a leading dot, as in Domain=.shop.example.com. With an empty one
        // the whole attribute is left out.
        const std::string domain = c.domain[0] != 0 ? std::string("; Domain=.") + c.domain : "";
        EXPECT_EQ("qvCookie=" + std::string(request->getKivoSensor().getSessionText().c_str()) + "; Path=/" + domain,
                  request.setCookies[0])
            << c.host;
    }
}

TEST_F(KivoSensorTest, ABlockedPageSaysSoAndGetsNoScript) {
    // Fetches the application that SetUp configured and changes it in place, before the request
    // starts.
    ApplicationConfiguration* shop = core_.configuration->kivoSensorConfig.findApplication("shop", 0);
    agent::SpecificInjectionSettings settings;
    settings.addSetting(InjectionPattern("/shop", InjectionPattern::MATCH_STARTS, false),
                        InjectionBehavior(InjectionBehavior::BLOCK, ""));
    shop->setAgentUri("auto", settings, false);
    FieldRequest request(core_, "/shop/index");
    request.responseHeaders = {{"Content-Type", "text/html"}};
    request->startRequest(-1);
    request->onResponseHeaders();
    // The header carries block where an injected page carries true, so the two outcomes can be
    // told apart from outside.
    EXPECT_EQ("block", FieldRequest::header(request.responseHeaders, "X-quorVanel-JS-Agent"));
    EXPECT_FALSE(request->isInjecting());
    // With no filter in the chain, the body has nothing to pass through and is delivered
    // unchanged.
    EXPECT_TRUE(request->getFilterChain().isEmpty());
}

TEST_F(KivoSensorTest, TheDebugCookieSelectsTheDebugAgent) {
    struct Case {
        const char* cookie;
        const char* agent;
    };
    // The value is compared without regard to case, so TRUE works like true. Another value, or
    // true under another cookie name, leaves the normal agent in place.
    const Case cases[] = {{"qvUseDebugAgent=true", "/qvagent_shop_debug.js"},
                          {"qvUseDebugAgent=TRUE", "/qvagent_shop_debug.js"},
                          {"qvUseDebugAgent=no", "/qvagent_shop.js"},
                          {"other=true", "/qvagent_shop.js"}};
    for (const Case& c : cases) {
        FieldRequest request(core_, "/shop/index");
        request.requestHeaders = {{"Cookie", c.cookie}};
        request.responseHeaders = {{"Content-Type", "text/html"}};
        request->startRequest(-1);
        request->onResponseHeaders();
        // The agent's path also stands in the tag's config attribute, so the check includes src=
        // and both quotes to pin down the script that is loaded.
        EXPECT_TRUE(contains(body(request, PAGE), std::string("src=\"") + c.agent + "\"")) << c.cookie;
    }
}

TEST_F(KivoSensorTest, AHealthCheckIsInjectedEvenWithTheSensorOff) {
    struct Case {
        const char* name;
        bool userSide;
        const char* status;
        bool injected;
    };
    const Case cases[] = {{"application monitored", true, "OK", true},
                          {"application not monitored", false, "KIVO_NOT_ACTIVE", false}};
    for (const Case& c : cases) {
        MemoryCore core;
        ApplicationConfiguration* shop = configure(core);
        // Switched off after configure has switched it on. The probe is still handled, but the
        // application's own user-side setting goes on deciding whether it is injected.
        core.configuration->kivoSensorConfig.kivoSensorActive.set(false);
        shop->captureUserSide.set(c.userSide);
        std::unique_ptr<FieldRequest> request = probe(core, "/shop/index");
        request->responseHeaders = {{"Content-Type", "text/html"}};
        (*request)->onResponseHeaders();
        // By now the status has moved on: the monitored application reports OK here, where the
        // probes that stop after startRequest still show TAGGING_STARTED.
        EXPECT_EQ(std::string(c.status) + "|4660", FieldRequest::header(request->responseHeaders, "x-qvHealthCheck"))
            << c.name;
        EXPECT_EQ(c.injected, contains(body(*request, PAGE), "qvagent_shop.js")) << c.name;
    }
}

TEST_F(KivoSensorTest, TheEntryRecordCarriesTheVisit) {
    FieldRequest request(core_, "/shop/index");
    request.requestHeaders = {{"Referer", "http://www.example.com/from"}, {"Cookie", "qvPC=pc-1"}};
    request->startRequest(-1);
    // Guards the call to front below. The entry record must already exist after startRequest,
    // since no later step is run here.
    ASSERT_FALSE(core_.records().empty());
    const std::string& entry = core_.records().front();
    const KivoSensor& sensor = request->getKivoSensor();
    // The number parts end with the line break, because without it "int 10 1" would also be found
    // in "int 10 12". The text parts are closed by their bracket in the same way.
    for (const std::string& part :
         std::vector<std::string>{"string 23 [shop]", "string 11 [http://www.example.com/from]", "string 8 [pc-1]",
                                  "int 10 1\n", "string 9 [" + std::string(sensor.getSessionText().c_str()) + "]",
                                  "int 7 " + std::to_string(sensor.getKivoRid()) + "\n",
                                  "int 50 " + std::to_string(sensor.getKivoRpid()) + "\n"}) {
        EXPECT_TRUE(contains(entry, part)) << part << "\n" << entry;
    }
}

TEST_F(KivoSensorTest, ABlockingHeaderIsLoggedWithoutItsSecret) {
    testsupport::LogCapture log;
    core_.log = log.get();
    // Set before the first request. TearDown clears it again for the tests that follow.
    WebserverDebugFlags::set(WebserverDebugFlags::DEBUG_INJECTION, true);
    struct Case {
        const char* header;
        const char* value;
        const char* logged;
    };
    // The values of Authorization and X-Api-Token are replaced by asterisks, while that of Range
    // is logged as it is. The header's name is logged in all three, so the refusal can still be
    // traced to its cause.
    const Case cases[] = {{"Authorization", "Basic c2VjcmV0", "***"},
                          {"X-Api-Token", "t0k3n", "***"},
                          {"Range", "bytes=0-10", "bytes=0-10"}};
    for (const Case& c : cases) {
        // Replaces the whole list on the shared core, so only this row's header can be the one
        // that stops the injection.
        core_.configuration->kivoSensorConfig.injectionBlockingHeaders.set([&] {
            util::ArrayList<util::String> names;
            names.add(c.header);
            return names;
        }());
        FieldRequest request(core_, "/shop/index");
        request.requestHeaders = {{c.header, c.value}};
        request->startRequest(-1);
        EXPECT_EQ(InjectionBehavior::NOOP, request->getKivoSensor().getBehaviour().getType()) << c.header;
        EXPECT_TRUE(log.contains(std::string("Disabling injection due to injection-preventing header ") + c.header +
                                 ": " + c.logged))
            << c.header << "\n"
            << log.text();
        // The row for Range is left out, since its value is expected in the log.
        if (std::string(c.logged) == "***") {
            EXPECT_FALSE(log.contains(c.value)) << c.header;
        }
    }
}

TEST_F(KivoSensorTest, SuppressedHeaderModificationLeavesTheRequestAsItCame) {
    struct Case {
        bool suppressed;
        const char* application;
        bool init;
        bool cookie;
    };
    // Without suppression the request gains the application header, the x-qvinit header and the
    // session cookie. With it none of the three is added.
    const Case cases[] = {{false, "shop", true, true}, {true, "<none>", false, false}};
    for (const Case& c : cases) {
        // The second argument sets or clears the flag, so each row states its own value and does
        // not depend on the row before.
        WebserverDebugFlags::set(0x200000, c.suppressed);
        FieldRequest request(core_, "/shop/index");
        request->startRequest(-1);
        EXPECT_EQ(c.application, FieldRequest::header(request.requestHeaders, "X-quorVanel-Application"))
            << c.suppressed;
        EXPECT_EQ(c.init, FieldRequest::header(request.requestHeaders, "x-qvinit") == "true") << c.suppressed;
        EXPECT_EQ(c.cookie, contains(FieldRequest::header(request.requestHeaders, "Cookie"), "qvCookie="))
            << c.suppressed;
        // The visit still gets its session.
        EXPECT_EQ(32, request->getKivoSensor().getSessionId().length()) << c.suppressed;
    }
}

}  // namespace
