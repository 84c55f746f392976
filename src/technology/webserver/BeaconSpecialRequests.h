// The beacons of the JavaScript agent: the monitor signal (AgentReportSpecialRequest, any
// monitor-path request that no other special request claims) and BeaconNGSpecialRequest (a POST
// with the query parameter type "js"). Each becomes one end-user action record for the master and
// is answered with a status text, "OK(Webserver)" when the record went out, else "FL(Webserver,"
// with a reason and ")", followed by the JavaScript agent's configuration.
//
// In CORS mode the browser cannot send the page's cookies: the agent passes the session cookie
// inside the beacon, and the answer hands the new session state back.
#pragma once

#include <cstdint>
#include <vector>

#include "technology/webserver/SpecialRequest.h"
#include "util/String.h"

namespace technology::ws {

class StateCookie;
class SubAgentCore;

// The parameters of a query in their order. Lookups compare the decoded name exactly and give the
// decoded value of the first match.
class QueryParameterList {
public:
    struct Entry {
        util::String decodedName;
        util::String name;
        util::String decodedValue;
        util::String value;
    };

    QueryParameterList() = default;
    // Split at "&"; an item without "=" is a name with an empty value; one whose name before its
    // first "=" is empty is dropped.
    explicit QueryParameterList(const util::String& query);

    bool contains(const util::String& name) const;
    // Empty when absent.
    util::String get(const util::String& name) const;
    void add(const util::String& decodedName, const util::String& decodedValue);
    util::String toQueryString() const;
    const std::vector<Entry>& getEntries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// What a monitor signal's query carries in place of the page's cookies.
struct BeaconCookieData {
    util::String sessionCookie;
    util::String latency;
    util::String referer;
    util::String application;
    bool hasSessionCookie = false;
    bool hasApplication = false;

    // From a text and a suffix (the suffix is appended before the text is cut at its first "$").
    void fill(const util::String& text, const util::String& suffix);
};

// "agentUri=..|domain=..", then "|" and the agent options with "%" doubled when there are any.
util::String agentConfigurationText(KivoApplication& application, SubAgentCore& core, Request& request,
                                    const config::WebserverConfiguration& configuration, bool debugAgentRequested);

class AgentReportSpecialRequest : public SpecialRequest {
public:
    AgentReportSpecialRequest(util::Log* log, Request& request, KivoSensor& sensor,
                              config::WebserverConfiguration& configuration);

    util::String getReferer(Request& request) override;
    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return true; }
    const char* getName() override { return "AgentReport"; }
    std::unique_ptr<KivoApplication> getApplication(Request& request) override;

    bool isCors() const { return cors_; }
    int32_t getLatency() const { return latency_; }
    const BeaconCookieData& getCookieData() const { return cookieData_; }

private:
    // True when the record went out; status gets the "FL(Webserver," reason otherwise.
    bool signal(util::String& status);

    KivoSensor& sensor_;
    config::WebserverConfiguration& configuration_;
    BeaconCookieData cookieData_;
    util::String corsReferer_;
    util::String origin_;
    bool cors_ = false;
    int32_t latency_ = -1;
    util::String query_;
};

class BeaconNGSpecialRequest : public SpecialRequest {
public:
    BeaconNGSpecialRequest(util::Log* log, Request& request, KivoSensor& sensor,
                           config::WebserverConfiguration& configuration, const util::String& query);

    util::String getReferer(Request& request) override;
    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return true; }
    const char* getName() override { return "BeaconNG"; }
    std::unique_ptr<KivoApplication> getApplication(Request& request) override;

private:
    bool signal(util::String& status);

    QueryParameterList parameters_;
    config::WebserverConfiguration& configuration_;
    KivoSensor& sensor_;
};

}  // namespace technology::ws
