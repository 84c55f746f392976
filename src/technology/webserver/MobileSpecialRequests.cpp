/*
 * Works out what a mobile device's library is asking, decides whether monitoring is on for the
 * application it names, and answers with the settings to use. The constructors do the parsing:
 * they fix the kind of request, create the application and set enabled_. getApplication then hands
 * the application to the caller, while application_ goes on pointing at it for the answer.
 * processRequest builds the answer text first, a step that also sends the record of a beacon, and
 * then sets the headers and finishes with the body. A request that is switched off is still
 * answered, with values that tell the device so.
 */
#include "technology/webserver/MobileSpecialRequests.h"

#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/SubAgentCore.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "technology/webserver/foundation/QuoteForLog.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/report/ReportKeys.h"
#include "technology/webserver/report/ReportPool.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/SecretMasking.h"

namespace technology::ws {

namespace {

// With this flag set, MobileRUMCollectorSpecialRequest answers in a shorter form that lacks the
// monitor name and the closing 2.
constexpr uint64_t DEBUG_KIVO_MOBILE_STATUS_60 = 0x40000;
constexpr int32_t MOBILE_APPLICATION_REASON = 6;

// The application a mobile library names: resolved, looked up, marked when another one stood in.
std::unique_ptr<KivoApplication> mobileApplication(util::Log* log, Request& request,
                                                   const config::KivoSensorConfig& sensor, const util::String& name) {
    // The last constructor argument is true when the resolved name differs from the requested one:
    // a library that names "Shop" and is resolved to "Default" gets true, one resolved to "Shop"
    // gets false.
    const util::String resolved = sensor.resolveApplicationName(name);
    config::ApplicationConfiguration* configuration = sensor.findApplication(resolved, 0);
    return std::make_unique<KivoApplication>(log, request, *configuration, MOBILE_APPLICATION_REASON,
                                             config::StringPatternEx(), !resolved.equals(name));
}

}  // namespace

SubAgentCore& AbstractMobileBeaconSpecialRequest::core() { return request_.getCore(); }

// The text comes before beginAnswer because building it also sends the record: the record goes out
// even when beginAnswer fails and the device gets no answer. Headers have to be set between
// beginAnswer and finishAnswer.
bool AbstractMobileBeaconSpecialRequest::processRequest(bool) {
    const util::String text = createResponseText();
    if (!beginAnswer(200)) return false;
    debug("sending sample rate to mobile device: %s", textForLog(text).c_str());
    setResponseHeaders();
    return finishAnswer(text);
}

// The first check that fails decides, and its reason is logged. Without an application, as for a
// time sync, the result rests on active alone. percentageApplies false skips just the last check;
// the address and capturing checks still count.
bool AbstractMobileBeaconSpecialRequest::isMobileMonitoringEnabled(bool active, bool percentageApplies) {
    if (!active) {
        debug("%s: Disabling mobile RUM functionality -- RUM is disabled", getName());
        return false;
    }
    if (application_ == nullptr) return true;
    if (!application_->capturesUserSide()) {
        debug("%s: Disabling mobile RUM functionality -- end user side capturing is disabled", getName());
        return false;
    }
    if (application_->isClientAddressExcluded(request_.getClientIp(configuration_.headerNames2.get()))) {
        debug("%s: Disabling mobile RUM functionality -- IP address is blocked", getName());
        return false;
    }
    if (percentageApplies && application_->isBlockedByPercentage()) {
        debug("%s: Disabling mobile RUM functionality -- blocked by percentage", getName());
        return false;
    }
    return true;
}

// Opens a record and leaves it open, so that sendMobileAction can still add the crash state before
// ending it.
void AbstractMobileBeaconSpecialRequest::writeMobileAction(ReportProtocol& report, const util::String& payload,
                                                           const util::ByteString& body) {
    const util::String clientIp = request_.getClientIp(configuration_.headerNames2.get());
    report.beginMobileEndUserAction(core().getReportPool()->getSubAgentId());
    util::Url& url = request_.getUrl();
    // The address is put together without the query; the callers pass the query or the info text
    // separately as payload.
    const util::String address = url.getScheme() + "://" + url.getAuthority() + url.getPath();
    report.putString(REPORT_KEY_MOBILE_URL, util::maskQuerySecrets(address.c_str()).c_str());
    report.putString(REPORT_KEY_MOBILE_PAYLOAD, util::maskQuerySecrets(payload.c_str()).c_str());
    report.putLong(REPORT_KEY_MOBILE_TIME, configuration_.currentTime());
    report.putString(REPORT_KEY_MOBILE_APPLICATION,
                     application_ != nullptr ? application_->getConfiguration().name.get().c_str() : "");
    report.putString(REPORT_KEY_MOBILE_CLIENT_IP, clientIp.c_str());
    if (!body.isEmpty())
        report.putBlob(REPORT_KEY_MOBILE_BODY, util::Bin(body.data(), static_cast<uint32_t>(body.size())));
}

// Crash state 0 stands for "none" and leaves the field out. Other values, the negative failure
// codes included, are written after the common fields and before the record is ended.
void AbstractMobileBeaconSpecialRequest::sendMobileAction(const util::String& payload, const util::ByteString& body,
                                                          int32_t crashState) {
    BorrowedReport report(*core().getReportPool());
    writeMobileAction(*report, payload, body);
    if (crashState != 0) report->putInt(REPORT_KEY_MOBILE_CRASH_STATE, crashState);
    report->endMobileEndUserAction();
}

MobileBeaconNGSpecialRequest::MobileBeaconNGSpecialRequest(util::Log* log, Request& request,
                                                           config::WebserverConfiguration& configuration, bool active)
    : AbstractMobileBeaconSpecialRequest(log, request, configuration) {
    util::Url& url = request.getUrl();
    util::String type;
    url.getParameter("type", type);
    // The request text is costly to build, so it is built for debugging only; otherwise the
    // messages below start with an empty description.
    const util::String description =
        WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS) ? request.toString() : util::String();
    if (type.equals("m")) {
        if (request.getMethod().equalsIgnoreCase("get")) {
            kind_ = SETTINGS;
        } else {
            // The body is read here and kept until createResponseText sends it. A request without
            // a body is normal and stays a beacon; other failures are logged, and clear() drops
            // what may have been read so that no partial body is reported.
            const int32_t result = readBody(body_);
            if (result != BODY_READ) {
                body_.clear();
                if (result != NO_BODY) debug("Unable to retrieve POST body of report");
            }
            kind_ = BEACON_WITH_BODY;
        }
        util::String application;
        // Leaving here keeps own_ and application_ null; createResponseText then answers
        // "type=m&cp=0".
        if (!url.getParameter("app", application) || application.isEmpty()) {
            debug("%s: Disabling mobile RUM functionality -- no application name found", description.c_str());
            enabled_ = false;
            return;
        }
        util::String server;
        int32_t id = 0;
        // A missing or unreadable "srvid" gives 0, and the value goes back to the device as "id"
        // in the settings answer. "srvid=7" is answered with "id=7".
        serverId_ = url.getParameter("srvid", server) && util::String::parseInt(server.c_str(), id) ? id : 0;
        debug("%s: app detection: got NG request from mobile application: %s", description.c_str(),
              textForLog(application).c_str());
        own_ = mobileApplication(log, request, configuration.kivoSensorConfig, application);
    } else if (type.equals("mts")) {
        kind_ = TIME_SYNC;
    } else {
        kind_ = INVALID;
        enabled_ = false;
        debug("%s: Invalid mobile beacon type: %s", description.c_str(), textForLog(type).c_str());
        return;
    }
    util::String version;
    // The percentage check applies to libraries that send no "va" or one starting with "6.". For
    // "va=7.1" it is skipped; such a device still receives the percentage as "tc" in its settings
    // answer.
    const bool percentage = !url.getParameter("va", version) || version.startsWith("6.");
    // The application decides with the rest once the sensor has handed it back.
    application_ = own_.get();
    enabled_ = isMobileMonitoringEnabled(active, percentage);
}

// Ownership moves to the caller, but application_ still points at the object, so the caller must
// keep it alive until the answer has been built. A second call returns null, as does the first one
// for a time sync or a request without a usable application name.
std::unique_ptr<KivoApplication> MobileBeaconNGSpecialRequest::getApplication(Request&) { return std::move(own_); }

util::String MobileBeaconNGSpecialRequest::createResponseText() {
    // Settings requests and time syncs leave no record. The crash state is 1 when the beacon
    // brought a body and is left out when it did not.
    if (kind_ == BEACON_WITH_BODY && enabled_)
        sendMobileAction(request_.getUrl().getQuery(), body_, body_.isEmpty() ? 0 : 1);
    util::String text;
    if (kind_ == BEACON_WITH_BODY || kind_ == SETTINGS) {
        if (!enabled_ || application_ == nullptr) return "type=m&cp=0";
        const config::ApplicationConfiguration& settings = application_->getConfiguration();
        // The percentage is stored in thousandths and the division drops the rest: 100000 is sent
        // as tc=100, 2500 as tc=2.
        text.format("type=m&si=%d&cl=%d&cr=%d&er=%d&bn=%s&id=%d&tc=%d", settings.mobileSendInterval.get(),
                    settings.captureMobileLifecycles.get(), settings.captureMobileCrashes.get(),
                    settings.captureMobileErrors.get(), configuration_.kivoSensorConfig.getMonitorName().c_str(),
                    serverId_, settings.injectionPercentage.get() / 1000);
        return text;
    }
    if (kind_ == TIME_SYNC) return "type=mts&t1=-1&t2=-1";
    return "FL";
}

void MobileBeaconNGSpecialRequest::setResponseHeaders() {
    // Runs after beginAnswer(200), so the 404 set here comes last. The body of such an answer is
    // "FL".
    if (kind_ == INVALID) request_.setResponseStatus(404);
}

MobileRUMCollectorSpecialRequest::MobileRUMCollectorSpecialRequest(util::Log* log, Request& request,
                                                                   config::WebserverConfiguration& configuration,
                                                                   bool active, int32_t kind,
                                                                   const util::String& applicationName)
    : AbstractMobileBeaconSpecialRequest(log, request, configuration), kind_(kind), method_(request.getMethod()) {
    util::String name = applicationName;
    // An info request carries its data in the body and keeps the application name passed in. The
    // other kinds carry it in the query, where a name may be found that replaces the one passed
    // in.
    if (kind == MOBILE_INFO) {
        util::ByteString body;
        const int32_t result = readBody(body);
        if (result != BODY_READ && result != NO_BODY) debug("Unable to retrieve POST body of report");
        // Percent-encoded "info=". When no body could be read, this prefix is the whole payload.
        payload_ = "info%3D";
        if (result == BODY_READ) {
            payload_.append(
                util::String(reinterpret_cast<const char*>(body.data()), static_cast<int32_t>(body.size())));
        }
    } else {
        payload_ = util::Url::percentDecode(request.getUrl().getQuery());
        // Looks for the application name inside the first part that starts with "{o:c". For
        // "{o:c|b:Shop|x:1}", i is 0 and j is 15, "|b:" is found at k = 4, the next "|" at 11, and
        // the name is the text from 7 to 11, "Shop". Without a next "|" it runs to the end of the
        // part.
        const int32_t i = payload_.indexOf(util::String("{o:c"));
        const int32_t j = i < 0 ? -1 : payload_.indexOf('}', i);
        // Also false when the opening text or the closing brace is missing, since j is then -1;
        // the name passed in stays in use.
        if (j > i) {
            const util::String part = payload_.substring(i, j);
            const int32_t k = part.indexOf(util::String("|b:"));
            if (k > 0) {
                const int32_t end = part.indexOf('|', k + 3);
                name = (end < 0 ? part.substring(k + 3) : part.substring(k + 3, end)).deepCopy();
                name.trim();
            }
        }
    }
    bool disabled = false;
    // A status request may come without a name, because it asks for settings and writes no record.
    if (kind != STATUS && name.isEmpty()) {
        debug("%s: Disabling mobile RUM functionality -- no application name found", getName());
        disabled = true;
    }
    const util::String description =
        WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_REQUESTS) ? request.toString() : util::String();
    debug("%s: app detection: got request from mobile application: %s", description.c_str(), textForLog(name).c_str());
    // Created even when monitoring is disabled, so that the answer can still carry the
    // application's settings next to the 0 that switches the device off.
    own_ = mobileApplication(log, request, configuration.kivoSensorConfig, name);
    application_ = own_.get();
    enabled_ = !disabled && isMobileMonitoringEnabled(active, true);
}

// As in MobileBeaconNGSpecialRequest, the caller becomes the owner and must outlive the use of
// application_.
std::unique_ptr<KivoApplication> MobileRUMCollectorSpecialRequest::getApplication(Request&) { return std::move(own_); }

util::String MobileRUMCollectorSpecialRequest::createResponseText() {
    if (enabled_ && kind_ != STATUS) {
        int32_t state = 0;
        crashReport_.clear();
        if (kind_ == CRASH) {
            // Asked before the body is read, so a report beyond the limit is not read at all. The
            // record is sent in that case too, with state -4 and without a body.
            if (application_ != nullptr && application_->mayAttachMobileCrashReport()) {
                const int32_t result = readBody(crashReport_);
                if (result != BODY_READ) {
                    crashReport_.clear();
                    debug("Unable to retrieve POST body for a mobile crash report");
                    // Turns the read result into the state the record carries: no body gives -3,
                    // too large -1, other failures -2.
                    state = result == NO_BODY          ? CRASH_NO_BODY
                            : result == BODY_TOO_LARGE ? CRASH_TOO_LARGE
                                                       : CRASH_READ_FAILED;
                } else {
                    debug("Got a mobile crash report of %" APR_INT64_T_FMT " bytes",
                          static_cast<int64_t>(crashReport_.size()));
                    state = CRASH_ATTACHED;
                }
                debug("attached mobile crash report (state=%d)", result);
            } else {
                debug("mobile crash report not attached (limit reached)");
                state = CRASH_LIMIT_REACHED;
            }
        }
        sendMobileAction(payload_, crashReport_, state);
    }
    const config::ApplicationConfiguration* settings =
        application_ != nullptr ? &application_->getConfiguration() : nullptr;
    const int32_t interval = settings != nullptr ? settings->mobileSendInterval.get() : 0;
    const int32_t lifecycles = settings != nullptr ? settings->captureMobileLifecycles.get() : 0;
    const int32_t crashes = settings != nullptr ? settings->captureMobileCrashes.get() : 0;
    const int32_t errors = settings != nullptr ? settings->captureMobileErrors.get() : 0;
    util::String text;
    // An enabled status request with interval 120, lifecycles 1, crashes 1, errors 0 and monitor
    // name "mon" is answered with quorVanel.c4(1,1,120,1,1,0,"mon",2), or with
    // quorVanel.c4(1,1,120,1,1,0) when the flag is set.
    if (WebserverDebugFlags::isSet(DEBUG_KIVO_MOBILE_STATUS_60)) {
        text.format("quorVanel.c4(1,%d,%d,%d,%d,%d)", enabled_ ? 1 : 0, interval, lifecycles, crashes, errors);
        return text;
    }
    util::String beacon("0");
    const util::String monitor = configuration_.kivoSensorConfig.getMonitorName();
    // The other kinds, and a status request without a configured monitor name, get "0" in this
    // place.
    if (kind_ == STATUS && !monitor.isEmpty()) beacon = monitor;
    text.format("quorVanel.c4(1,%d,%d,%d,%d,%d,\"%s\",%d)", enabled_ ? 1 : 0, interval, lifecycles, crashes, errors,
                beacon.c_str(), 2);
    return text;
}

void MobileRUMCollectorSpecialRequest::setResponseHeaders() { request_.setResponseHeader("Content-Type", "image/gif"); }

}  // namespace technology::ws
