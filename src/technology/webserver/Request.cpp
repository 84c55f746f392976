/*
 * Carries one web request from its start to its end record: host and configuration, capture entry,
 * response headers, body fragments and result. startRequest prepares the health check and both
 * sensors, settles what is switched off and writes the entry; the later steps build on that state.
 * onResponseHeaders settles whether to inject, and setupResponseFilters builds the chain through
 * which processResponseFragment sends the body. captureRequestParameters, onResponseHeaders,
 * captureResponse and finishRequest set a flag on their first call and ignore repeats. Ids and
 * injection state pass from a main or earlier request to the one that continues it.
 */
#include "technology/webserver/Request.h"

#include <apr.h>

#include <cstdarg>
#include <cstdio>

#include "technology/webserver/Cookies.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/WsaTag.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/filter/DataFragment.h"
#include "technology/webserver/filter/LookaheadFragment.h"
#include "technology/webserver/filter/RechunkDataFragment.h"
#include "technology/webserver/filter/Utf16FilterWrapper.h"
#include "technology/webserver/filter/WrappingFilter.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/ByteString.h"
#include "util/Log.h"
#include "util/RandomGenerator.h"
#include "util/SecretMasking.h"
#include "util/StringTokenizer.h"

namespace technology::ws {

namespace {

// Computes h = 31 * h + byte, so "ab" gives 31 * 97 + 98 = 3105. Unsigned arithmetic lets long
// texts wrap without undefined behaviour. The cast to signed char makes bytes from 128 up count as
// negative on every platform: 0xE9 adds -23.
int32_t stringHash(const util::String& text) {
    uint32_t h = 0;
    for (int32_t i = 0; i < text.length(); ++i)
        h = 31 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text.c_str()[i])));
    return static_cast<int32_t>(h);
}

}  // namespace

bool isRequestDebug(util::Log* log, uint64_t flag) {
    return WebserverDebugFlags::isSet(flag) && util::Log::isLoggable(log, util::Log::DEBUG);
}

// The check comes before va_start, but a caller's arguments are evaluated before the call. With
// costly ones, such as toString(), test isRequestDebug first.
void logRequestDebug(util::Log* log, uint64_t flag, const char* format, ...) {
    if (!isRequestDebug(log, flag)) return;
    va_list args;
    va_start(args, format);
    log->vlog(util::Log::DEBUG, format, args);
    va_end(args);
}

util::String maskParametersForLog(const util::String& parameters) { return util::maskQuerySecrets(parameters.c_str()); }

util::String headerValueForLog(const util::String& name, const util::String& value) {
    return util::maskDebugHeaderValue(name.c_str(), value.c_str());
}

util::String urlForLog(util::Url& url) { return util::maskQuerySecrets(url.toString()); }

Request::Request(SubAgentCore& core, ServerRequest& server)
    : log_(core.getLog()), core_(core), server_(server), random_(core.getRandomGenerator()) {
    // The update check has to come before getConfiguration so that the request starts with current
    // settings. After that it works with configuration_, which ticks() needs as well; the creation
    // time is therefore taken last.
    core_.checkForConfigurationUpdate(false);
    configuration_ = core_.getConfiguration();
    compression_ = std::make_unique<CompressionHandler>(log_, *this);
    creationTime_ = ticks();
}

Request::~Request() = default;

int64_t Request::ticks() { return configuration_ ? configuration_->currentTime() : -1; }

// Returns -1 when no usable value exists: capturing is off or blocked, CPU times are not measured,
// or the caller runs on another thread than startRequest did. CPU clocks of two threads cannot be
// subtracted from each other.
int64_t Request::threadCpuTime() {
    if (!sensor_.isCapturingUnblocked() || !configurationCpuTime_ || !effectiveCpuTime_) return -1;
    if (std::this_thread::get_id() != startThread_ || !configuration_) return -1;
    return configuration_->threadCpuTime();
}

// Empty parts are left out. Name "a", value "1", path "/", domain "example.com" and secure give
// "a=1; Path=/; Domain=.example.com; Secure". The dot is added here, so pass the domain without
// one.
void Request::setResponseCookie(const util::String& name, const util::String& value, const util::String& path,
                                const util::String& domain, bool secure, const util::String& attributes) {
    util::String text = name + "=" + value;
    if (!path.isEmpty()) text.append("; Path=").append(path);
    if (!domain.isEmpty()) text.append("; Domain=.").append(domain);
    if (secure) text.append("; Secure");
    if (!attributes.isEmpty()) text.append("; ").append(attributes);
    addSetCookieHeader(text);
}

// Both headers are searched for a contained word, ignoring case, because Connection may list
// several, as in "keep-alive, Upgrade". The flag is set on success and otherwise left as it was.
void Request::detectWebSocket() {
    util::String connection;
    util::String upgrade;
    const bool hasConnection = getRequestHeader("Connection", connection);
    const bool hasUpgrade = getRequestHeader("Upgrade", upgrade);
    if (!hasConnection || !hasUpgrade) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: is not a web socket request; header is missing (upgrade = '%s', connection = '%s')",
                         toString().c_str(), upgrade.c_str(), connection.c_str());
    } else if (connection.indexOfIgnoreCase("Upgrade") < 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: is not a web socket request; connection header is wrong: '%s'", toString().c_str(),
                         connection.c_str());
    } else if (upgrade.indexOfIgnoreCase("WebSocket") < 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: is not a web socket request; upgrade header is wrong: '%s'", toString().c_str(),
                         upgrade.c_str());
    } else {
        webSocket_ = true;
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: detected a web socket request",
                         toString().c_str());
    }
}

// The header is read once and kept in cookieText_, which setRequestCookie edits, so later calls
// see the changed cookies. A cookie with an empty value counts as missing.
bool Request::getRequestCookie(const char* name, util::String& value) {
    if (!cookieRead_) {
        if (!getRequestHeader("Cookie", cookieText_)) cookieText_.clear();
        cookieRead_ = true;
    }
    value = getCookie(cookieText_, name);
    return !value.isEmpty();
}

void Request::setRequestCookie(const char* name, const util::String& value) {
    // Leaves before cookieText_ is changed; otherwise getRequestCookie would report a cookie that
    // the request header does not have.
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION)) return;
    if (!cookieRead_) {
        if (!getRequestHeader("Cookie", cookieText_)) cookieText_.clear();
        cookieRead_ = true;
    }
    // An empty value means removal, which matches getRequestCookie treating empty as missing.
    if (value.isEmpty()) {
        removeCookie(cookieText_, name);
    } else {
        setCookie(cookieText_, name, value);
    }
    setRequestHeader("Cookie", cookieText_);
    // The mask is deliberate: cookie values may identify a session and stay out of the log.
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "setRequestCookie. new cookie value: %s", "***");
}

// The length must cover the whole body, since it is announced in the header before the bytes are
// written.
bool Request::writeResponseBody(const uint8_t* bytes, int64_t length) {
    util::String text;
    text.format("%" APR_INT64_T_FMT, static_cast<int64_t>(length));
    setResponseHeader("Content-Length", text);
    return writeResponse(bytes, length);
}

// Returns 0 when the body was read, 2 when there is none, 3 when it exceeds maximum and -1 on a
// read error. body is changed on 0 only.
int32_t Request::readRequestBody(util::ByteString& body, int64_t maximum) {
    constexpr int64_t LARGEST = 16 * 1024 * 1024;
    // One byte more than allowed is requested to tell a full body from one that is too long: with
    // maximum 100, 100 bytes give 0 and 101 give 3. Comparing with LARGEST first keeps maximum + 1
    // from overflowing. A negative maximum reads nothing and returns 2.
    const int64_t capacity = maximum < 0 ? 0 : (maximum >= LARGEST ? LARGEST : maximum + 1);
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
    const int64_t count = capacity > 0 ? readRequestBody(buffer.data(), capacity) : 0;
    if (count == 0) return 2;
    if (count < 0) return -1;
    if (count > maximum) return 3;
    body = util::ByteString(buffer.data(), count);
    return 0;
}

// Takes the host from the first usable source, the listed headers before getHost(), and also
// stores it in url_. The suffixes ":80" and ":443" are cut off whatever the scheme: "shop:443"
// becomes "shop", "shop:8080" stays.
util::String Request::determineHost(const util::ArrayList<util::String>& headerNames) {
    util::String host;
    if (!listedHeader(server_, headerNames, host)) host = getHost();
    if (host.endsWith(":80")) {
        host = host.substring(0, host.length() - 3);
    } else if (host.endsWith(":443")) {
        host = host.substring(0, host.length() - 4);
    }
    url_.setAuthority(host);
    return url_.getAuthority().deepCopy();
}

util::String Request::getHostName() {
    const util::String& authority = url_.getAuthority();
    const int32_t colon = authority.indexOf(':');
    return colon >= 0 ? authority.substring(0, colon) : authority;
}

// The result of the first call is kept, even when no charset was found, so call this only once the
// response's Content-Type is final. For "text/html; charset=UTF-8" the first token is skipped, the
// second is split at "=" and "UTF-8" is returned.
const util::String& Request::getCharset() {
    if (charsetDetected_) return charset_;
    charsetDetected_ = true;
    util::String type;
    if (!getResponseHeader("Content-Type", type)) return charset_;
    util::StringTokenizer tokens(type, "; ", false, true);
    if (!tokens.hasMoreTokens()) return charset_;
    tokens.nextToken();
    if (!tokens.hasMoreTokens()) return charset_;
    util::StringTokenizer parts(tokens.nextToken(), "= ", false, true);
    if (!parts.hasMoreTokens() || !parts.nextToken().equalsIgnoreCase("charset")) return charset_;
    if (parts.hasMoreTokens()) charset_ = parts.nextToken();
    return charset_;
}

void Request::setupResponseFilters(bool compress, bool insertBefore) {
    filtersSetUp_ = true;
    util::String encoding;
    // Chunk framing has to be undone before decompression and character handling can read the
    // bytes, so these stages are added ahead of the others.
    if (getResponseHeader("Transfer-Encoding", encoding) && encoding.equalsIgnoreCase("chunked")) {
        chain_.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::RechunkDataFragment>(log_)));
        chain_.append(std::make_unique<filter::WrappingFilter>(std::make_unique<filter::LookaheadFragment>()));
    }
    compression_->initialize(compress);
    compression_->fixResponseHeaders();
    compression_->createGzipFilter(insertBefore);
    const util::String& charset = getCharset();
    // Stages added so far stay in the chain; what is missing is the last one, which handles the
    // characters. An absent charset passes the check, because only names starting with "UTF-32"
    // fail it.
    if (!isCharsetUtf8Compatible(charset)) {
        util::Log::logAt(log_, util::Log::FINE, "Found neither UTF-8 nor UTF-16 compatible encoding: %s",
                         charset.c_str());
        kivo_.setNoInjectionReason("INVALID_ENCODING");
        return;
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "Found supported encoding: '%s'", charset.c_str());
    chain_.append(std::make_unique<filter::Utf16FilterWrapper>(log_, isCharsetUtf16(charset)));
}

void Request::startRequest(int64_t startTime) {
    config::WebserverConfiguration& configuration = *configuration_;
    // Sets the authority of url_ before the sensors and the log texts use the URL.
    determineHost(configuration.headerNames1.get());

    healthCheck_.start(log_, *this);
    const config::SubAgentConfiguration subAgent =
        configuration.getSubAgentConfiguration(static_cast<int64_t>(core_.getSubAgentId()));
    configurationCpuTime_ = configuration.defaultSensorConfig.captureCpuTimes.get();
    sensor_.initialize(log_, configuration, &healthCheck_, subAgent, core_, *this);
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "webserver sensor is %splaced/active",
                     sensor_.isCapturing() ? "" : "not ");
    int32_t rpid = 0;
    Request* previous = getPreviousRequest();
    if (previous != nullptr) rpid = previous->getKivoSensor().getKivoRpid();
    // 0 means "no value yet". The four bytes are joined with the highest first: 12 34 56 78 (hex)
    // give 0x12345678, which is 305419896. The unsigned type keeps the shift by 24 out of the sign
    // bit.
    if (rpid == 0) {
        uint8_t bytes[4];
        drawSharedRandom(random_, bytes, sizeof(bytes));
        rpid = static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                                    (uint32_t{bytes[2]} << 8) | bytes[3]);
    }
    // Needed before kivo_.initialize, which takes the id as an argument.
    requestId_ = createRequestId();
    kivo_.initialize(log_, configuration, &healthCheck_, subAgent, core_, *this, sensor_, requestId_, rpid);
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "kivo sensor is %splaced/active",
                     kivo_.isKivoActive() ? "" : "not ");
    // The first case that fits decides the reason shown by the health check. The test has to
    // follow kivo_.initialize, which finds out whether the request is special.
    if (isSpecialRequest()) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: disabling capturing for request because it is a special one", toString().c_str());
        disableCapturing("SPECIAL_WEB_REQUEST");
    } else if (isInternalDummyConnection()) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: disabling capturing for request because it is an internal dummy one", toString().c_str());
        disableCapturing("CAPTURING_OFF");
    } else if (subAgent.wsSensorBlacklisted) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Web server sensor blacklisted for this sub-agent => disabling capturing");
        disableCapturing("CAPTURING_OFF");
    }
    // A special request keeps the sensor even on a blacklisted sub-agent, since the sensor holds
    // the object that answers it.
    if (!isSpecialRequest() && subAgent.kivoBlacklisted) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Kivo server sensor blacklisted for this sub-agent => disabling it");
        kivo_.disable();
    }
    // Computed after the cases above because disableCapturing switches sensor_ off; an earlier
    // value could still be true.
    effectiveCpuTime_ = sensor_.isCapturing() && cpuTimeMeasured_;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: Applied configuration", toString().c_str());

    detectWebSocket();
    // A negative start time means that the caller has none, so the current time is taken.
    if (startTime < 0) startTime = ticks();
    const int32_t sequence = static_cast<int32_t>(configuration.nextRequestNumber());
    // Opens the entry. The application fields, CPU time and session data below are added to it, so
    // they must stay between this call and finishEntry.
    sensor_.writeEntry(isSpecialRequest(), core_, startTime, sequence, kivo_.isKivoActive());
    kivo_.writeApplicationInfo(sensor_);
    if (sensor_.isCapturingUnblocked()) {
        // Must be set before threadCpuTime() is called, which otherwise sees a different thread
        // and returns -1.
        startThread_ = std::this_thread::get_id();
        capturedQuery_ = url_.getQuery();
        sensor_.writeStartCpuTime(threadCpuTime());
    }
    kivo_.onRequestStart(sensor_, random_);
    // Capturing was switched off above for a special request, so neither POST parameters nor
    // finishEntry apply to it.
    if (isSpecialRequest()) return;
    if (sensor_.isCapturingUnblocked()) {
        util::String method = getMethod();
        util::String type;
        // A prefix test, so that a type followed by "; charset=UTF-8" is accepted too. POST
        // parameters are marked for capture only if the configuration asks for parameters.
        if (method.equalsIgnoreCase("POST") && getRequestHeader("Content-Type", type) &&
            type.startsWith("application/x-www-form-urlencoded") && capturesPostParameters(configuration)) {
            capturingPostParameters_ = true;
        }
    }
    sensor_.finishEntry(configuration.nextSharedCounter());
}

// True when all request parameters are wanted, or when at least one entry of the captured list
// names a request parameter as its source.
bool Request::capturesPostParameters(const config::WebserverConfiguration& configuration) {
    const config::WSSensorConfig& sensor = configuration.wsSensorConfig;
    if (sensor.captureAllRequestParameters.get()) return true;
    const util::ArrayList<util::Header>& list = sensor.capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i).source == util::Header::REQUEST_PARAMETER) return true;
    }
    return false;
}

// A request that belongs to a main request takes over that one's injection state and passes on its
// load test mark, so both are treated alike.
void Request::captureRequestParameters() {
    if (parametersCaptured_) return;
    parametersCaptured_ = true;
    bool mainLoadTest = false;
    Request* main = useMainRequest_ ? getMainRequest() : nullptr;
    if (main != nullptr) {
        mainLoadTest = main->getWebserverSensor().isLoadTestRequest();
        kivo_.takeInjectionState(main->getKivoSensor());
    }
    sensor_.captureRequestParameters(configuration_->wsSensorConfig, core_, mainLoadTest);
}

void Request::onResponseHeaders() {
    if (responseHeadersDone_) return;
    responseHeadersDone_ = true;
    // Walks back to the first request of a redirect chain, whose injection state counts. This must
    // happen before kivo_.onResponseHeaders(), which works with that state.
    if (core_.getSettings().handleInternalRedirects) {
        Request* first = this;
        while (first->getPreviousRequest() != nullptr) first = first->getPreviousRequest();
        if (first != this) kivo_.takeInjectionState(first->getKivoSensor());
    }
    kivo_.onResponseHeaders();
    if (!isSpecialRequest()) kivo_.writeResponseCookies();
    sensor_.processResponseHeaders(configuration_->wsSensorConfig);
    if (healthCheck_.isActive()) {
        const bool written = healthCheck_.check(*this, core_.getSubAgentConfigurationId());
        // Once the check has failed or its result could not be written, the body is to be left
        // alone. isInjecting() asks both the health check and the sensor, so both are reset. The
        // null reason keeps the status already recorded.
        if (healthCheck_.hasFailed() || !written) {
            kivo_.setNoInjectionReason(nullptr);
            healthCheck_.setActive(false);
        }
    }
}

// Sends one fragment through the filter chain and corrects the headers after an injection. False
// on the first fragment means that it was not touched; otherwise the result tells whether
// injection is still pending.
bool Request::processResponseFragment(filter::DataFragmentWithLength& fragment) {
    // A response whose compression the agent took over always runs through the chain, and a body
    // whose first fragment went through the chain goes through it to its end: its stages
    // (decompression, re-chunking, transcoding) hold state across fragments.
    if (fragments_ == 0 && !compression_->isAcceptEncodingRemoved() && !isInjecting()) return false;
    ++fragments_;
    // Taken before the chain runs, as the filters may change the fragment; the new Content-Length
    // is computed from the difference.
    const int64_t lengthBefore = fragment.getLength();
    // Injection would make the announced length wrong, so the header is removed with the first
    // fragment and its value kept. If injection happens in a later fragment, or not at all, this
    // method does not put it back.
    if (fragments_ == 1) {
        util::String length;
        if (getResponseHeader("Content-Length", length)) {
            int64_t value = -1;
            if (util::String::parseLong(length.c_str(), value) && value >= 0) contentLength_ = value;
            removeResponseHeader("Content-Length");
        }
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "Processing request data (fragment length = %" APR_INT64_T_FMT ") with filter chain: %s",
                     static_cast<int64_t>(lengthBefore), chain_.describe().c_str());
    // A negative length means unknown. Counting then stops for good, and the test below lets the
    // fragments through without a count.
    if (counting_) {
        if (lengthBefore < 0) {
            counting_ = false;
            bytesSeen_ = 0;
        } else {
            bytesSeen_ += lengthBefore;
        }
    }
    int32_t status = filter::DataStreamFilter::NEED_MORE_DATA;
    // While nothing but empty fragments has arrived, the chain is not run and the status stays at
    // "need more data", so an empty body gets nothing injected.
    if ((bytesSeen_ > 0 || !counting_) && chain_.head() != nullptr) status = chain_.head()->process(&fragment);
    compression_->keepEncodingOfUnreadBody();
    const bool debug = WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_INJECTION);
    const util::String name = debug ? toString() : util::String();
    const char* outcome = "unknown state";
    if (status == filter::DataStreamFilter::NEED_MORE_DATA) {
        outcome = "need more data to decide";
    } else if (status == filter::DataStreamFilter::INJECTED) {
        outcome = "injected sucessfully";
    } else if (status == filter::DataStreamFilter::UNINTERESTING) {
        outcome = "payload uninteresting, passing it unchanged";
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                     "%s: processing response fragment #%d (length: %" APR_INT64_T_FMT " B) for injection yielded: %s",
                     name.c_str(), fragments_, static_cast<int64_t>(lengthBefore), outcome);
    if (status == filter::DataStreamFilter::INJECTED) {
        const int64_t lengthAfter = fragment.getLength();
        if (compression_->hasGzipStage()) {
            // The gzip stage re-encodes the later fragments too: only a body that is whole in this
            // fragment has a length known now.
            if (fragments_ == 1 && contentLength_ >= 0 && lengthAfter >= 0 && fragment.containsEndOfStream()) {
                util::String text;
                text.format("%" APR_INT64_T_FMT, lengthAfter);
                setResponseHeader("Content-Length", text);
            }
        } else if (fragments_ == 1 && contentLength_ > 0 && lengthBefore >= 0) {
            const int64_t corrected = contentLength_ + lengthAfter - lengthBefore;
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION,
                             "%s: setting Content-Length to %" APR_INT64_T_FMT " + %" APR_INT64_T_FMT
                             " - %" APR_INT64_T_FMT " = %" APR_INT64_T_FMT,
                             name.c_str(), static_cast<int64_t>(contentLength_), static_cast<int64_t>(lengthAfter),
                             static_cast<int64_t>(lengthBefore), static_cast<int64_t>(corrected));
            util::String text;
            text.format("%" APR_INT64_T_FMT, corrected);
            setResponseHeader("Content-Length", text);
        }
        // The agent goes in once. Clearing both makes isInjecting() false, yet later fragments
        // still pass through the chain because fragments_ is no longer 0.
        kivo_.setNoInjectionReason(nullptr);
        healthCheck_.setActive(false);
        injected_ = true;
    } else if (status == filter::DataStreamFilter::UNINTERESTING) {
        // Sets the health check's status only; the injection state stays, so a later fragment can
        // still be tried.
        healthCheck_.setStatus("<<<HEALTHCHECKRESULT:INVALID_HTML>>>");
    }
    if (debug && fragment.containsEndOfStream()) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_INJECTION, "%s: ... that was the last response fragment",
                         name.c_str());
    }
    fragmentProcessed_ = true;
    return isInjecting();
}

// An active health check needs the response body even where the sensor would not inject. Special
// requests are excluded from this because they write an answer of their own.
bool Request::isInjecting() {
    if (healthCheck_.isActive() && !isSpecialRequest()) return true;
    return kivo_.isInjecting();
}

void Request::captureResponse() {
    if (responseCaptured_) return;
    responseCaptured_ = true;
    const int32_t status = getResponseStatus();
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: response code = %d", toString().c_str(), status);
    // Status 100 is an interim answer and says nothing about the result, so it is not recorded.
    if (status != 100 && !isSpecialRequest()) sensor_.captureResponse(configuration_->wsSensorConfig, status);
}

// The end CPU time has to be written before finish() closes the record. It is -1 when the request
// ends on another thread than it started on.
void Request::finishRequest() {
    if (finished_) return;
    finished_ = true;
    if (!sensor_.isCapturing()) return;
    sensor_.writeEndCpuTime(threadCpuTime());
    sensor_.finish(configuration_->nextSharedCounter(), ticks());
}

// Draws a request number of its own, as the entry does in startRequest, while reportProxyExit
// takes the shared counter, as finishEntry and finish do.
void Request::reportProxyEnter() {
    const int32_t sequence = static_cast<int32_t>(configuration_->nextRequestNumber());
    sensor_.writeProxyEnter(core_, ticks(), threadCpuTime(), sequence);
}

void Request::reportProxyExit() {
    sensor_.writeProxyExit(core_, ticks(), threadCpuTime(), configuration_->nextSharedCounter());
}

// Looks for an id in the main request, then in the previous one, so that all parts of one request
// share it; 0 means that none has been set there.
int32_t Request::createRequestId() {
    Request* main = getMainRequest();
    if (main != nullptr && main->getRequestId() != 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Request::createRequestId: Using request ID of main request (%d)", main->getRequestId());
        return main->getRequestId();
    }
    Request* previous = getPreviousRequest();
    if (previous != nullptr && previous->getRequestId() != 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Request::createRequestId: Using request ID of previous request (%d)",
                         previous->getRequestId());
        return previous->getRequestId();
    }
    // Path "a" and query "b" give 31 * 97 + 98 + 961 = 4066; two empty texts give 961. The sum may
    // wrap. Equal path and query give an equal id, so it does not identify a single request.
    const uint32_t id = 31u * static_cast<uint32_t>(stringHash(url_.getPath())) +
                        static_cast<uint32_t>(stringHash(url_.getQuery())) + 961u;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "Request::createRequestId: Created request ID %d",
                     static_cast<int32_t>(id));
    return static_cast<int32_t>(id);
}

// Shows the state at the time of the call: the same request reads differently before and after
// disableCapturing. The URL goes in masked.
util::String Request::toString() {
    util::String text("Request[");
    text.append(urlForLog(url_));
    text.append(sensor_.isCapturing() ? "|capture" : "|no capture");
    text.append(sensor_.isBlocked() ? "|blocked" : "|not blocked");
    text.append(kivo_.isKivoActive() ? "|tracing KIVO" : "|not tracing KIVO");
    text.append(isInjecting() ? "|injecting" : "|not injecting");
    text.append(isSpecialRequest() ? "|special" : "|not special");
    text.append("|").append(util::String::valueOf(requestId_));
    text.append("|").append(kivo_.getSessionText()).append("]");
    return text;
}

// Stops the recording but leaves kivo_ alone, so a special request can still be answered
// afterwards.
void Request::disableCapturing(const char* reason) {
    sensor_.disable();
    healthCheck_.setStatus(reason);
}

// The "&" is added only between two non-empty parts: "a=1" and "b=2" give "a=1&b=2", while "a=1"
// alone stays as it is.
util::String Request::getQueryAndPostParameters() const {
    if (capturedQuery_.isEmpty()) return capturedPostParameters_;
    if (capturedPostParameters_.isEmpty()) return capturedQuery_;
    return capturedQuery_ + "&" + capturedPostParameters_;
}

// Codes other than these two give an empty text, which callers must expect.
util::String Request::statusText(int32_t code) {
    if (code == 200) return "OK";
    if (code == 304) return "Not Modified";
    return util::String();
}

// Control bytes and those from 127 up become "\x" and two hex digits; quotes and backslashes get a
// backslash in front. A line feed followed by A is written as "\x0aA", so one value stays on one
// log line.
util::String Request::escapeForLog(const uint8_t* bytes, int64_t length) {
    util::String text("\"");
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b < 32 || b >= 127) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", b);
            text.append(hex);
        } else {
            if (b == '"' || b == '\'' || b == '\\') text.append('\\');
            text.append(static_cast<char>(b));
        }
    }
    text.append('"');
    return text;
}

// Stops at the limits where a plain cast would change the value: 3000000000 becomes 2147483647.
int32_t Request::clampToInt(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// UTF-16 passes as well, because Utf16FilterWrapper is told about it and handles it. The
// comparison works on an upper-case copy, so the charset itself stays as it was received.
bool Request::isCharsetUtf8Compatible(const util::String& charset) {
    util::String upper = charset.deepCopy();
    return !upper.toUpperCase().startsWith("UTF-32");
}

// Testing the prefix covers "UTF-16LE" and "UTF-16BE" too.
bool Request::isCharsetUtf16(const util::String& charset) {
    util::String upper = charset.deepCopy();
    return upper.toUpperCase().startsWith("UTF-16");
}

}  // namespace technology::ws
