/*
 * Answers a request for the JavaScript agent with an empty text, a 304 or one of the agent texts
 * from the configuration. processRequest first opens the direct response, then settles the status,
 * the headers and the text in that order, and hands the text to finishAnswer. The paths that stop
 * earlier end the direct response themselves before they return. The key decides whether the
 * configuration has exactly the wanted agent, the variant and the caller's debug wish decide the
 * form, and both affect how long clients may cache the answer.
 */
#include "technology/webserver/AgentSpecialRequest.h"

#include <apr_date.h>
#include <apr_time.h>

#include "technology/webserver/HealthCheck.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/KivoSensor.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/LinePeriod.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

constexpr uint64_t DEBUG_DISABLE_JS_AGENT_CORS_DOWNLOAD = 0x1000000000ull;
constexpr int64_t ONE_YEAR_HOURS = 8760;
constexpr int64_t ONE_WEEK_HOURS = 168;

// Any client can ask for agent files that do not exist: the process writes one line a minute
// for all of them.
util::LinePeriod missingAgentLines;

}  // namespace

// Both headers come from the same hours, so they agree: 8760 hours give max-age=31536000 and an
// Expires date one year ahead. APR times count microseconds, hence apr_time_from_sec.
void AgentSpecialRequest::setCachingHeaders(Request& request, int64_t hours, bool lastModified) {
    char date[APR_RFC822_DATE_LEN];
    apr_rfc822_date(date, apr_time_now() + apr_time_from_sec(hours * 3600));
    request.setResponseHeader("Expires", date);
    util::String control;
    control.format("public, max-age=%" APR_INT64_T_FMT, static_cast<int64_t>(hours * 3600));
    request.setResponseHeader("Cache-Control", control);
    if (lastModified) request.setResponseHeader("Last-Modified", LAST_MODIFIED);
}

// Null without the parameter; processRequest then looks the agent up with no application
// configuration when application_ is null.
std::unique_ptr<KivoApplication> AgentSpecialRequest::getApplication(Request& request) {
    util::String name;
    if (!request.getUrl().getParameter("app", name)) return nullptr;
    return applicationFromQueryParameter(log_, request, config_, name);
}

bool AgentSpecialRequest::processRequest(bool debugAgentRequested) {
    // The direct response begins before any status is set, also for the refusal.
    if (!request_.beginDirectResponse()) {
        debug("prepareResponse failed");
        return false;
    }
    if (config_.isJsAgentMapEmpty()) {
        debug(
            "AgentSpecialRequest::processRequest: No JS agents available. Check if the master agent has been "
            "started.");
        if (!request_.setResponseStatus(500)) debug("AgentSpecialRequest::processRequest: setResponseStatus failed");
        request_.endDirectResponse();
        return false;
    }
    if (!WebserverDebugFlags::isSet(DEBUG_DISABLE_JS_AGENT_CORS_DOWNLOAD)) {
        request_.setResponseHeader("Access-Control-Allow-Origin", "*");
    }
    // The configuration's flag alone is not enough: the sensor must allow debugging too.
    const bool empty = sensor_.isDebuggingAllowed() && config_.debuggingState.get().isDebugSendEmptyJavaScriptAgent();
    debug("send empty JS agent: %s", empty ? "yes" : "no");
    // Done before the paths part, so the 304, the 204 and the 200 answers are all preceded by it.
    sensor_.writeResponseCookies();
    const bool found = config_.containsJsAgent(key_);
    util::String since;
    // The date in the header is read but not compared; its presence is enough when the key is
    // known. For a key that is not found the text is sent again, so a client does not stay on a
    // fallback.
    if (!empty && found && request_.getRequestHeader("If-Modified-Since", since)) {
        if (!request_.setResponseStatus(304)) {
            debug("setResponseStatus failed");
            request_.endDirectResponse();
            return false;
        }
        setCachingHeaders(request_, ONE_YEAR_HOURS, false);
        request_.endDirectResponse();
        return true;
    }
    // With 204 the text stays empty down to finishAnswer, and the lookup below is skipped.
    if (!request_.setResponseStatus(empty ? 204 : 200)) {
        debug("setting response status failed");
        request_.endDirectResponse();
        return false;
    }
    request_.setResponseHeader("Content-Type", "text/javascript; charset=utf-8");
    if (request_.isHealthCheckActive()) request_.setResponseHeader("Vary", "Accept-Encoding");
    util::String text;
    if (empty) {
        request_.setResponseHeader("Cache-Control", "no-cache");
    } else {
        const config::ApplicationConfiguration* application =
            application_ != nullptr ? &application_->getConfiguration() : nullptr;
        util::String encoding;
        const bool debugForm = debugAgentRequested || variant_ == DEBUG_AGENT || variant_ == DEBUG_BOOTSTRAP_AGENT;
        // The debug form wins over compression. Otherwise the option must be on and the client
        // must name gzip, in upper or lower case.
        const bool gzipForm = !debugForm && config_.sendAgentCompressed.get() &&
                              request_.getRequestHeader("Accept-Encoding", encoding) &&
                              encoding.indexOfIgnoreCase("gzip") >= 0;
        // The configuration's own line for a missing agent goes out once a minute, with the
        // requests folded into it since the previous one.
        util::Log* lookupLog = log_;
        if (config_.findJsAgent(key_, application) == nullptr) {
            lookupLog = nullptr;
            uint64_t folded = 0;
            if (missingAgentLines.admit(static_cast<int64_t>(apr_time_now()), folded)) {
                // Names the getter that the branches below will call, so the line tells which form
                // was asked for.
                const char* operation =
                    debugForm ? "getJSAgentDebug" : (gzipForm ? "getJSAgentGzipped" : "getJSAgentMinified");
                util::Log::logAt(log_, util::Log::WARNING,
                                 "KivoSensorConfig::%s: JS agent with key %s could not be found and fallback is not "
                                 "available. (%" APR_UINT64_T_FMT
                                 " more requests for missing JS agents since the "
                                 "last message)",
                                 operation, key_.c_str(), static_cast<apr_uint64_t>(folded));
            }
        }
        if (debugForm) {
            text = config_.getJSAgentDebug(lookupLog, key_, application);
        } else if (gzipForm) {
            text = config_.getJSAgentGzipped(lookupLog, key_, application);
            // Set only once there is a text, so the 500 answer below is not labelled as
            // compressed.
            if (!text.isEmpty()) request_.setResponseHeader("Content-Encoding", "gzip");
        } else {
            text = config_.getJSAgentMinified(lookupLog, key_, application);
        }
        // Neither the agent nor a fallback exists, so the 200 chosen above is replaced by 500.
        if (text.isEmpty()) {
            if (!request_.setResponseStatus(500)) {
                debug("AgentSpecialRequest::processRequest: setResponseStatus failed");
            }
            request_.endDirectResponse();
            return false;
        }
        // The variant is tested before found, so a bootstrap file gets one week whether or not its
        // key is known. A fallback gets one hour and no Last-Modified, which leaves the client no
        // date to send back in If-Modified-Since.
        if (variant_ == BOOTSTRAP_AGENT || variant_ == DEBUG_BOOTSTRAP_AGENT) {
            setCachingHeaders(request_, ONE_WEEK_HOURS, true);
        } else if (found) {
            setCachingHeaders(request_, ONE_YEAR_HOURS, true);
        } else {
            setCachingHeaders(request_, 1, false);
        }
    }
    return finishAnswer(text);
}

}  // namespace technology::ws
