/*
 * Finds the configured application that a request belongs to and wraps it, together with the
 * reason for the choice, for the rest of the request. detectApplication tries the sources in a
 * fixed order and stops at the first that answers: the request header, the mobile name held by the
 * session cookie, then the URL patterns, whose lookup also yields the default application or one
 * made from host and port. The resulting object keeps no copy of the settings: its queries read
 * the configuration it refers to, and its ETag methods build a short-lived ETagModifier for each
 * call.
 */
#include "technology/webserver/KivoApplication.h"

#include <apr.h>

#include "technology/webserver/ETagModifier.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/UserAgent.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/Log.h"
#include "util/Url.h"

namespace technology::ws {

namespace {

// A user agent at most (sign -1), exactly (0) or at least (1) the matcher's version.
int32_t compareVersion(const UserAgent& agent, const config::BrowserMatcher& matcher) {
    // The minor version counts only when the major versions are equal: 10.2 against 9.8 gives 1,
    // although 2 is less than 8.
    if (agent.getMajor() != matcher.major) return agent.getMajor() < matcher.major ? -1 : 1;
    if (agent.getMinor() != matcher.minor) return agent.getMinor() < matcher.minor ? -1 : 1;
    return 0;
}

bool applies(const UserAgent& agent, const config::BrowserMatcher& matcher) {
    if (agent.getBrowser() != matcher.browser) return false;
    if (matcher.mobileFilter == config::BrowserMatcher::MOBILE_ONLY && !agent.isMobile()) return false;
    if (matcher.mobileFilter == config::BrowserMatcher::DESKTOP_ONLY && agent.isMobile()) return false;
    const int32_t order = compareVersion(agent, matcher);
    if (matcher.comparison == config::BrowserMatcher::AT_MOST) return order <= 0;
    if (matcher.comparison == config::BrowserMatcher::AT_LEAST) return order >= 0;
    return order == 0;
}

}  // namespace

// The request and the configuration are held by reference and must outlive this object. The
// pattern is a member of its own, so a caller may pass a local one, as detectApplication does with
// its matched pattern.
KivoApplication::KivoApplication(util::Log* log, Request& request, config::ApplicationConfiguration& configuration,
                                 int32_t reason, const config::StringPatternEx& pattern, bool nameReplaced)
    : log_(log),
      request_(request),
      configuration_(configuration),
      reason_(reason),
      pattern_(pattern),
      nameReplaced_(nameReplaced) {}

// Returns string literals, so the caller neither frees nor copies the result.
const char* KivoApplication::reasonText(int32_t reason) {
    switch (reason) {
        case REASON_AUTO_DETECTED:
            return "auto detected";
        case REASON_RULE_MATCHED:
            return "rule matched";
        case REASON_MOBILE_COOKIE:
            return "mobile nxi cookie";
        case REASON_REQUEST_HEADER:
            return "request header";
        case REASON_MOBILE_MESSAGE:
            return "mobile message segments";
        default:
            return "unknown";
    }
}

util::String KivoApplication::toString() const {
    const int32_t kind = configuration_.getKind();
    const char* type = kind == config::ApplicationConfiguration::KIND_WEBSITE  ? "website"
                       : kind == config::ApplicationConfiguration::KIND_MOBILE ? "mobile"
                                                                               : "unknown";
    const char* capture = capturesServerSide() && capturesUserSide() ? "both" : capturesServerSide() ? "server" : "off";
    util::String text = getName();
    text.append("(type=").append(type).append(", reason=").append(reasonText(reason_));
    text.append(", capture=").append(capture).append(")");
    return text;
}

// The exclude flag turns the matcher list into either a list of refused browsers (true) or a list
// of the only admitted ones (false). With an empty list the first form refuses nobody and the
// second refuses everybody. An exclude list is checked for emptiness first, which saves parsing
// the user agent in that case.
bool KivoApplication::isBrowserExcluded(const util::String& userAgentText) const {
    const bool exclude = configuration_.browserMatchersExclude.get();
    const util::ArrayList<config::BrowserMatcher>& matchers = configuration_.browserMatchers.get();
    if (exclude && matchers.size() == 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "Agent is configured to inject for all browsers");
        return false;
    }
    const UserAgent agent(userAgentText.c_str());
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "Checking User-Agent '%s|%s'",
                     agent.toString().c_str(), userAgentText.c_str());
    if (matchers.size() == 0) return true;
    // The first matcher that applies decides and later ones are not read. With exclude set and one
    // matcher "at most 8.0", version 7.5 of that browser returns true here, while 9.0 leaves the
    // loop and gets !exclude, which is false.
    for (uint64_t i = 0; i < matchers.size(); ++i) {
        const config::BrowserMatcher& matcher = matchers.get(i);
        if (!applies(agent, matcher)) continue;
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "Checking User-Agent '%s' against '%s'",
                         agent.toString().c_str(), matcher.toString().c_str());
        return exclude;
    }
    return !exclude;
}

bool KivoApplication::isClientAddressExcluded(const util::String& clientIp) const {
    return configuration_.isClientIpExcluded(clientIp);
}

bool KivoApplication::isBlockedByPercentage() { return configuration_.nextSamplingDecision(); }

bool KivoApplication::mayAttachMobileCrashReport() const { return configuration_.mayAttachMobileCrashReport(log_); }

// Has to run after detectApplication: that function takes a present header as the choice, so a
// header set earlier would override the cookie and the URL patterns. An application that was
// itself chosen by the header leaves the received value untouched.
void KivoApplication::setApplicationHeader() {
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION) ||
        reason_ == REASON_REQUEST_HEADER)
        return;
    const util::String value = configuration_.headerName();
    request_.setRequestHeader(HEADER, value);
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "setting new quorVanel application header to '%s'",
                     value.c_str());
}

void KivoApplication::prepareConditionalRequest() {
    ETagModifier(log_, request_, configuration_.agentUriTag.get()).handleIncoming();
}

void KivoApplication::handleConditionalResponse() {
    ETagModifier(log_, request_, configuration_.agentUriTag.get()).handleOutgoing();
}

// Does the same outgoing work as handleConditionalResponse but hands back the created tag, for a
// caller that has to store it elsewhere than in the ETag header.
util::String KivoApplication::getEntityTag() {
    return ETagModifier(log_, request_, configuration_.agentUriTag.get()).handleOutgoing();
}

util::String KivoApplication::createInjection(const util::String& domain, bool debug, int32_t requestId,
                                              int32_t responseId, const config::KivoSensorConfig& sensor,
                                              bool sendEmptyAgent) const {
    // The default application goes along with this one, so the tag is built from both
    // configurations and the sensor's settings.
    return configuration_.buildAgentTag(log_, domain, debug, requestId, responseId, sensor, sendEmptyAgent,
                                        sensor.getDefaultApplication());
}

const util::String& KivoApplication::getName() const { return configuration_.name.get(); }
const util::String& KivoApplication::getNameKey() const { return configuration_.nameKey.get(); }
const util::String& KivoApplication::getCookieDomain() const { return configuration_.cookieDomain.get(); }
bool KivoApplication::isSecureCookie() const { return configuration_.secureCookie.get(); }
bool KivoApplication::capturesServerSide() const { return configuration_.captureServerSide.get(); }
bool KivoApplication::capturesUserSide() const { return configuration_.captureUserSide.get(); }

std::unique_ptr<KivoApplication> applicationFromHeader(util::Log* log, Request& request,
                                                       const config::KivoSensorConfig& sensor,
                                                       const util::String& headerValue) {
    // The header carries the name percent-encoded, so it is decoded before the lookup: "My%20Shop"
    // is searched as "My Shop".
    const util::String name = util::Url::percentDecode(headerValue);
    config::ApplicationConfiguration* found = sensor.findApplication(name, 0);
    // The lookup is relied on to give an application for an unknown name too; a fallback shows
    // only by its different name. The reason stays REASON_REQUEST_HEADER even then, so
    // setApplicationHeader does not replace the name that was received.
    if (!found->name.get().equals(name)) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "WARNING: I should use application '%s' but I could not find it; using '%s' instead",
                         name.c_str(), found->name.get().c_str());
    }
    return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_REQUEST_HEADER);
}

std::unique_ptr<KivoApplication> applicationFromQueryParameter(util::Log* log, Request& request,
                                                               const config::KivoSensorConfig& sensor,
                                                               const util::String& name) {
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                     "%s: app detection: detected by query parameter (bootstrapped JS agent)",
                     request.toString().c_str());
    // The name is looked up as it was passed in, without the decoding that applicationFromHeader
    // does.
    return std::make_unique<KivoApplication>(log, request, *sensor.findApplication(name, 0),
                                             KivoApplication::REASON_QUERY_PARAMETER);
}

std::unique_ptr<KivoApplication> detectApplication(util::Log* log, util::Url& pageUrl, Request& request,
                                                   const config::KivoSensorConfig& sensor, const StateCookie& session) {
    util::String header;
    // The header wins over every other source: when it is present, neither the session nor the
    // page URL is looked at.
    if (request.getRequestHeader(KivoApplication::HEADER, header)) {
        return applicationFromHeader(log, request, sensor, header);
    }
    const bool debug = WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS);
    // The request text is built only while request debugging is on and is empty otherwise, so it
    // may be used for log messages but not for decisions.
    const util::String name = debug ? request.toString() : util::String();
    if (!session.getMobileAppName().isEmpty()) {
        // The name in the cookie may be mapped to another one before the lookup. If "a" resolves
        // to "b", the application of "b" is used and isNameReplaced() returns true, which lets
        // later code tell this from a direct hit.
        const util::String resolved = sensor.resolveApplicationName(session.getMobileAppName());
        config::ApplicationConfiguration* found = sensor.findApplication(resolved, 0);
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: app detection: found a matching mobile application", name.c_str());
        return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_MOBILE_COOKIE,
                                                 config::StringPatternEx(),
                                                 !resolved.equals(session.getMobileAppName()));
    }
    if (debug) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: app detection: looking for a matching app config (out of %" APR_UINT64_T_FMT
                         ") for url %s",
                         name.c_str(), static_cast<uint64_t>(sensor.applications.size()), urlForLog(pageUrl).c_str());
    }
    config::StringPatternEx matched;
    // Fills matched with the pattern that hit. An empty pattern text afterwards means that none
    // did, and the application returned is then the default one or one found by host and port.
    config::ApplicationConfiguration* found = sensor.findApplicationByPattern(pageUrl, matched);
    const util::String& text = matched.pattern.getText();
    // An auto-detected pattern is tested before the explicit case because both have a text. Its
    // pattern is not handed on, so getPattern() then returns an empty StringPatternEx; only a rule
    // match keeps its pattern.
    if (!text.isEmpty() && matched.autoDetected) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: app detection: auto-detected URL pattern '%s' matched", name.c_str(), text.c_str());
        return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_AUTO_DETECTED);
    }
    if (!text.isEmpty()) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: app detection: explicitly configured URL pattern '%s' matched", name.c_str(),
                         text.c_str());
        return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_RULE_MATCHED, matched);
    }
    // No pattern matched here, so isDefault alone separates the plain fallback from an application
    // detected by host and port. The latter shares REASON_AUTO_DETECTED with the pattern case
    // above.
    if (found->isDefault.get()) {
        QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS, "%s: app detection: no suitable app config found",
                         name.c_str());
        return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_DEFAULT);
    }
    QV_REQUEST_DEBUG(log, WebserverDebugFlags::DEBUG_REQUESTS,
                     "%s: app detection: auto-detected a new app by host:port", name.c_str());
    return std::make_unique<KivoApplication>(log, request, *found, KivoApplication::REASON_AUTO_DETECTED);
}

}  // namespace technology::ws
