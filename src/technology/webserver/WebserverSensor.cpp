/*
 * Follows one web request from its incoming tag to its response and turns it into an entry record,
 * an exit record and, for proxied calls, a pair of proxy records. initialize copies the
 * configuration's switches and decides whether the path is captured, blocked or off; the later
 * steps go by that decision. writeEntry borrows the entry record and finishEntry closes it and
 * passes the tag on; captureRequestParameters borrows the exit record, captureResponse fills it
 * and finish closes it. Each step tolerates a missing record, so a step called too early loses its
 * data without failing.
 */
#include "technology/webserver/WebserverSensor.h"

#include "technology/webserver/HealthCheck.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/WsaTag.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportPool.h"
#include "technology/webserver/report/ReportProtocol.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/Url.h"

namespace technology::ws {

namespace {

// The same value goes into the tags sent onwards and into the proxy enter record's constant field,
// so change them together.
constexpr int32_t TAG_SEQUENCE = 2;

// What the request carries goes out with its secrets masked.
util::String masked(const util::String& text) { return util::maskQuerySecrets(text); }
util::String maskedValue(const util::String& name, const util::String& value) {
    return util::maskQuerySecrets(name.c_str(), value.c_str());
}

// One direction of a request's headers: how they are read and the key they are reported under.
struct HeaderSide {
    int32_t source;
    uint16_t key;
    // Pointers to the matching Request methods let captureHeaders serve both directions with one
    // body.
    void (Request::*all)(HeaderList&);
    bool (Request::*one)(const char*, util::String&);
};
constexpr HeaderSide REQUEST_HEADERS{util::Header::REQUEST_HEADER, REPORT_KEY_REQUEST_HEADER,
                                     &Request::getRequestHeaders, &Request::getRequestHeader};
constexpr HeaderSide RESPONSE_HEADERS{util::Header::RESPONSE_HEADER, REPORT_KEY_RESPONSE_HEADER,
                                      &Request::getResponseHeaders, &Request::getResponseHeader};

// Every header of that side, or only those of the sensor's list that the request has; values masked.
void captureHeaders(Request& request, ReportProtocol& report, const HeaderSide& side, bool captureAll,
                    const config::WSSensorConfig& sensor) {
    if (captureAll) {
        HeaderList headers;
        (request.*side.all)(headers);
        for (const auto& header : headers) {
            report.putStringPair(side.key, header.first.c_str(), maskedValue(header.first, header.second).c_str());
        }
        return;
    }
    const util::ArrayList<util::Header>& list = sensor.capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        const util::Header& entry = list.get(i);
        util::String value;
        // The side is compared first, so the request is not asked for entries that belong to the
        // other direction or to parameters. A listed header that the request lacks leaves no trace
        // in the record.
        if (entry.source != side.source || !(request.*side.one)(entry.name.c_str(), value)) continue;
        report.putStringPair(side.key, entry.name.c_str(), maskedValue(entry.name, value).c_str());
    }
}

// A proxied call's enter or exit record with the fields that name the call.
template <typename Report>
Report proxyReport(ReportPool& pool, int64_t cpuTime, int32_t sequenceNumber, int32_t tagNumber) {
    // Enter and exit pass the same sequence and tag number here, which is what ties the two
    // records of one call together.
    Report report;
    report.id = pool.getSubAgentId();
    report.cpuTime = static_cast<uint64_t>(cpuTime);
    report.sequenceNumber = static_cast<uint32_t>(sequenceNumber);
    report.tagNumber = static_cast<uint32_t>(tagNumber);
    return report;
}

// Source and name must both match, so a header entry named "id" does not select a request
// parameter named "id".
bool hasListEntry(const config::WSSensorConfig& sensor, int32_t source, const util::String& name) {
    const util::ArrayList<util::Header>& list = sensor.capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i).source == source && list.get(i).name.equals(name)) return true;
    }
    return false;
}

}  // namespace

// Returns records still borrowed when a request ends before finishEntry or finish; after a normal
// end both pointers are null and nothing happens.
WebserverSensor::~WebserverSensor() {
    releaseReport(entryReport_, entryPool_);
    releaseReport(exitReport_, exitPool_);
}

// Takes the members by reference and clears them, so releasing twice is harmless. Report and pool
// are kept as a pair, so the record goes back to the pool it came from.
void WebserverSensor::releaseReport(ReportProtocol*& report, ReportPool*& pool) {
    if (report != nullptr && pool != nullptr) pool->release(report);
    report = nullptr;
    pool = nullptr;
}

void WebserverSensor::initialize(util::Log* log, config::WebserverConfiguration& configuration,
                                 HealthCheck* healthCheck, const config::SubAgentConfiguration& subAgent,
                                 SubAgentCore& core, Request& request) {
    const config::WSSensorConfig& sensor = configuration.wsSensorConfig;
    capture_ = sensor.captureRequests.get();
    captureUnset_ = configuration.isCaptureUnset();
    // Taken from the configured switch before the blacklist or a missing tag can turn capture off,
    // so those cases are not counted as requests lost to missing settings.
    captureOff_ = !capture_ && captureUnset_;
    captureAllRequestHeaders_ = sensor.captureAllRequestHeaders.get();
    captureAllResponseHeaders_ = sensor.captureAllResponseHeaders.get();
    captureAllParameters_ = sensor.captureAllRequestParameters.get();
    captureBytes_ = sensor.captureBytes.get();
    startChainlets_ = sensor.startChainlets.get();
    alwaysSendResponseHeader_ = sensor.alwaysSendResponseHeader.get();
    removeTag_ = configuration.isRemoveTag();
    tagNumber_ = static_cast<int32_t>(configuration.nextSerialNumber());
    serverId_ = configuration.serverId.get();
    log_ = log;
    // Configuration, health check and request are kept as plain pointers and used by the later
    // steps, so they must outlive those calls.
    configuration_ = &configuration;
    healthCheck_ = healthCheck;
    request_ = &request;

    // There is no return here: the tag is still created and parsed, because isLoadTestRequest
    // depends on it even with capture off.
    if (subAgent.wsSensorBlacklisted) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "Web server sensor blacklisted for this sub-agent => disabling capturing");
        disable();
        if (healthCheck_ != nullptr) healthCheck_->setStatus("CAPTURING_OFF");
    }
    tag_ = core.createTag();
    if (!tag_) {
        // The later steps test tag_ for null themselves; clearing capture_ as well stops those
        // that look only at the switch.
        capture_ = false;
        util::Log::logAt(log_, util::Log::WARNING, "%s: out of memory => webserver sensor deactivated",
                         toDebugString().c_str());
        return;
    }
    incomingHeader_ = getIncomingTagHeader();
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "tagging setup: incoming tag = '%s'",
                     incomingHeader_.isEmpty() ? "<not set>" : incomingHeader_.c_str());
    tag_->parse(log_, incomingHeader_.c_str(), serverId_);
    if (!tag_->isSet()) {
        if (!incomingHeader_.isEmpty()) {
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "incoming tag '%s' is invalid",
                             incomingHeader_.c_str());
        }
        tag_->reset();
    }
    // A request with an own tag continues a path begun elsewhere, so it follows the block mark in
    // the tag and skips the URL filter and the percentage below. Applying those here could cut a
    // path in the middle.
    if (tag_->isOwnTag()) {
        if (tag_->isCaptureBlocked()) blockPath("OK_BUT_BLOCKED_BY_TAG");
        return;
    }
    if (!capture_) return;
    util::Url& url = request.getUrl();
    if (!configuration.isUrlCaptured(url.getPath(), url.getQuery())) {
        blockPath("CAPTURING_OFF_SENSOR_CONF");
        return;
    }
    // Pass and block shares form a repeating cycle: with pass 1 and block 3, counter % 4 gives 0,
    // 1, 2, 3, of which 0 passes and the rest are blocked, so one request in four is captured. Two
    // zero shares mean no limit, and the test for 0 also prevents a division by zero and leaves
    // the counter alone.
    const uint32_t shares =
        static_cast<uint32_t>(sensor.chainletPassShare.get()) + static_cast<uint32_t>(sensor.chainletBlockShare.get());
    if (shares != 0 &&
        configuration.nextRequestCounter() % shares >= static_cast<uint32_t>(sensor.chainletPassShare.get())) {
        blockPath("OK_BUT_PERCENTAGE");
    }
}

// Sets blocked_ but leaves capture_ on, because finishEntry must still pass a tag on that tells
// the next agent of the block.
void WebserverSensor::blockPath(const char* reason) {
    blocked_ = true;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: blocking path, reason = %s",
                     toDebugString().c_str(), reason);
    if (healthCheck_ != nullptr && healthCheck_->isActive()) healthCheck_->setStatus(reason);
}

util::String WebserverSensor::getIncomingTagHeader() {
    util::String value;
    // The cookie comes before any header. It carries the tag with '_' in place of ';', so "a_b"
    // becomes "a;b"; a value that ends in "_0" is ignored and the headers are tried instead.
    if (request_->getRequestCookie(TAG_COOKIE, value) && !value.endsWith("_0")) {
        value.replace('_', ';');
        request_->setRequestCookie(TAG_COOKIE, util::String());
        return value;
    }
    value.clear();
    // Once a header name is settled, only that name is read. writeProxyEnter calls this method
    // again and so looks under the name setTaggingRequestHeader wrote.
    if (!headerName_.isEmpty()) {
        if (!request_->getRequestHeader(headerName_.c_str(), value)) value.clear();
        return value;
    }
    for (const char* name : {TAG_HEADER, TAG_HEADER_SHORT}) {
        if (request_->getRequestHeader(name, value)) {
            // The name found is remembered, so the tag is passed on and answered under the
            // spelling the caller used.
            headerName_ = name;
            return value;
        }
    }
    return util::String();
}

void WebserverSensor::setTaggingRequestHeader(const util::String& value) {
    // The debug flag holds back changes to the request only; processResponseHeaders does not
    // consult it.
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SUPPRESS_HEADER_MODIFICATION)) return;
    if (headerName_.isEmpty()) headerName_ = TAG_HEADER;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "set new tagging request header to %s", value.c_str());
    request_->setRequestHeader(headerName_.c_str(), value);
}

void WebserverSensor::writeEntry(bool special, SubAgentCore& core, int64_t startTime, int32_t sequence,
                                 bool kivoActive) {
    // Without a record the core returns 0xFFFFFFFF, which becomes -1 here; finishEntry and
    // writeProxyEnter test for -1 and then send no tag.
    subAgentId_ = static_cast<int32_t>(core.getSubAgentConfigurationId());
    sequenceNumber_ = sequence;
    special_ = special;
    // Must stay above the return below, since a request with capture off leaves there.
    if (captureOff_ && tag_ != nullptr) core.countUncapturedRequest();
    if (!isCapturingUnblocked() || tag_ == nullptr) return;
    entryPool_ = core.getReportPool();
    entryReport_ = entryPool_->acquire();
    entryReport_->beginWebRequestEntry(entryPool_->getSubAgentId());
    entryReport_->putLong(REPORT_KEY_REQUEST_START, startTime);
    entryReport_->putInt(REPORT_KEY_REQUEST_NUMBER, sequence);
    // A special request keeps a short entry: start and number from here, and what finishEntry
    // adds. Tag, URL and headers are left out.
    if (special) return;
    if (tag_->isSet()) {
        writeTagInformation(kivoActive);
    } else {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "no tagging request header found for this request");
        tag_->reset();
    }
    // Without permission to start paths, only a request that continues one is captured. Capture is
    // turned off with the record already borrowed, so finishEntry returns it to the pool without
    // closing it. This cannot count a request twice, since one counted above had capture off and
    // has already left.
    if (!startChainlets_ && !tag_->isOwnTag()) {
        capture_ = false;
        if (captureUnset_) core.countUncapturedRequest();
    }
    tag_->writeTo(*entryReport_);
    if (!isCapturingUnblocked()) return;
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: using server ID 0x%x", toDebugString().c_str(),
                     static_cast<unsigned>(serverId_));
    util::Url& url = request_->getUrl();
    entryReport_->putString(REPORT_KEY_TAGGING_HEADER, incomingHeader_.c_str());
    entryReport_->putString(REPORT_KEY_PATH, masked(url.getPath()).c_str());
    entryReport_->putString(REPORT_KEY_QUERY, masked(url.getQuery()).c_str());
    captureHeaders(*request_, *entryReport_, REQUEST_HEADERS, captureAllRequestHeaders_,
                   configuration_->wsSensorConfig);
    if (captureBytes_) {
        entryReport_->putInt(REPORT_KEY_REQUEST_HEADER_SIZE, Request::clampToInt(request_->getRequestHeadersSize()));
        entryReport_->putInt(REPORT_KEY_REQUEST_BODY_SIZE, Request::clampToInt(request_->getRequestBodySize()));
    }
    const util::String method = request_->getMethod();
    entryReport_->putString(REPORT_KEY_METHOD, method.c_str());
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: request method = %s", toDebugString().c_str(),
                     method.c_str());
    entryReport_->putString(REPORT_KEY_CLIENT_IP, request_->getClientIp(configuration_->headerNames2.get()).c_str());
}

// Called only for a set tag and with the entry record borrowed. Foreign and own tags add nothing
// here, and an MT tag is reported only while kivoActive is true; a tag of no known kind is
// reported as received under a key of its own.
void WebserverSensor::writeTagInformation(bool kivoActive) {
    if (tag_->isForeignTag() || tag_->isOwnTag()) return;
    if (tag_->isMtTag()) {
        if (kivoActive) entryReport_->putString(REPORT_KEY_MT_TAGGING_HEADER, incomingHeader_.c_str());
    } else if (tag_->isLoadTestTag()) {
        entryReport_->putString(REPORT_KEY_LOAD_TEST_NAME, tag_->getLoadTestName().c_str());
    } else {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS, "%s: unknown (cross-product?) tag %s",
                         toDebugString().c_str(), incomingHeader_.c_str());
        entryReport_->putString(REPORT_KEY_UNKNOWN_TAGGING_HEADER, incomingHeader_.c_str());
    }
}

void WebserverSensor::finishEntry(int32_t result) {
    if (entryReport_ != nullptr && isCapturingUnblocked()) entryReport_->putInt(REPORT_KEY_TAG_NUMBER, tagNumber_);
    // Tests capture_ alone, so a blocked request still gets its outgoing tag. With removeTag_ the
    // header is set too, but to an empty value.
    if (capture_ && subAgentId_ != -1 && tag_ != nullptr) {
        util::String value;
        if (!removeTag_) {
            // The block has to enter the tag before it is formatted: the next agent's initialize
            // reads it through isCaptureBlocked and blocks its part of the path as well.
            if (blocked_ && !tag_->isCaptureBlocked()) tag_->update(true);
            value = tag_->format(subAgentId_, serverId_, tagNumber_, TAG_SEQUENCE);
        }
        setTaggingRequestHeader(value);
    }
    if (entryReport_ != nullptr && isCapturingUnblocked()) {
        const util::String host = request_->getHostName();
        if (!host.isEmpty()) entryReport_->putString(REPORT_KEY_HOST, host.c_str());
        entryReport_->putInt(REPORT_KEY_SHARED_COUNTER, result);
        entryReport_->endWebRequestEntry();
    }
    // Runs on every way through, so a record that was begun and then given up also returns to its
    // pool.
    releaseReport(entryReport_, entryPool_);
}

void WebserverSensor::writeProxyEnter(SubAgentCore& core, int64_t start, int64_t cpuTime, int32_t proxySequence) {
    if (!isCapturingUnblocked() || tag_ == nullptr) return;
    proxyEntered_ = true;
    // The proxied call gets a tag number of its own, while requestTagNumber in the record points
    // back to the request it belongs to.
    proxyTagNumber_ = static_cast<int32_t>(configuration_->nextSerialNumber());
    proxySequenceNumber_ = proxySequence;
    util::Url target;
    proxyUrl_ = request_->getProxyUrl();
    // The query must be read before the URL is cut below: "/app?x=1" has its '?' at 4 and is kept
    // as "/app". Both parts wait in members for writeProxyExit, since the enter record does not
    // carry them.
    if (target.parse(proxyUrl_)) proxyQuery_ = target.getQuery();
    // The URI goes without its query, which has a field of its own.
    const int32_t question = proxyUrl_.indexOf('?');
    if (question >= 0) proxyUrl_ = proxyUrl_.substring(0, question);
    method_ = request_->getMethod();
    ReportPool& pool = *core.getReportPool();
    auto report = proxyReport<ProxyEnterReport>(pool, cpuTime, proxySequenceNumber_, proxyTagNumber_);
    report.start = static_cast<uint64_t>(start);
    report.subAgentId = static_cast<uint32_t>(subAgentId_);
    report.requestTagNumber = static_cast<uint32_t>(tagNumber_);
    report.constant = TAG_SEQUENCE;
    report.originAgentId = static_cast<uint32_t>(tag_->getOriginAgentId(subAgentId_));
    report.originTagId = static_cast<uint32_t>(tag_->getOriginTagId(tagNumber_));
    BorrowedReport(pool)->sendProxyEnter(report);
    if (subAgentId_ != -1) {
        // A separate tag is parsed from the request as it now stands, after finishEntry may have
        // replaced the header. It is formatted with the call's number, so the called server
        // attaches to the call; tag_ stays unchanged for the response header.
        WsaTag proxied;
        proxied.parse(log_, getIncomingTagHeader().c_str(), serverId_);
        setTaggingRequestHeader(proxied.format(subAgentId_, serverId_, proxyTagNumber_, TAG_SEQUENCE));
    }
}

void WebserverSensor::writeProxyExit(SubAgentCore& core, int64_t end, int64_t cpuTime, int32_t result) {
    // proxyEntered_ keeps an exit record from going out without its enter record, whose numbers it
    // reuses.
    if (!isCapturingUnblocked() || !proxyEntered_) return;
    ReportPool& pool = *core.getReportPool();
    auto report = proxyReport<ProxyExitReport>(pool, cpuTime, proxySequenceNumber_, proxyTagNumber_);
    report.end = static_cast<uint64_t>(end);
    report.sharedCounter = static_cast<uint32_t>(result);
    // The members hold the unmasked text; masking happens only as the record is filled, so any
    // other use of them must mask too.
    report.uri = masked(proxyUrl_);
    report.query = masked(proxyQuery_);
    report.method = method_;
    report.status = static_cast<uint32_t>(request_->getResponseStatus());
    BorrowedReport(pool)->sendProxyExit(report);
}

void WebserverSensor::processResponseHeaders(const config::WSSensorConfig& sensor) {
    // As in finishEntry, a blocked request is not excluded here.
    if (!capture_ || tag_ == nullptr) return;
    // mainRequestLoadTest_ is set by captureRequestParameters, so that call has to come first for
    // a main request's load test to count here.
    if (!alwaysSendResponseHeader_ && !mainRequestLoadTest_ && !tag_->isLoadTestTag()) return;
    const util::String rs = sensor.sessionRecordingStart.get();
    // The condition groups as (rs is empty or the flag is set): the state is sent in those cases,
    // and left empty when there is a start value but the flag is off.
    const util::String sp =
        rs.isEmpty() || sensor.sessionRecordingFlag.get() ? sensor.sessionRecordingState.get() : util::String();
    if (headerName_.isEmpty()) headerName_ = TAG_HEADER;
    const util::String value = tag_->toString(subAgentId_, tagNumber_, rs, sp, serverId_);
    util::String existing;
    if (request_->getResponseHeader(headerName_.c_str(), existing)) {
        if (existing.equalsIgnoreCase(value)) {
            QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                             "we do not write the tagging response header because it already exists");
            return;
        }
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "we overwrite a tagging response header: existing=%s, new=%s", existing.c_str(),
                         value.c_str());
    } else {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "there's no tagging response header => write a new one");
    }
    request_->setResponseHeader(headerName_.c_str(), value);
}

void WebserverSensor::captureResponse(const config::WSSensorConfig& sensor, int32_t status) {
    if (!isCapturingUnblocked()) return;
    if (exitReport_ == nullptr) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "%s: in captureResponse: exit report not set, abort capturing data", toDebugString().c_str());
        return;
    }
    // A negative size means not known yet. A size obtained here is reported once, as finish asks
    // again only while the value is still -1.
    if (captureBytes_ && responseHeaderSize_ < 0) {
        responseHeaderSize_ = request_->getResponseHeadersSize();
        if (responseHeaderSize_ >= 0) {
            exitReport_->putInt(REPORT_KEY_RESPONSE_HEADER_SIZE, Request::clampToInt(responseHeaderSize_));
        }
    }
    exitReport_->putInt(REPORT_KEY_RESPONSE_STATUS, status);
    captureHeaders(*request_, *exitReport_, RESPONSE_HEADERS, captureAllResponseHeaders_, sensor);
}

// Closes the exit record with the end time and the totals known only now. Since the record is
// released and cleared, a second call does nothing.
void WebserverSensor::finish(int32_t result, int64_t end) {
    if (exitReport_ != nullptr && isCapturingUnblocked()) {
        exitReport_->putLong(REPORT_KEY_REQUEST_END, end);
        if (captureBytes_) {
            exitReport_->putInt(REPORT_KEY_BYTES_SENT, Request::clampToInt(request_->getBytesSent()));
            if (responseHeaderSize_ == -1) {
                responseHeaderSize_ = request_->getResponseHeadersSize();
                exitReport_->putInt(REPORT_KEY_RESPONSE_HEADER_SIZE, Request::clampToInt(responseHeaderSize_));
            }
        }
        exitReport_->putInt(REPORT_KEY_SHARED_COUNTER, result);
        exitReport_->endWebRequestExit();
    }
    releaseReport(exitReport_, exitPool_);
}

// Opens the exit record as well as reading parameters, so it must run even for a request that has
// none; without it captureResponse, writeEndCpuTime and finish write nothing. An exit record
// already open ends the call, so a second one is not borrowed.
void WebserverSensor::captureRequestParameters(const config::WSSensorConfig& sensor, SubAgentCore& core,
                                               bool mainRequestLoadTest) {
    if (!isCapturingUnblocked() || exitReport_ != nullptr) return;
    mainRequestLoadTest_ = mainRequestLoadTest;
    exitPool_ = core.getReportPool();
    exitReport_ = exitPool_->acquire();
    exitReport_->beginWebRequestExit(exitPool_->getSubAgentId());
    // The request and tag numbers repeat those of the entry record, so that the two halves can be
    // matched.
    exitReport_->putInt(REPORT_KEY_REQUEST_NUMBER, sequenceNumber_);
    exitReport_->putInt(REPORT_KEY_TAG_NUMBER, tagNumber_);

    const util::String params = request_->getQueryAndPostParameters();
    if (params.isEmpty() || (!captureAllParameters_ && sensor.capturedHeaders.get().size() == 0)) return;
    util::ArrayList<util::String> elements;
    params.split('&', false, elements);
    uint64_t count = elements.size();
    // Text that reaches the threshold may have been cut off, so its last parameter could be
    // incomplete and is dropped: three elements leave two. The test for count > 0 keeps the
    // unsigned count from wrapping.
    if (params.length() >= PARAMETER_THRESHOLD && count > 0) {
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUESTS,
                         "RequestParameter: threshold reached - remove one parameter");
        --count;
    }
    QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUEST_PARAMETERS, "RequestParameter: %d parameters read",
                     static_cast<int>(count));
    if (WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUEST_PARAMETERS)) {
        util::String shown;
        for (uint64_t i = 0; i < count; ++i) {
            if (i > 0) shown.append("&");
            shown.append(elements.get(i));
        }
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUEST_PARAMETERS, "Complete parameter string: %s",
                         maskParametersForLog(shown).c_str());
    }
    for (uint64_t i = 0; i < count; ++i) {
        const util::String& element = elements.get(i);
        const int32_t equals = element.indexOf('=');
        // Skips elements without a name or without '=': "=x" gives 0 and "flag" gives -1. An
        // element such as "a=" is kept with an empty value.
        if (equals <= 0) continue;
        const util::String name = element.substring(0, equals);
        // The name is decoded only for the comparison: "a%20b" matches a list entry "a b" but is
        // reported as it was sent.
        if (!captureAllParameters_ &&
            !hasListEntry(sensor, util::Header::REQUEST_PARAMETER, util::Url::percentDecode(name))) {
            continue;
        }
        // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c".
        const util::String value = element.substring(equals + 1);
        exitReport_->putStringPair(REPORT_KEY_REQUEST_PARAMETER, name.c_str(), maskedValue(name, value).c_str());
        QV_REQUEST_DEBUG(log_, WebserverDebugFlags::DEBUG_REQUEST_PARAMETERS, "RequestParameter: %s=%s captured",
                         name.c_str(), maskedValue(name, value).c_str());
    }
}

util::String WebserverSensor::toDebugString() const {
    util::String text("Request[");
    if (request_ != nullptr) text.append(urlForLog(request_->getUrl()));
    text.append(capture_ ? "|capture" : "|no capture");
    text.append(blocked_ ? "|blocked]" : "|not blocked]");
    return text;
}

bool WebserverSensor::isLoadTestRequest() const { return tag_ != nullptr && tag_->isLoadTestTag(); }

void WebserverSensor::writeStartCpuTime(int64_t cpuTime) {
    // Takes effect only between writeEntry and finishEntry, while the entry record is borrowed;
    // otherwise the time is dropped.
    if (entryReport_ != nullptr) entryReport_->putLong(REPORT_KEY_START_CPU_TIME, cpuTime);
}

void WebserverSensor::writeEndCpuTime(int64_t cpuTime) {
    // Likewise needs the exit record, so it belongs after captureRequestParameters and before
    // finish.
    if (exitReport_ != nullptr) exitReport_->putLong(REPORT_KEY_END_CPU_TIME, cpuTime);
}

}  // namespace technology::ws
