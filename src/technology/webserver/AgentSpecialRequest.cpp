#include "technology/webserver/AgentSpecialRequest.h"

#include <apr_date.h>
#include <apr_time.h>

#include "technology/webserver/HealthCheck.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/KivoSensor.h"
#include "technology/webserver/Request.h"
#include "technology/webserver/WebserverDebugFlags.h"
#include "technology/webserver/config/KivoSensorConfig.h"

namespace technology::ws {

namespace {

constexpr uint64_t DEBUG_DISABLE_JS_AGENT_CORS_DOWNLOAD = 0x1000000000ull;
constexpr int64_t ONE_YEAR_HOURS = 8760;
constexpr int64_t ONE_WEEK_HOURS = 168;

}  // namespace

void AgentSpecialRequest::setCachingHeaders(Request& request, int64_t hours, bool lastModified) {
    char date[APR_RFC822_DATE_LEN];
    apr_rfc822_date(date, apr_time_now() + apr_time_from_sec(hours * 3600));
    request.setResponseHeader("Expires", date);
    util::String control;
    control.format("public, max-age=%" APR_INT64_T_FMT, static_cast<int64_t>(hours * 3600));
    request.setResponseHeader("Cache-Control", control);
    if (lastModified) request.setResponseHeader("Last-Modified", LAST_MODIFIED);
}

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
        request_.setResponseStatus(500);
        request_.endDirectResponse();
        return false;
    }
    if (!WebserverDebugFlags::isSet(DEBUG_DISABLE_JS_AGENT_CORS_DOWNLOAD)) {
        request_.setResponseHeader("Access-Control-Allow-Origin", "*");
    }
    const bool empty = sensor_.isDebuggingAllowed() && config_.debuggingState.get().isDebugSendEmptyJavaScriptAgent();
    debug("send empty JS agent: %s", empty ? "yes" : "no");
    sensor_.writeResponseCookies();
    const bool found = config_.containsJsAgent(key_);
    util::String since;
    if (!empty && found && request_.getRequestHeader("If-Modified-Since", since)) {
        request_.setResponseStatus(304);
        setCachingHeaders(request_, ONE_YEAR_HOURS, false);
        request_.endDirectResponse();
        return true;
    }
    request_.setResponseStatus(empty ? 204 : 200);
    request_.setResponseHeader("Content-Type", "text/javascript; charset=utf-8");
    if (request_.isHealthCheckActive()) request_.setResponseHeader("Vary", "Accept-Encoding");
    util::String text;
    if (empty) {
        request_.setResponseHeader("Cache-Control", "no-cache");
    } else {
        const config::ApplicationConfiguration* application =
            application_ != nullptr ? &application_->getConfiguration() : nullptr;
        util::String encoding;
        if (debugAgentRequested || variant_ == DEBUG_AGENT || variant_ == DEBUG_BOOTSTRAP_AGENT) {
            text = config_.getJSAgentDebug(log_, key_, application);
        } else if (config_.sendAgentCompressed.get() && request_.getRequestHeader("Accept-Encoding", encoding) &&
                   encoding.indexOfIgnoreCase("gzip") >= 0) {
            text = config_.getJSAgentGzipped(log_, key_, application);
            if (!text.isEmpty()) request_.setResponseHeader("Content-Encoding", "gzip");
        } else {
            text = config_.getJSAgentMinified(log_, key_, application);
        }
        if (text.isEmpty()) {
            request_.setResponseStatus(500);
            request_.endDirectResponse();
            return false;
        }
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
