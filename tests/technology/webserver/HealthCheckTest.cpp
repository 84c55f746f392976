/*
 * Drives the probe check of the web server sensor, first alone and then through a whole request.
 * Most cases put a User-Agent into a fake request, call start, hand over refusal reasons with
 * setStatus, and let check write the outcome to the response headers. The headers hold the result,
 * as status, "|" and agent id, so the order start, setStatus, check matters. The last test makes
 * none of these calls itself: it sets up the configuration, runs the request's own steps and reads
 * the same headers.
 */
#include "technology/webserver/HealthCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "technology/webserver/RequestFixture.h"

namespace {

using technology::ws::HealthCheck;
using testsupport::FieldRequest;
using testsupport::MemoryCore;

// The expected header texts spell this id out in decimal, so a new value has to be changed in
// those strings too.
constexpr uint32_t SUB_AGENT = 4660;

class HealthCheckTest : public ::testing::Test {
protected:
    // A probe's request, its check started.
    HealthCheck& startProbe(const std::string& userAgent = HealthCheck::USER_AGENT) {
        request_.requestHeaders.emplace_back("User-Agent", userAgent);
        check_.start(nullptr, request_);
        return check_;
    }
    std::string response(const std::string& name) const { return FieldRequest::header(request_.responseHeaders, name); }

    // Declared before request_, which is built on it: members are initialised in this order and
    // destroyed in reverse, so the core outlives the request.
    MemoryCore core_;
    FieldRequest request_{core_};
    HealthCheck check_;
};

TEST_F(HealthCheckTest, OnlyTheExactUserAgentIsAProbe) {
    struct Case {
        const char* userAgent;
        bool active;
    };
    // The whole value has to match, case included: a version suffix, a lower-case "h" or a browser
    // prefix each leaves the check inactive.
    const Case cases[] = {{"qvHealthCheck", true},
                          {"qvHealthCheck/1.0", false},
                          {"qvhealthcheck", false},
                          {"Mozilla/5.0 qvHealthCheck", false}};
    for (const Case& c : cases) {
        MemoryCore core;
        FieldRequest request(core);
        // Lower case on purpose of the lookup: the other tests send "User-Agent", and the first
        // row is active only if the field name is matched without regard to case.
        request.requestHeaders.emplace_back("user-agent", c.userAgent);
        HealthCheck check;
        check.start(nullptr, request);
        EXPECT_EQ(c.active, check.isActive()) << c.userAgent;
        EXPECT_STREQ(c.active ? "TAGGING_STARTED" : "", check.getStatus().c_str()) << c.userAgent;
    }
}

TEST_F(HealthCheckTest, TheFirstFailingReasonIsTheOneReported) {
    struct Case {
        const char* name;
        std::vector<const char*> reasons;
        const char* reported;
        bool failed;
    };
    // A status that counts as a failure sticks, while one that does not can still be replaced. So
    // OK_BUT_PERCENTAGE gives way to NO_CONTENT_TYPE, but NO_HTML survives INJECTION_OFF.
    // DO_NOT_TRACK is reported without counting as failed, although its text does not start with
    // OK.
    const Case cases[] = {
        {"no refusal", {}, "OK", false},
        {"first failure wins", {"NO_HTML", "INJECTION_OFF"}, "NO_HTML", true},
        {"ok status does not stop a later failure", {"OK_BUT_PERCENTAGE", "NO_CONTENT_TYPE"}, "NO_CONTENT_TYPE", true},
        {"ok statuses follow each other", {"OK_BUT_PERCENTAGE", "DO_NOT_TRACK"}, "DO_NOT_TRACK", false},
        {"a null reason changes nothing", {"OK_IPRANGE", nullptr}, "OK_IPRANGE", false},
        {"html result text",
         {"<<<HEALTHCHECKRESULT:INVALID_HTML>>>", "NO_HTML"},
         "<<<HEALTHCHECKRESULT:INVALID_HTML>>>",
         true},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        FieldRequest request(core);
        request.requestHeaders.emplace_back("User-Agent", HealthCheck::USER_AGENT);
        HealthCheck check;
        check.start(nullptr, request);
        // With no reasons the loop is skipped, and the status start left, TAGGING_STARTED, has to
        // come out of check as OK.
        for (const char* reason : c.reasons) check.setStatus(reason);
        EXPECT_TRUE(check.check(request, SUB_AGENT)) << c.name;
        EXPECT_EQ(c.failed, check.hasFailed()) << c.name;
        EXPECT_EQ(std::string(c.reported) + "|4660", FieldRequest::header(request.responseHeaders, "x-qvHealthCheck"))
            << c.name;
        EXPECT_EQ("4660", FieldRequest::header(request.responseHeaders, "x-qvAgentId")) << c.name;
    }
}

TEST_F(HealthCheckTest, AnAgentBehindTheServerKeepsItsOwnReport) {
    struct Case {
        const char* existing;
        bool written;
        const char* result;
    };
    // The text before "|" decides: an INJECTION_OFF or CAPTURING_OFF report is replaced by this
    // agent's own, with or without an id behind it. Other reports stay as they are, even a failure
    // such as NO_HTML.
    const Case cases[] = {
        {"OK|7", false, "OK|7"},
        {"INJECTION_OFF|7", true, "OK|4660"},
        {"CAPTURING_OFF|7", true, "OK|4660"},
        {"CAPTURING_OFF", true, "OK|4660"},
        // Compared as a whole without "|".
        {"INJECTION_OFF_BEHIND", false, "INJECTION_OFF_BEHIND"},
        {"NO_HTML|7|8", false, "NO_HTML|7|8"},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        FieldRequest request(core);
        request.requestHeaders.emplace_back("User-Agent", HealthCheck::USER_AGENT);
        request.responseHeaders.emplace_back("x-qvHealthCheck", c.existing);
        request.responseHeaders.emplace_back("x-qvAgentId", "7");
        HealthCheck check;
        check.start(nullptr, request);
        // The return value tells whether this agent's report went into the header, not whether the
        // probe succeeded.
        EXPECT_EQ(c.written, check.check(request, SUB_AGENT)) << c.existing;
        EXPECT_EQ(c.result, FieldRequest::header(request.responseHeaders, "x-qvHealthCheck")) << c.existing;
        // The id list grows in both outcomes: "7" becomes "7|4660" even where the earlier report
        // is kept.
        EXPECT_EQ("7|4660", FieldRequest::header(request.responseHeaders, "x-qvAgentId")) << c.existing;
    }
}

TEST_F(HealthCheckTest, ReasonsWhileInactiveChangeNothing) {
    HealthCheck& check = startProbe("curl/8.0");
    check.setStatus("NO_HTML");
    EXPECT_FALSE(check.isActive());
    EXPECT_FALSE(check.hasFailed());
    EXPECT_STREQ("", check.getStatus().c_str());
}

// Through the request's life: a refusal of the sensor reaches the probe's response headers.
TEST_F(HealthCheckTest, TheRequestReportsTheSensorsRefusal) {
    struct Case {
        const char* name;
        bool capture;
        bool includeAll;
        int32_t blockShare;
        const char* expected;
    };
    // Switching capture off still reports OK, whereas a URL turned down by the rules is reported
    // as CAPTURING_OFF_SENSOR_CONF.
    const Case cases[] = {
        {"captured", true, true, 0, "OK"},
        {"capturing off is no refusal", false, true, 0, "OK"},
        {"sampled out", true, true, 1000, "OK_BUT_PERCENTAGE"},
        {"url rules reject", true, false, 0, "CAPTURING_OFF_SENSOR_CONF"},
    };
    for (const Case& c : cases) {
        MemoryCore core;
        core.configuration->wsSensorConfig.captureRequests.set(c.capture);
        core.configuration->wsSensorConfig.urlPatternsExclude.set(c.includeAll);
        // One of the two shares is zero in every row, 1 to 0 or 0 to 1000, so the sampling outcome
        // does not depend on chance.
        core.configuration->wsSensorConfig.chainletPassShare.set(c.blockShare > 0 ? 0 : 1);
        core.configuration->wsSensorConfig.chainletBlockShare.set(c.blockShare);
        FieldRequest request(core);
        request.requestHeaders.emplace_back("User-Agent", HealthCheck::USER_AGENT);
        request.responseHeaders.emplace_back("Content-Type", "text/html");
        // The response already has its content type here, and the report is expected once
        // onResponseHeaders has returned.
        request->startRequest(-1);
        request->onResponseHeaders();
        EXPECT_EQ(std::string(c.expected) + "|4660", FieldRequest::header(request.responseHeaders, "x-qvHealthCheck"))
            << c.name;
        EXPECT_EQ("4660", FieldRequest::header(request.responseHeaders, "x-qvAgentId")) << c.name;
    }
}

}  // namespace
