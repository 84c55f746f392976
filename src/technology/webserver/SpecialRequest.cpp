/*
 * Decides from a request's path and query whether the sub-agent answers it, and supplies the
 * answer steps that the special requests share. recognizeSpecialRequest() tests the path as a
 * monitor path, then as an agent file, and only for a match asks whether the sensor is active. A
 * monitor path is then sorted by its query in monitorRequest(), while an agent file gets a key
 * from agentKey(). When the resulting object is processed, beginAnswer() has to succeed before
 * finishAnswer() is called, because both may end the direct response.
 */
#include "technology/webserver/SpecialRequest.h"

#include <cstdarg>

#include "technology/webserver/AgentSpecialRequest.h"
#include "technology/webserver/BeaconSpecialRequests.h"
#include "technology/webserver/DiagnosticSpecialRequests.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/KivoSensor.h"
#include "technology/webserver/MobileSpecialRequests.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ByteString.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

constexpr const char* BUILT_IN_MONITOR_NAME = "quorVanelMonitor";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The second lookup runs only when the first header is absent. When both fail, a new empty string
// is returned, so nothing a failed lookup left in referer gets out.
util::String SpecialRequest::getReferer(Request& request) {
    util::String referer;
    if (request.getRequestHeader("x-qvreferer", referer) || request.getRequestHeader("Referer", referer)) {
        return referer;
    }
    return util::String();
}

util::Url SpecialRequest::getPageUrl(Request& request) {
    util::Url page(request.getUrl());
    const util::String referer = getReferer(request);
    // Parsed into an object of its own, so a referer that does not parse leaves page at the
    // request's URL.
    util::Url parsed;
    if (!referer.isEmpty() && parsed.parse(referer)) {
        parsed.setFragment(util::String());
        page = parsed;
    }
    return page;
}

std::unique_ptr<KivoApplication> SpecialRequest::getApplication(Request&) { return nullptr; }

// The text is formatted only after the flag and the log level allow it, so a disabled debug line
// costs just the tests.
void SpecialRequest::debug(const char* format, ...) {
    if (log_ == nullptr || !WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS) ||
        !util::Log::isLoggable(log_, util::Log::DEBUG)) {
        return;
    }
    va_list args;
    va_start(args, format);
    util::String text;
    text.vformat(format, args);
    va_end(args);
    // Passed through "%s" because the finished text may hold "%" from a URL or header, which must
    // not be read as a format again.
    util::Log::logAt(log_, util::Log::DEBUG, "%s", text.c_str());
}

bool SpecialRequest::beginAnswer(int32_t status, const char* failure) {
    if (!request_.beginDirectResponse()) {
        debug("%s", failure != nullptr ? failure : "prepareResponse failed");
        return false;
    }
    if (!request_.setResponseStatus(status)) {
        debug("%s", failure != nullptr ? failure : "setting response status failed");
        // The direct response has already begun here, so it is ended before giving up. A caller
        // that gets false must not go on to finishAnswer(), which would end it a second time.
        request_.endDirectResponse();
        return false;
    }
    return true;
}

bool SpecialRequest::finishAnswer(const util::String& body, const char* failure) {
    const bool written =
        request_.writeResponseBody(reinterpret_cast<const uint8_t*>(body.c_str()), static_cast<int64_t>(body.length()));
    if (!written) debug("%s", failure);
    // Ended after a failed write too, since beginAnswer() left it open; the result still tells the
    // caller about the failure.
    request_.endDirectResponse();
    return written;
}

int32_t SpecialRequest::readBody(util::ByteString& body, int64_t maximum) {
    return request_.readRequestBody(body, maximum);
}

bool NoopSpecialRequest::processRequest(bool) { return beginAnswer(200) && finishAnswer("FL(Webserver)"); }

// Accepts a path that ends with the configured or the built-in name, provided the name starts a
// path segment. "/app/quorVanelMonitor" passes; in "/app/xquorVanelMonitor" the name is found at
// index 6 with "x" before it, so the path is refused. The character test looks at the first
// occurrence of each name, and a name at index 0 needs no "/" before it.
bool isMonitorPath(const util::String& path, const util::String& monitorName) {
    // Asked on every request: made once and shared.
    static const util::String builtIn(BUILT_IN_MONITOR_NAME);
    if (!path.endsWith(monitorName) && !path.endsWith(builtIn)) return false;
    const int32_t configured = monitorName.isEmpty() ? -1 : path.indexOf(monitorName);
    if (configured > 0 && path.c_str()[configured - 1] != '/') return false;
    const int32_t fixed = path.indexOf(builtIn);
    if (fixed >= 1 && path.c_str()[fixed - 1] != '/') return false;
    return true;
}

// Tests the longer names first because they contain the shorter ones. With the agent name "qva", a
// path with "qvadbg_bootstrap" also contains "qvadbg", and "qva_bootstrap" would pass the plain
// agent test below, as "_" follows the name. Changing the order would give such files the wrong
// kind.
int32_t agentFileKind(const util::String& path, const util::String& agentName, util::String& matched) {
    if (!path.endsWith(".js")) return -1;
    const util::String bootstrap = agentName + "_bootstrap";
    const util::String debugBootstrap = agentName + "dbg_bootstrap";
    const util::String debugAgent = agentName + "dbg";
    if (path.indexOf(bootstrap) >= 0) {
        matched = bootstrap;
        return AgentSpecialRequest::BOOTSTRAP_AGENT;
    }
    if (path.indexOf(debugBootstrap) >= 0) {
        matched = debugBootstrap;
        return AgentSpecialRequest::DEBUG_BOOTSTRAP_AGENT;
    }
    if (path.indexOf(debugAgent) >= 0) {
        matched = debugAgent;
        return AgentSpecialRequest::DEBUG_AGENT;
    }
    const int32_t at = agentName.isEmpty() ? -1 : path.indexOf(agentName);
    if (at < 0) return -1;
    // The plain name may be followed by digits but then needs "_". For "qva" and "/qva123_x.js",
    // at is 1, next moves from 4 to 7 and finds "_", so it is an agent file; "/qva.js" stops at
    // "." and is none.
    int32_t next = at + agentName.length();
    while (next < path.length() && isDigit(path.c_str()[next])) ++next;
    if (next >= path.length() || path.c_str()[next] != '_') return -1;
    matched = agentName;
    return AgentSpecialRequest::AGENT;
}

namespace {

// Builds the key under which the agent file is asked for. A bootstrap agent depends on the
// application in the "app" parameter, not on the file name; the other kinds use the part of the
// path from the name up to ".js".
util::String agentKey(Request& request, const util::String& path, int32_t kind, const util::String& matched,
                      const util::String& agentName) {
    if (kind == AgentSpecialRequest::BOOTSTRAP_AGENT || kind == AgentSpecialRequest::DEBUG_BOOTSTRAP_AGENT) {
        util::String application;
        if (!request.getUrl().getParameter("app", application) || application.isEmpty()) {
            return "bootstrap_Default Application";
        }
        return "bootstrap_" + util::Url::percentDecode(application);
    }
    const int32_t a = path.indexOf(matched);
    // Searched from the name onwards, so a ".js" earlier in the path does not cut the key.
    const int32_t b = a < 0 ? -1 : path.indexOf(util::String(".js"), a);
    if (a < 0 || b <= 0) return util::String();
    if (kind == AgentSpecialRequest::AGENT) return path.substring(a, b);
    // The debug name is replaced by the plain one, so "qvadbg12_x.js" and "qva12_x.js" both give
    // the key "qva12_x".
    return agentName + path.substring(a + matched.length(), b);
}

std::unique_ptr<SpecialRequest> monitorRequest(util::Log* log, Request& request,
                                               config::WebserverConfiguration& configuration, KivoSensor& sensor) {
    const util::String query = request.getUrl().getQuery();
    // The type counts only as the first parameter; a query with "type=" further back goes on to
    // the prefix tests below.
    if (query.startsWith("type=")) {
        const QueryParameterList parameters(query);
        const util::String type = parameters.get("type");
        // Tested before the method, so these two types are taken with any method, while the types
        // below need POST.
        if (type.equals("m") || type.equals("mts")) {
            return std::make_unique<MobileBeaconNGSpecialRequest>(log, request, configuration, true);
        }
        if (request.getMethod().equalsIgnoreCase("POST")) {
            if (type.equalsIgnoreCase("mobileinfo")) {
                return std::make_unique<MobileRUMCollectorSpecialRequest>(log, request, configuration, true,
                                                                          MobileRUMCollectorSpecialRequest::MOBILE_INFO,
                                                                          parameters.get("appName"));
            }
            if (type.equals("js")) {
                return std::make_unique<BeaconNGSpecialRequest>(log, request, sensor, configuration, query);
            }
            QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                             "special request ignored because unsupported beacon type '%s' received",
                             textForLog(type).c_str());
            // An unsupported type still gets an answer from the sub-agent; a null result would
            // leave the request to the web application.
            return std::make_unique<NoopSpecialRequest>(log, request);
        }
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "special request ignored because KIVO beacon signal was not sent using POST method");
        return std::make_unique<NoopSpecialRequest>(log, request);
    }
    struct Prefix {
        const char* text;
        int32_t mobileKind;  // -1: not a mobile request
    };
    static const Prefix MOBILE[] = {{"info", MobileRUMCollectorSpecialRequest::INFO},
                                    {"status", MobileRUMCollectorSpecialRequest::STATUS},
                                    {"crash", MobileRUMCollectorSpecialRequest::CRASH}};
    // Only the start of the query is compared, so "crash&a=1" counts as "crash".
    for (const Prefix& prefix : MOBILE) {
        if (query.startsWith(prefix.text)) {
            return std::make_unique<MobileRUMCollectorSpecialRequest>(log, request, configuration, true,
                                                                      prefix.mobileKind, util::String());
        }
    }
    if (query.startsWith("debuginfo")) {
        return std::make_unique<DebugInfoPageSpecialRequest>(
            log, request, request.getCore(), configuration,
            configuration.getSubAgentConfiguration(static_cast<int64_t>(request.getCore().getSubAgentId())),
            sensor.getSessionState());
    }
    if (query.startsWith("bwstate")) return std::make_unique<BandwidthSpecialRequest>(log, request);
    // The fallback for a monitor path: an empty query or one that no test above knows ends here.
    return std::make_unique<AgentReportSpecialRequest>(log, request, sensor, configuration);
}

}  // namespace

std::unique_ptr<SpecialRequest> recognizeSpecialRequest(util::Log* log, Request& request,
                                                        config::WebserverConfiguration& configuration,
                                                        KivoSensor& sensor) {
    const config::KivoSensorConfig& kivo = configuration.kivoSensorConfig;
    const util::String path = request.getUrl().getPath();
    const bool monitor = isMonitorPath(path, kivo.getMonitorName());
    util::String matched;
    const util::String agentName = kivo.getAgentName();
    // A monitor path is not tested as an agent file, so it wins when a path could be both.
    const int32_t kind = monitor ? -1 : agentFileKind(path, agentName, matched);
    // Ordinary requests leave here, before the sensor is asked and without a debug line.
    if (!monitor && kind < 0) return nullptr;
    if (!sensor.isKivoActive()) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "special request ignored because KIVO is not active");
        return nullptr;
    }
    if (monitor) return monitorRequest(log, request, configuration, sensor);
    return std::make_unique<AgentSpecialRequest>(log, request, sensor, kivo,
                                                 agentKey(request, path, kind, matched, agentName), kind);
}

// For text that later passes through a printf-style format: "50%" becomes "50%%", which such a
// format turns back into "50%".
util::String escapePercent(const util::String& text) {
    if (text.indexOf('%') < 0) return text;
    util::String out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char c = text.c_str()[i];
        out.append(c);
        if (c == '%') out.append('%');
    }
    return out;
}

util::String beaconSessionId(KivoSensor& sensor) {
    StateCookie& session = sensor.getSessionState();
    util::String id = session.getSessionId();
    if (session.hasMobileCookie()) id.append("_h");
    return id;
}

util::String beaconApplicationName(KivoSensor& sensor, KivoApplication* application) {
    StateCookie& session = sensor.getSessionState();
    // Without an application nothing was replaced, so the mobile cookie's name still applies; if
    // there is no such name either, the result is empty.
    const bool replaced = application != nullptr && application->isNameReplaced();
    if (session.hasMobileCookie() && !session.getMobileAppName().isEmpty() && !replaced) {
        return session.getMobileAppName();
    }
    return application != nullptr ? application->getName() : util::String();
}

}  // namespace technology::ws
