/*
 * Tracks one probe: start activates it, setStatus records reasons while the page is processed, and
 * check finally turns the outcome into response headers.
 */
#include "technology/webserver/HealthCheck.h"

#include <cstring>

#include "technology/webserver/Request.h"
#include "util/Log.h"

namespace technology::ws {

namespace {

const char* const OK_STATUSES[] = {
    "OK", "OK_BUT_BROWSER_RESTRICTION", "OK_IPRANGE", "OK_BUT_PERCENTAGE", "DO_NOT_TRACK", "TAGGING_STARTED"};

}  // namespace

// Case-sensitive; an unlisted status counts as a failure.
bool HealthCheck::isOkStatus(const char* status) {
    for (const char* ok : OK_STATUSES) {
        if (std::strcmp(ok, status) == 0) return true;
    }
    return false;
}

void HealthCheck::start(util::Log* log, Request& request) {
    log_ = log;
    util::String agent;
    if (request.getRequestHeader("user-agent", agent) && agent.equals(USER_AGENT)) {
        // Has to precede setStatus, which ignores an inactive check.
        active_ = true;
        setStatus("TAGGING_STARTED");
    }
}

// OK statuses may replace each other, but the first failing one sticks: after "INJECTION_OFF" a
// later "OK" is ignored.
void HealthCheck::setStatus(const char* reason) {
    if (failed_ || !active_ || reason == nullptr) return;
    status_ = reason;
    util::Log::logAt(log_, util::Log::INFO, "KIVO HEALTH CHECK: status changed to %s", reason);
    failed_ = !isOkStatus(reason);
}

bool HealthCheck::check(Request& request, uint32_t subAgentId) {
    // No later reason replaced the starting status, so tagging counts as successful.
    if (status_ != nullptr && std::strcmp(status_, "TAGGING_STARTED") == 0) setStatus("OK");
    bool write = true;
    util::String existing;
    if (request.getResponseHeader(STATUS_HEADER, existing)) {
        const int32_t bar = existing.indexOf('|');
        const util::String reported = bar >= 0 ? existing.substring(0, bar) : existing;
        // "INJECTION_OFF|7" is overwritten, "OK|7" is kept.
        write = reported.equals("INJECTION_OFF") || reported.equals("CAPTURING_OFF");
    }
    util::String id;
    id.format("%u", subAgentId);
    if (write) request.setResponseHeader(STATUS_HEADER, getStatus() + "|" + id);
    util::String agentId;
    if (request.getResponseHeader(AGENT_ID_HEADER, agentId)) {
        // Identifiers accumulate even when the status is kept: "7" becomes "7|12".
        request.setResponseHeader(AGENT_ID_HEADER, agentId + "|" + id);
    } else {
        request.setResponseHeader(AGENT_ID_HEADER, id);
    }
    return write;
}

}  // namespace technology::ws
