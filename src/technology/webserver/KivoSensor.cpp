/*
 * Decides for one request whether the script tag is put into its HTML response, and sets up the
 * filter that does it. initialize comes first, because it detects the application and makes a
 * first choice from the request alone; onRequestStart then evaluates the session and may withdraw
 * that choice, and onResponseHeaders checks the response headers and builds the injector. The
 * three share behaviour_, which any step can reset to the non-injecting default, usually with a
 * status for the health check. Special requests leave this path early and are answered by their
 * own handler. Session data for the server-side report is written along the way, provided the
 * web-server sensor captures and is not blocked.
 */
#include "technology/webserver/KivoSensor.h"

#include <apr.h>

#include "technology/webserver/CookieDomainResolver.h"
#include "technology/webserver/ETagModifier.h"
#include "technology/webserver/HealthCheck.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/WebserverSensor.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/filter/AutoHtmlInjector.h"
#include "technology/webserver/filter/PatternInjectors.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::ws {

namespace {

// With this flag set, onResponseHeaders does not write JS_AGENT_HEADER, neither as "true" nor as
// "block"; the injection itself goes on. The value is bit 33 and does not fit a 32-bit type.
constexpr uint64_t DEBUG_SUPPRESS_INJECTION_HEADER = 0x200000000ull;

// Entries must be lower case, because isNonHtmlPath lowers the path's extension before comparing.
constexpr const char* NON_HTML_EXTENSIONS[] = {"gif", "jpg", "jpeg", "png", "css", "js",
                                               "ico", "zip", "pdf",  "doc", "swf", "jar"};

// Judges by the text after the last dot of the whole path. "/img/Logo.PNG" gives "png" and returns
// true; "/v1.2/page" gives "2/page", which matches nothing and returns false. A path without a
// dot, or with at most one character after it, counts as possible HTML.
bool isNonHtmlPath(const util::String& path) {
    const int32_t dot = path.lastIndexOf('.');
    if (dot < 0) return false;
    // toLowerCase changes the string in place, so it works on a deep copy and the request's path
    // keeps its case.
    util::String extension = path.substring(dot + 1).deepCopy();
    if (extension.length() <= 1) return false;
    extension.toLowerCase();
    for (const char* known : NON_HTML_EXTENSIONS) {
        if (extension.equals(known)) return true;
    }
    return false;
}

// These three types put text into the page. Any other type, BLOCK among them, inserts nothing.
bool injects(const agent::InjectionBehavior& behaviour) {
    const int32_t type = behaviour.getType();
    return type == agent::InjectionBehavior::AUTO || type == agent::InjectionBehavior::BEFORE ||
           type == agent::InjectionBehavior::AFTER;
}

// The entry report of a capturing, unblocked web-server sensor; null otherwise.
ReportProtocol* entryReport(WebserverSensor& sensor) {
    return sensor.isCapturingUnblocked() ? sensor.getEntryReport() : nullptr;
}

}  // namespace

void KivoSensor::initialize(util::Log* log, config::WebserverConfiguration& configuration, HealthCheck* healthCheck,
                            const config::SubAgentConfiguration& subAgent, SubAgentCore& core, Request& request,
                            WebserverSensor& webserverSensor, int32_t rid, int32_t rpid) {
    log_ = log;
    configuration_ = &configuration;
    healthCheck_ = healthCheck;
    request_ = &request;
    core_ = &core;
    kivoRid_ = rid;
    kivoRpid_ = rpid;
    subAgentRecord_ = subAgent;
    // The order matters from here: sessionState_.init is told whether the sensor is active, which
    // needs this flag, and checkDebugging reads the session id, which needs init.
    kivoEnabled_ = configuration.kivoSensorConfig.kivoSensorActive.get();
    sessionState_.init(log, request, isKivoActive());
    checkDebugging();
    if (subAgent.kivoBlacklisted) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Kivo sensor blacklisted for this sub-agent => disabling kivo sensor");
        kivoEnabled_ = false;
        setStatus("CAPTURING_OFF");
    }
    specialRequest_ = recognizeSpecialRequest(log_, request, configuration, *this);
    if (specialRequest_ != nullptr) {
        // A special request may know its application itself. If not, detection uses the page URL
        // that it reports and not the URL of the request.
        application_ = specialRequest_->getApplication(request);
        if (application_ == nullptr) {
            util::Url page = specialRequest_->getPageUrl(request);
            application_ = detectApplication(log_, page, request, configuration.kivoSensorConfig, sessionState_);
        }
        // Hands over a plain pointer while application_ stays the owner, so code that replaces
        // application_ later must call setApplication again.
        specialRequest_->setApplication(application_.get());
    } else {
        application_ =
            detectApplication(log_, request.getUrl(), request, configuration.kivoSensorConfig, sessionState_);
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "detected application: '%s' - %s",
                     application_->getName().c_str(), application_->getConfiguration().toString().c_str());
    // Special requests get neither the capture check nor an injection decision, since their answer
    // comes from answerSpecialRequest.
    if (isSpecial()) return;
    // Server-side and user-side capture are separate settings. This blocks the web-server path
    // only; decideInjection looks at the user side and can still turn injection on.
    if (!application_->capturesServerSide()) webserverSensor.blockPath("CAPTURING_OFF_APP_CONF");
    decideInjection();
}

// Debugging is granted by a filter over client address and session id. If the empty agent is
// configured, the debug agent and the console cookie stay off, and createInjector reads the
// empty-agent setting again, together with debuggingAllowed_.
void KivoSensor::checkDebugging() {
    const KivoDebuggingState& state = configuration_->kivoSensorConfig.debuggingState.get();
    const util::String clientIp = request_->getClientIp(configuration_->headerNames2.get());
    const bool allowed = state.matchesFilter(clientIp, sessionState_.getSessionId());
    if (allowed) {
        if (!state.isDebugSendEmptyJavaScriptAgent()) {
            debugAgentByDebugging_ = state.isDebugJavaScriptAgent();
            if (state.isDebugJavaScriptAgentConsole()) debugConsoleCookie_ = DEBUG_CONSOLE_COOKIE;
        }
        debuggingAllowed_ = true;
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: KIVO debugging is %sallowed", describe().c_str(),
                     allowed ? "" : "not ");
}

void KivoSensor::setStatus(const char* reason) {
    if (healthCheck_ != nullptr) healthCheck_->setStatus(reason);
}

// Gives an empty text when the debug flags are off, so the result is fit for log messages only.
util::String KivoSensor::describe() {
    return WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION | WebserverDebugFlags::DEBUG_REQUESTS) &&
                   request_ != nullptr
               ? request_->toString()
               : util::String();
}

// An active health check keeps the sensor on even where the configuration or the sub-agent's
// blacklisting has cleared kivoEnabled_.
bool KivoSensor::isKivoActive() const { return (healthCheck_ != nullptr && healthCheck_->isActive()) || kivoEnabled_; }

bool KivoSensor::isKivoActiveForApplication() const {
    return isKivoActive() && application_ != nullptr && application_->capturesUserSide();
}

// For an ordinary request an active health check counts as injecting whatever behaviour_ says.
// Otherwise the sensor must be active and the behaviour must be one that inserts text.
bool KivoSensor::isInjecting() const {
    const bool healthCheckActive = healthCheck_ != nullptr && healthCheck_->isActive();
    if (healthCheckActive && !isSpecial()) return true;
    return isKivoActive() && injects(behaviour_);
}

// Goes from general to specific and stops at the first obstacle, each with its own status: sensor
// or user-side capture off, a blocking request header, a non-HTML path, manual mode. Only a
// request that passes all of them gets the behaviour configured for its path.
void KivoSensor::decideInjection() {
    if (!isKivoActive() || !application_->capturesUserSide()) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: KIVO is disabled => no injection",
                         describe().c_str());
        behaviour_ = agent::InjectionBehavior();
        setStatus("KIVO_NOT_ACTIVE");
        return;
    }
    const util::ArrayList<util::String>& blocking = configuration_->kivoSensorConfig.injectionBlockingHeaders.get();
    // The presence of a listed header is enough to stop the injection; its value is read for the
    // log message only.
    for (uint64_t i = 0; i < blocking.size(); ++i) {
        util::String value;
        if (!request_->getRequestHeader(blocking.get(i).c_str(), value)) continue;
        behaviour_ = agent::InjectionBehavior();
        setStatus("HEADER_PREVENTING_INJECTION");
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Disabling injection due to injection-preventing header %s: %s", describe().c_str(),
                         blocking.get(i).c_str(), headerValueForLog(blocking.get(i), value).c_str());
        return;
    }
    if (isNonHtmlPath(request_->getUrl().getPath())) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: path appears to point to a non-HTML resource => no injection", describe().c_str());
        setStatus("NO_HTML");
        return;
    }
    config::ApplicationConfiguration& application = application_->getConfiguration();
    // The configured value "none" is what the log and the status call manual.
    if (application.injectionMode.get().equals("none")) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: KIVO injection mode is 'manual' => no injection", describe().c_str());
        setStatus("OK_BUT_INJECTION_MANUAL");
        return;
    }
    const agent::InjectionBehavior behaviour =
        application.specificInjectionSettings.get().findBehavior(request_->getUrl().getPath());
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "%s: injection behavior after applying URI-specific settings: %s", describe().c_str(),
                     behaviour.toString().c_str());
    setInjectionBehaviour(behaviour);
    // Enabled for each request that gets this far, even if the path's behaviour inserts nothing.
    // onResponseHeaders later asks the same handler whether Accept-Encoding was removed.
    request_->getCompressionHandler().enable();
}

void KivoSensor::setInjectionBehaviour(const agent::InjectionBehavior& behaviour) {
    behaviour_ = behaviour;
    // With an active health check an ordinary request counts as injecting anyway, so INJECTION_OFF
    // would contradict isInjecting.
    if (healthCheck_ != nullptr && healthCheck_->isActive() && !isSpecial()) return;
    if (!isKivoActive() || !injects(behaviour)) setStatus("INJECTION_OFF");
}

// Turns injection off for the rest of the request. A null reason keeps the status set before,
// which onResponseHeaders uses because isResponseSuitable has already reported the exact cause.
void KivoSensor::setNoInjectionReason(const char* reason) {
    behaviour_ = agent::InjectionBehavior();
    if (reason != nullptr) setStatus(reason);
}

void KivoSensor::writeApplicationInfo(WebserverSensor& webserverSensor) {
    if (!webserverSensor.isCapturing() || application_ == nullptr) return;
    // Set before the report is fetched, so the header is written also when the path is blocked and
    // entryReport returns null.
    application_->setApplicationHeader();
    ReportProtocol* report = entryReport(webserverSensor);
    if (report == nullptr) return;
    report->putString(REPORT_KEY_APPLICATION, application_->getName().c_str());
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: Writing application info, choice reason: %d",
                     describe().c_str(), application_->getChoiceReason());
}

// A special request decides for itself, even with the sensor inactive. OPTIONS requests never take
// part in the session.
bool KivoSensor::wantsSessionState() {
    if (request_ == nullptr || request_->getMethod().equalsIgnoreCase("OPTIONS")) return false;
    if (specialRequest_ != nullptr) return specialRequest_->needsSessionState();
    return isKivoActive();
}

// Returns true when the request was handed to its special handler, and false when normal
// processing has to go on.
bool KivoSensor::answerSpecialRequest() {
    if (specialRequest_ == nullptr) return false;
    specialRequest_->processRequest(isDebugAgentRequested());
    return true;
}

void KivoSensor::onRequestStart(WebserverSensor& webserverSensor, util::RandomGenerator& random) {
    if (application_ == nullptr) return;
    // Comes before everything that depends on injection, because evaluateSession can reset
    // behaviour_ through setNoInjectionReason.
    if (wantsSessionState()) evaluateSession(webserverSensor, random);
    if (isSpecial()) return;
    if (isKivoActive() && application_->capturesUserSide()) {
        if (wantsSessionState()) sessionState_.updateRequestCookie();
        // Restricted to the outermost request: one that has a main request leaves the conditional
        // headers alone.
        if (request_->isInjecting() && request_->getMainRequest() == nullptr) application_->prepareConditionalRequest();
    }
    ReportProtocol* report = entryReport(webserverSensor);
    // Written for monitored sessions only. createInjector puts the same two numbers into the
    // script tag, so the report and the tag of one request carry the same pair.
    if (report != nullptr && isKivoActive() && sessionState_.getCurrentState() == StateCookie::MONITORED) {
        report->putInt(REPORT_KEY_KIVO_REQUEST_ID, kivoRid_);
        report->putInt(REPORT_KEY_KIVO_RANDOM_VALUE, kivoRpid_);
    }
}

void KivoSensor::evaluateSession(WebserverSensor& webserverSensor, util::RandomGenerator& random) {
    // An application with deferred sampling leaves the decision open on ordinary requests, while a
    // special request always forces it. So EXCLUDED together with a false decideNow is not final:
    // the branch below still writes the session data and leaves injection on.
    const bool decideNow = isSpecial() || !application_->getConfiguration().deferredSampling.get();
    const int32_t state = sessionState_.evaluate(*application_, *configuration_, random, decideNow);
    if (state == StateCookie::MONITORED || (state == StateCookie::EXCLUDED && !decideNow)) {
        ReportProtocol* report = entryReport(webserverSensor);
        if (report == nullptr) return;
        report->putString(REPORT_KEY_SESSION_TEXT, getSessionText().c_str());
        util::String referer;
        // The sensor's own header is preferred and the standard Referer is the fallback. Secrets
        // in the query are masked before the address enters the report.
        if (request_->getRequestHeader("x-qvreferer", referer) || request_->getRequestHeader("Referer", referer)) {
            report->putString(REPORT_KEY_REFERER, util::maskQuerySecrets(referer.c_str()).c_str());
        }
        util::String pc;
        // The header takes precedence over the cookie. If neither is there, getPcCookie returns an
        // empty text, and the key is still written.
        if (!request_->getRequestHeader("x-qvPC", pc)) pc = getPcCookie();
        report->putString(REPORT_KEY_PAGE_CONTEXT, pc.c_str());
        report->putInt(REPORT_KEY_NEW_SESSION, sessionState_.isNewSession() ? 1 : 0);
        return;
    }
    setNoInjectionReason(sessionState_.getReason());
    // Losing the session normally costs the injection only. With samplingBlocksCapture, a session
    // that is excluded now or was excluded before also stops server-side capture: with sampling
    // decided at once, a new EXCLUDED state ends in blockPath.
    if (application_->getConfiguration().samplingBlocksCapture.get() &&
        (sessionState_.getPreviousState() == StateCookie::EXCLUDED || state == StateCookie::EXCLUDED)) {
        webserverSensor.blockPath("OK_BUT_PERCENTAGE");
    }
}

void KivoSensor::onResponseHeaders() {
    // Works once per request. The flag is set only after the null checks, so a call that comes too
    // early does not use up the one run.
    if (responseHeadersDone_ || request_ == nullptr || application_ == nullptr) return;
    responseHeadersDone_ = true;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: injection behavior: %s", describe().c_str(),
                     behaviour_.toString().c_str());
    CompressionHandler& compression = request_->getCompressionHandler();
    bool compressionOwed = compression.isAcceptEncodingRemoved();
    Request* outermost = request_;
    // Walks from this request up to the outermost one. If A includes B and B includes C, then C
    // takes over the compression state of B and then of A, and outermost ends as A. Compression is
    // owed as soon as one of them has an encoding to compress with.
    for (Request* outer = request_->getMainRequest(); outer != nullptr; outer = outer->getMainRequest()) {
        compression.mergeFrom(outer->getCompressionHandler());
        if (!outer->getCompressionHandler().getCompressWith().isEmpty()) compressionOwed = true;
        outermost = outer;
    }
    if (request_->isInjecting()) {
        if (outermost->isInjecting()) {
            // When the server sets the ETag later, the rewritten value cannot stay in that header.
            // The original is saved first, getEntityTag rewrites the header, then the original is
            // put back and the rewritten and created tags go into two headers of their own.
            // Without an original ETag nothing is moved.
            if (request_->setsEntityTagLate()) {
                util::String original;
                if (!request_->getResponseHeader("ETag", original)) original.clear();
                const util::String created = application_->getEntityTag();
                util::String marked;
                if (!original.isEmpty() && request_->getResponseHeader("ETag", marked)) {
                    request_->setResponseHeader("ETag", original);
                    request_->setResponseHeader(ETagModifier::QUIRKS_HEADER, marked);
                    request_->setResponseHeader(ETagModifier::CREATED_QUIRKS_HEADER, created);
                }
            } else {
                application_->handleConditionalResponse();
            }
        }
        if (healthCheck_ != nullptr && healthCheck_->hasFailed()) return;
        if (isResponseSuitable()) {
            createInjector();
            // Must follow isResponseSuitable, which takes this header as the sign that another
            // agent has already injected and would otherwise refuse its own response.
            if (!WebserverDebugFlags::isSet(DEBUG_SUPPRESS_INJECTION_HEADER)) {
                request_->setResponseHeader(JS_AGENT_HEADER, "true");
            }
            return;
        }
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Disabling injection because of unsuitable response headers", describe().c_str());
        setNoInjectionReason(nullptr);
    } else if (behaviour_.getType() == agent::InjectionBehavior::BLOCK &&
               !WebserverDebugFlags::isSet(DEBUG_SUPPRESS_INJECTION_HEADER)) {
        // isResponseSuitable stops at any value of this header, so "block" also holds back another
        // agent that makes the same check.
        request_->setResponseHeader(JS_AGENT_HEADER, "block");
    }
    // The client was promised a compressed answer: the chain compresses it even without injection.
    if (compressionOwed && !injectorCreated_) createInjector();
}

bool KivoSensor::isResponseSuitable() {
    util::String type;
    // A response without a content type is refused, since nothing shows that it is HTML.
    if (!request_->getResponseHeader("Content-Type", type)) {
        setStatus("NO_CONTENT_TYPE");
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Could not get content-type header",
                         describe().c_str());
        return false;
    }
    // Searches within the value because parameters may follow the type, as in "text/html;
    // charset=utf-8".
    if (type.isEmpty() ||
        (type.indexOfIgnoreCase("text/html") < 0 && type.indexOfIgnoreCase("application/xhtml+xml") < 0)) {
        setStatus("INVALID_MIME_TYPE");
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: Not filtering stream of content-type '%s'",
                         describe().c_str(), type.c_str());
        return false;
    }
    util::String charset = request_->getCharset().deepCopy();
    // The prefix test covers the UTF-32LE and UTF-32BE names too.
    if (charset.toUpperCase().startsWith("UTF-32")) {
        setStatus("INVALID_ENCODING");
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Not filtering stream with content-encoding '%s'", describe().c_str(), charset.c_str());
        return false;
    }
    util::String length;
    int64_t contentLength = 0;
    // A threshold of zero or less turns the limit off, and a missing or unreadable length lets the
    // response pass. With a threshold of 1000, a length of 999 passes and 1000 is refused.
    if (injectionThreshold_ > 0 && request_->getResponseHeader("Content-Length", length) &&
        util::String::parseLong(length.c_str(), contentLength) && contentLength >= injectionThreshold_) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Disabling injection because Content-Length %" APR_INT64_T_FMT " is too large (> %d)",
                         describe().c_str(), contentLength, injectionThreshold_);
        setStatus("INJECTION_TRESHOLD");
        return false;
    }
    util::String encoding;
    // Matters only where chunked injection is switched off; a response of that kind passes
    // otherwise.
    if (!chunkedInjection_ && request_->getResponseHeader("Transfer-Encoding", encoding) &&
        encoding.equalsIgnoreCase("chunked")) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Disabling injection because injection for Transfer-Encoding=chunked has been disabled by "
                         "config",
                         describe().c_str());
        setStatus("NO_CHUNKED_INJECTION");
        return false;
    }
    util::String other;
    if (request_->getResponseHeader(JS_AGENT_HEADER, other)) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                         "%s: Another agent has already taken care of the JavaScript agent injection: %s",
                         describe().c_str(), other.c_str());
        return false;
    }
    return true;
}

void KivoSensor::createInjector() {
    // A chain whose stages are set up already (by the server module) is not built a second time.
    if (request_ == nullptr || application_ == nullptr || request_->hasResponseFilters()) return;
    // Tells onResponseHeaders that the chain exists, so owed compression does not lead to a second
    // attempt.
    injectorCreated_ = true;
    util::String domain = application_->getCookieDomain();
    // Without a configured cookie domain, the core derives one from the host name of the request.
    if (domain.isEmpty()) domain = core_->getCookieDomain(request_->getHostName());
    // The domain goes into the script: only host-name characters pass.
    domain = domain.deepCopy();
    domain.toLowerCase();
    // A domain that fails the check is emptied, and the tag is still created, without a domain.
    if (!CookieDomainResolver::isValidHostText(domain)) domain.clear();
    const config::KivoSensorConfig& sensor = configuration_->kivoSensorConfig;
    // Needs both the setting and a client that passed the filter in checkDebugging, so other
    // visitors keep getting the normal agent.
    const bool sendEmptyAgent = debuggingAllowed_ && sensor.debuggingState.get().isDebugSendEmptyJavaScriptAgent();
    const bool useDebugAgent = isDebugAgentRequested() || debugAgentByDebugging_;
    const util::String text =
        application_->createInjection(domain, useDebugAgent, kivoRid_, kivoRpid_, sensor, sendEmptyAgent);
    std::unique_ptr<filter::DataStreamFilter> injector;
    const int32_t type = behaviour_.getType();
    const bool healthCheckActive = healthCheck_ != nullptr && healthCheck_->isActive();
    if (type == agent::InjectionBehavior::AUTO) {
        injector = std::make_unique<filter::AutoHtmlInjector>(log_, text, healthCheckActive);
    } else if (type == agent::InjectionBehavior::BEFORE) {
        injector = std::make_unique<filter::BeforeHtmlInjector>(behaviour_.getText(), text);
    } else if (type == agent::InjectionBehavior::AFTER) {
        injector = std::make_unique<filter::AfterHtmlInjector>(behaviour_.getText(), text);
    } else {
        // Reached when compression is owed but nothing is to be inserted: the chain is still
        // needed to compress the body, and this stage adds no text.
        injector = std::make_unique<filter::NoopInjector>();
    }
    // The chain's stages are set up before the injector is appended, and the append takes over
    // ownership of it.
    request_->setupResponseFilters(configuration_->isCompressInjectedResponse(),
                                   type == agent::InjectionBehavior::BEFORE);
    request_->getFilterChain().append(std::move(injector));
}

void KivoSensor::writeResponseCookies() {
    // The behaviour is not asked here, so session cookies are written also for a response whose
    // injection was withdrawn.
    if (!isKivoActive() || application_ == nullptr || !application_->capturesUserSide()) return;
    sessionState_.setResponseCookies(debugConsoleCookie_, application_->getCookieDomain(), *core_,
                                     application_->isSecureCookie());
}

bool KivoSensor::isDebugAgentRequested() {
    util::String value;
    bool requested = false;
    if (request_ == nullptr || !request_->getRequestCookie("qvUseDebugAgent", value)) return false;
    // The cookie must parse as a boolean and be true; an unreadable value counts as not requested.
    return util::String::parseBoolean(value.c_str(), requested) && requested;
}

util::String KivoSensor::getPcCookie() {
    util::String value;
    if (request_ == nullptr || !request_->getRequestCookie("qvPC", value)) value.clear();
    return value;
}

// Copes with a null request, application or special request, so it can be logged at an early
// stage. A typical text is "Request[<url>|<application>|tracing KIVO|injecting|not
// special|<rid>|<session>]".
util::String KivoSensor::toDebugString() {
    util::String text("Request[");
    if (request_ != nullptr) text.append(urlForLog(request_->getUrl()));
    text.append("|").append(application_ != nullptr ? application_->toString() : util::String("-"));
    text.append(isKivoActive() ? "|tracing KIVO" : "|not tracing KIVO");
    text.append(isInjecting() ? "|injecting" : "|not injecting");
    if (specialRequest_ != nullptr) {
        text.append("|special:").append(specialRequest_->getName());
    } else {
        text.append("|not special");
    }
    text.append("|").append(util::String::valueOf(kivoRid_));
    text.append("|").append(getSessionText()).append("]");
    return text;
}

}  // namespace technology::ws
