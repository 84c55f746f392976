/*
 * Receives the monitoring beacons of the JavaScript agent in two request forms and passes each
 * accepted one on as an end-user action record. The constructors take the session from the request
 * data into the sensor's session state, which signal later consults to refuse blocked or excluded
 * applications. processRequest opens the answer, writes the cookies, calls signal and then builds
 * a text of fields separated by "|" that starts with the outcome. The same text carries the
 * current agent name, version and configuration back to the browser. QueryParameterList and
 * BeaconCookieData do the parsing for the two forms.
 */
#include "technology/webserver/BeaconSpecialRequests.h"

#include <apr_time.h>

#include "technology/webserver/CookieDomainResolver.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/KivoSensor.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportPool.h"
#include "util/Bin.h"
#include "util/ByteString.h"
#include "util/SecretMasking.h"
#include "util/StringTokenizer.h"

namespace technology::ws {

namespace {

// The record could not go out: the agent learns it from the answer.
constexpr const char* NOT_SENT = "FL(Webserver,NotSent)";

// Ends the beacon's record; the answer says whether it went out.
template <typename Report>
bool endRecord(Report& report, util::String& status) {
    // The record has to be ended first, because wasLastRecordSent is asked about the one just
    // finished.
    report.endEndUserAction();
    if (!report.wasLastRecordSent()) {
        status = NOT_SENT;
        return false;
    }
    status = "OK(Webserver)";
    return true;
}

util::Bin toBin(const util::ByteString& bytes) {
    return bytes.isEmpty() ? util::Bin() : util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A beacon's texts go out with their secrets masked.
util::String masked(const util::String& text) { return util::maskQuerySecrets(text.c_str()); }
// The length is taken from the masked text, since masking can change it.
util::ByteString maskedBody(const util::ByteString& body) {
    if (body.isEmpty()) return body;
    const util::String text =
        util::maskQuerySecrets(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
    return util::ByteString(text.c_str(), text.length());
}

// A missing header gives the empty text, so callers can put the result into a record without a
// test.
util::String header(Request& request, const char* name) {
    util::String value;
    if (!request.getRequestHeader(name, value)) value.clear();
    return value;
}

// apr_time_now counts microseconds.
int64_t nowMillis() { return static_cast<int64_t>(apr_time_now() / 1000); }

// The fields after the status that both beacons append; each value passes encode.
template <typename Encode>
void appendAgentFields(util::String& text, KivoApplication& application, const util::String& agentName,
                       const util::String& configurationText, bool disabled, Encode encode) {
    const config::ApplicationConfiguration& configuration = application.getConfiguration();
    text.append("|name=").append(encode(agentName));
    // Encoded whatever encode does: the configuration text has its own "|" and "=", which would
    // otherwise read as further fields of the answer.
    text.append("|config=").append(util::Url::percentEncode(configurationText));
    text.append("|featureHash=").append(encode(configuration.getKeySuffix()));
    text.append("|version=").append(encode(configuration.agentVersion.get()));
    text.append("|buildNumber=").append(encode(configuration.buildNumber.get()));
    text.append("|lastModification=").append(util::String::valueOf(nowMillis()));
    if (disabled) text.append("|enabled=false");
}

}  // namespace

// Keeps each name and value both as received and decoded: lookups compare the decoded form,
// toQueryString writes the received one. From "a=1&b&=x" come a with "1" and b with an empty
// value; "=x" has no name and is left out.
QueryParameterList::QueryParameterList(const util::String& query) {
    if (query.isEmpty()) return;
    util::ArrayList<util::String> items;
    query.split('&', false, items);
    for (uint64_t i = 0; i < items.size(); ++i) {
        const util::String& item = items.get(i);
        Entry entry;
        // Only the first "=" separates, so "a=b=c" gives the value "b=c".
        const int32_t equals = item.indexOf('=');
        if (equals < 0) {
            entry.name = item;
        } else {
            if (equals == 0) continue;
            entry.name = item.substring(0, equals);
            entry.value = item.substring(equals + 1);
        }
        entry.decodedName = util::Url::percentDecode(entry.name);
        entry.decodedValue = util::Url::percentDecode(entry.value);
        entries_.push_back(entry);
    }
}

bool QueryParameterList::contains(const util::String& name) const {
    for (const Entry& entry : entries_) {
        if (entry.decodedName.equals(name)) return true;
    }
    return false;
}

// The first of several equal names wins. A missing name and an empty value both give the empty
// text; contains tells them apart.
util::String QueryParameterList::get(const util::String& name) const {
    for (const Entry& entry : entries_) {
        if (entry.decodedName.equals(name)) return entry.decodedValue;
    }
    return util::String();
}

// Appends without replacing, so get still returns an earlier entry of the same name.
void QueryParameterList::add(const util::String& decodedName, const util::String& decodedValue) {
    entries_.push_back(
        {decodedName, util::Url::percentEncode(decodedName), decodedValue, util::Url::percentEncode(decodedValue)});
}

// An item that came without "=" is written with one: "b" becomes "b=".
util::String QueryParameterList::toQueryString() const {
    util::String text;
    for (const Entry& entry : entries_) {
        if (!text.isEmpty()) text.append('&');
        text.append(entry.name).append('=').append(entry.value);
    }
    return text;
}

// Accepts two layouts. A text with ";" or without "&" is a list such as
// "qvCookie=abc;qvLatC=120p4;app=shop$"; anything else is an ordinary query, of which only the
// application is taken. The fields that are not found keep their values, and a later piece of the
// same kind overwrites an earlier one.
void BeaconCookieData::fill(const util::String& text, const util::String& suffix) {
    if (text.indexOf(';') >= 0 || text.indexOf('&') < 0) {
        util::String whole = text + suffix;
        const int32_t dollar = whole.indexOf('$');
        // The cut comes before the decoding, so a "$" that is percent-encoded within a value
        // survives. With the suffix "$" the whole text is kept when it has no "$" of its own.
        if (dollar >= 0) whole = whole.substring(0, dollar);
        util::ArrayList<util::String> pieces;
        // Decoding precedes the split, so an encoded ";" separates pieces as well.
        util::Url::percentDecode(whole).split(';', false, pieces);
        for (uint64_t i = 0; i < pieces.size(); ++i) {
            const util::String& piece = pieces.get(i);
            if (piece.startsWith("qvCookie=")) {
                sessionCookie = piece.substring(9);
                hasSessionCookie = true;
            } else if (piece.startsWith("qvLatC=")) {
                latency = piece.substring(7);
            } else if (piece.startsWith("referer=")) {
                referer = piece.substring(8);
            } else if (piece.startsWith("app")) {
                // Four characters are "app=", so both "app" and "app=" give an empty application,
                // yet hasApplication is set.
                application = piece.length() > 4 ? piece.substring(4) : util::String();
                hasApplication = true;
            }
        }
        return;
    }
    util::ArrayList<util::String> pieces;
    text.split('&', false, pieces);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        const util::String& piece = pieces.get(i);
        // Here the value stays as received, without percent-decoding, and hasApplication is left
        // alone.
        if (piece.startsWith("app")) application = piece.length() > 4 ? piece.substring(4) : util::String();
    }
}

// Builds "agentUri=...|domain=...", followed by "|" and the options when there are some. The debug
// address is used if either the configuration or this request asks for it.
util::String agentConfigurationText(KivoApplication& application, SubAgentCore& core, Request& request,
                                    const config::WebserverConfiguration& configuration, bool debugAgentRequested) {
    const config::ApplicationConfiguration& settings = application.getConfiguration();
    const bool debug =
        configuration.kivoSensorConfig.debuggingState.get().isDebugJavaScriptAgent() || debugAgentRequested;
    util::String domain = settings.cookieDomain.get();
    // A configured domain is used as it stands. One derived from the host is lower-cased and
    // checked, and if it fails the check the field goes out empty rather than carrying text chosen
    // by the client.
    if (domain.isEmpty()) {
        // Taken from the request's host: only host-name characters pass.
        domain = core.getCookieDomain(request.getHostName()).deepCopy();
        domain.toLowerCase();
        if (!CookieDomainResolver::isValidHostText(domain)) domain.clear();
    }
    util::String text("agentUri=");
    text.append(debug ? settings.debugAgentUri.get() : settings.agentUri.get()).append("|domain=").append(domain);
    if (!settings.agentOptions.get().isEmpty()) text.append("|").append(escapePercent(settings.agentOptions.get()));
    return text;
}

// Reads the latency cookie first, because a cross-origin beacon then replaces it with the value
// from its query. Only an Origin header together with a session cookie in the query turns cors_
// on; with Origin alone the beacon is treated like a same-origin one.
AgentReportSpecialRequest::AgentReportSpecialRequest(util::Log* log, Request& request, KivoSensor& sensor,
                                                     config::WebserverConfiguration& configuration)
    : SpecialRequest(log, request), sensor_(sensor), configuration_(configuration) {
    query_ = request.getUrl().getQuery();
    util::String latency;
    if (!request.getRequestCookie("qvLatC", latency)) latency.clear();
    cookieData_.fill(query_, "$");
    if (request.getRequestHeader("Origin", origin_)) {
        if (cookieData_.hasSessionCookie) {
            cors_ = true;
            latency = cookieData_.latency;
            corsReferer_ = cookieData_.referer;
            // The literal text "null" stands for no session, so the session state is left as it
            // is.
            if (!cookieData_.sessionCookie.equals("null")) {
                sensor.getSessionState().readSessionCookie(cookieData_.sessionCookie);
            }
        } else {
            debug(
                "possible CORS agent report request detected but query is either empty or does not contain "
                "session cookie => ignoring it");
        }
    } else {
        origin_.clear();
    }
    if (!latency.isEmpty()) {
        // Only the first token counts: "120p4" gives 120. If it is no number, latency_ keeps its
        // initial value.
        util::StringTokenizer tokens(latency, "p", false, true);
        int32_t value = 0;
        if (tokens.hasMoreTokens() && util::String::parseInt(tokens.nextToken().c_str(), value)) latency_ = value;
    }
}

// A cross-origin beacon can bring the page address in its query, and that one takes precedence
// over the base class's answer.
util::String AgentReportSpecialRequest::getReferer(Request& request) {
    if (cors_ && !corsReferer_.isEmpty()) return corsReferer_;
    return SpecialRequest::getReferer(request);
}

std::unique_ptr<KivoApplication> AgentReportSpecialRequest::getApplication(Request& request) {
    if (cookieData_.application.isEmpty()) return nullptr;
    return applicationFromQueryParameter(log_, request, configuration_.kivoSensorConfig, cookieData_.application);
}

// Runs the checks from the application to the data and sends the record only when all pass. status
// starts as an open "FL(Webserver," that each refusal completes, for example to
// "FL(Webserver,Blocked)"; once a record has been ended, endRecord overwrites it as a whole.
bool AgentReportSpecialRequest::signal(util::String& status) {
    status = "FL(Webserver,";
    if (application_ == nullptr || !application_->capturesUserSide()) {
        debug("Discarding monitor signal: KIVO not enabled");
        status.append("KivoDisabled)|enabled=false");
        return false;
    }
    // The state is kept per application under its name key, so one session can be refused for one
    // application and accepted for another.
    const int32_t state = sensor_.getSessionState().getAppState(application_->getNameKey());
    if (state == StateCookie::BLOCKED) {
        debug("Discarding monitor signal: application blocked");
        status.append("Blocked)");
        return false;
    }
    if (state == StateCookie::EXCLUDED) {
        debug("Discarding monitor signal: application blocked because of percentage");
        status.append("Percentage)");
        return false;
    }
    util::String cookie;
    // A same-origin beacon must carry some Cookie header; a cross-origin one has already brought
    // its session in the query.
    if (!cors_ && !request_.getRequestHeader("Cookie", cookie)) {
        debug("Discarding monitor signal: neither cookie nor CORS data found");
        status.append("NoCookies)");
        return false;
    }
    const util::String userAgent = header(request_, "User-Agent");
    const util::String clientIp = request_.getClientIp(configuration_.headerNames2.get());
    util::ByteString body;
    if (request_.getMethod().equals("POST")) {
        const int32_t result = readBody(body);
        // A failed read does not reject the beacon. Whatever was read is dropped, and the query
        // can still be reported alone. A request that simply has no body is not logged.
        if (result != BODY_READ) {
            body.clear();
            if (result != NO_BODY) debug("Unable to retrieve POST body of JS agent report");
        }
    }
    // Answered before the test for data, so a probe with neither query nor body still gets the
    // agent id, provided it passed the checks above.
    util::String probe;
    if (request_.getRequestHeader("x-qvHealthCheck", probe)) {
        request_.setResponseHeader(
            "x-qvAgentId",
            util::String::valueOf(static_cast<int64_t>(request_.getCore().getSubAgentConfigurationId())));
    }
    // Either of the two is enough for a record.
    if (query_.isEmpty() && body.isEmpty()) {
        debug("Discarding monitor signal: no data submitted");
        status.append("noParam)");
        return false;
    }
    ReportPool& pool = *request_.getCore().getReportPool();
    BorrowedReport report(pool);
    // The fields below belong between this call and the endEndUserAction in endRecord, so a new
    // field has to be put before the return.
    report->beginEndUserAction(pool.getSubAgentId());
    report->putLong(REPORT_KEY_ACTION_TIME, configuration_.currentTime());
    // Query, body and referer can contain secrets of the monitored page and are masked before they
    // enter the record.
    report->putString(REPORT_KEY_ACTION_QUERY, masked(query_).c_str());
    report->putBlob(REPORT_KEY_ACTION_BODY, toBin(maskedBody(body)));
    report->putString(REPORT_KEY_ACTION_SESSION_ID, beaconSessionId(sensor_).c_str());
    report->putString(REPORT_KEY_ACTION_REFERER, masked(getReferer(request_)).c_str());
    report->putString(REPORT_KEY_ACTION_USER_AGENT, userAgent.c_str());
    report->putString(REPORT_KEY_ACTION_CLIENT_IP, clientIp.c_str());
    report->putUtf8String(REPORT_KEY_ACTION_APPLICATION, beaconApplicationName(sensor_, application_).c_str());
    report->putInt(REPORT_KEY_ACTION_LATENCY, latency_);
    return endRecord(*report, status);
}

// The status is 200 even for a refused beacon; the browser agent learns the outcome from the text.
// signal has to run before the session is serialized, so that the answer follows the decision on
// this beacon.
bool AgentReportSpecialRequest::processRequest(bool debugAgentRequested) {
    if (!beginAnswer(200)) return false;
    // A preflight carries no beacon, so it is answered before cookies are written or a record is
    // made.
    if (request_.getMethod().equals("OPTIONS")) {
        debug("sending an empty response for an OPTIONS beacon request");
        request_.setResponseHeader("Content-Type", "text/plain; charset=utf-8");
        request_.setResponseHeader("Content-Length", "0");
        request_.endDirectResponse();
        return true;
    }
    sensor_.writeResponseCookies();
    request_.setResponseHeader("Cache-Control", "no-cache");
    util::String text;
    const bool sent = signal(text);
    // A cross-origin agent passes its session in the query, so it gets the updated one in the
    // text. A refused beacon gets none.
    if (sent && cors_) {
        text.append("|qvCookie=").append(util::Url::percentEncode(sensor_.getSessionState().serialize()));
    }
    // Also done after a refusal, so that a browser whose beacon was discarded still receives the
    // current configuration.
    if (application_ != nullptr) {
        const bool disabled =
            sensor_.getSessionState().getAppState(application_->getNameKey()) == StateCookie::EXCLUDED;
        appendAgentFields(
            text, *application_, configuration_.kivoSensorConfig.getAgentName(),
            agentConfigurationText(*application_, request_.getCore(), request_, configuration_, debugAgentRequested),
            disabled, [](const util::String& value) { return value; });
    }
    // Names the caller's own origin, and only when the query brought a session cookie.
    if (cors_) request_.setResponseHeader("Access-Control-Allow-Origin", origin_);
    request_.setResponseHeader("Content-Type", "text/plain; charset=utf-8");
    return finishAnswer(text);
}

// The session comes from the parameter "session" if there is one; the text "null" again means
// none.
BeaconNGSpecialRequest::BeaconNGSpecialRequest(util::Log* log, Request& request, KivoSensor& sensor,
                                               config::WebserverConfiguration& configuration, const util::String& query)
    : SpecialRequest(log, request), parameters_(query), configuration_(configuration), sensor_(sensor) {
    if (parameters_.contains("session")) {
        const util::String session = parameters_.get("session");
        if (!session.equals("null")) sensor.getSessionState().readSessionCookie(session);
    }
}

// The parameter counts even when it is empty, unlike in AgentReportSpecialRequest, where an empty
// referer falls back to the base class.
util::String BeaconNGSpecialRequest::getReferer(Request& request) {
    if (parameters_.contains("referer")) return parameters_.get("referer");
    return SpecialRequest::getReferer(request);
}

std::unique_ptr<KivoApplication> BeaconNGSpecialRequest::getApplication(Request& request) {
    if (!parameters_.contains("app")) return nullptr;
    return applicationFromQueryParameter(log_, request, configuration_.kivoSensorConfig, parameters_.get("app"));
}

// Makes the same application checks as the other beacon but asks for neither a Cookie header nor
// any data. Each refusal sets a complete status, and processRequest then sends that status with
// nothing after it.
bool BeaconNGSpecialRequest::signal(util::String& status) {
    if (application_ == nullptr || !application_->capturesUserSide()) {
        debug("Discarding BeaconSignalNG: KIVO not enabled");
        status = "FL(Webserver,KivoDisabled)";
        return false;
    }
    const int32_t state = sensor_.getSessionState().getAppState(application_->getNameKey());
    if (state == StateCookie::BLOCKED) {
        debug("Discarding BeaconSignalNG: application blocked");
        status = "FL(Webserver,Blocked)";
        return false;
    }
    if (state == StateCookie::EXCLUDED) {
        debug("Discarding BeaconSignalNG: application blocked because of percentage");
        status = "FL(Webserver,Percentage)";
        return false;
    }
    ReportPool& pool = *request_.getCore().getReportPool();
    BorrowedReport report(pool);
    report->beginEndUserAction(pool.getSubAgentId());
    report->putLong(REPORT_KEY_ACTION_TIME, configuration_.currentTime());
    report->putString(REPORT_KEY_ACTION_QUERY, masked(request_.getUrl().getQuery()).c_str());
    report->putString(REPORT_KEY_ACTION_SESSION_ID, beaconSessionId(sensor_).c_str());
    report->putString(REPORT_KEY_ACTION_REFERER, masked(getReferer(request_)).c_str());
    report->putString(REPORT_KEY_ACTION_USER_AGENT, header(request_, "User-Agent").c_str());
    report->putString(REPORT_KEY_ACTION_CLIENT_IP, request_.getClientIp(configuration_.headerNames2.get()).c_str());
    report->putUtf8String(REPORT_KEY_ACTION_APPLICATION, beaconApplicationName(sensor_, application_).c_str());
    util::ByteString body;
    // A request without a body lands here too: the event is logged and the record still goes out,
    // with an empty body.
    if (readBody(body) != BODY_READ) {
        debug("Unable to retrieve POST body of BeaconSignalNG");
        body.clear();
    }
    report->putBlob(REPORT_KEY_ACTION_BODY, toBin(maskedBody(body)));
    return endRecord(*report, status);
}

// The answer's headers and cookies are set before signal runs, so they are the same for accepted
// and refused beacons.
bool BeaconNGSpecialRequest::processRequest(bool debugAgentRequested) {
    if (!beginAnswer(200, "BeaconNGSpecialRequest: preparing response failed")) return false;
    util::String origin;
    if (request_.getRequestHeader("Origin", origin)) request_.setResponseHeader("Access-Control-Allow-Origin", origin);
    request_.setResponseHeader("Cache-Control", "no-cache");
    request_.setResponseHeader("Content-Type", "text/plain; charset=utf-8");
    sensor_.writeResponseCookies();
    util::String text;
    // True implies that application_ is set, which is why it is used below without a test.
    if (signal(text)) {
        StateCookie& session = sensor_.getSessionState();
        // The client itself asks for the session by sending flavor=cors; the Origin header plays
        // no part in it.
        if (parameters_.get("flavor").equals("cors")) {
            text.append("|session=").append(util::Url::percentEncode(session.serialize()));
        }
        const bool disabled = session.getAppState(application_->getNameKey()) == StateCookie::EXCLUDED;
        // Here every value is percent-encoded, so a "|" within an agent name or version cannot be
        // taken for the start of a new field.
        appendAgentFields(
            text, *application_, configuration_.kivoSensorConfig.getAgentName(),
            agentConfigurationText(*application_, request_.getCore(), request_, configuration_, debugAgentRequested),
            disabled, [](const util::String& value) { return util::Url::percentEncode(value); });
    }
    return finishAnswer(text, "BeaconNGSpecialRequest: setting response body failed");
}

}  // namespace technology::ws
