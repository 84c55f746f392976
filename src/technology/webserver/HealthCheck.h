// The per-request state of a health-check probe: a page request with the User-Agent
// "qvHealthCheck" that reads from the response headers "x-qvHealthCheck" and "x-qvAgentId"
// whether the JavaScript agent went into the page and, if not, the first reason that stopped it.
//
// OK statuses ("OK", "OK_BUT_BROWSER_RESTRICTION", "OK_IPRANGE", "OK_BUT_PERCENTAGE",
// "DO_NOT_TRACK", "TAGGING_STARTED") leave the check unfailed; any other status fails it, and a
// failed check keeps its status.
//
// Threads: embedded in one request, used by the thread that serves it.
#pragma once
#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws {

class Request;

class HealthCheck {
public:
    static constexpr const char* USER_AGENT = "qvHealthCheck";
    static constexpr const char* STATUS_HEADER = "x-qvHealthCheck";
    static constexpr const char* AGENT_ID_HEADER = "x-qvAgentId";

    static bool isOkStatus(const char* status);

    virtual void setActive(bool active) { active_ = active; }
    // Recognises the probe by its User-Agent (exactly, case-sensitive).
    virtual void start(util::Log* log, Request& request);
    virtual bool isActive() { return active_; }
    virtual bool hasFailed() { return failed_; }
    virtual util::String getStatus() { return util::String(status_ != nullptr ? status_ : ""); }
    // Writes the response headers once they are known; false when an agent behind the server
    // reported a status of its own, which it then keeps.
    virtual bool check(Request& request, uint32_t subAgentId);

    // Nothing while inactive, once failed, or for a null reason. reason must be a literal.
    void setStatus(const char* reason);

    virtual ~HealthCheck() = default;

private:
    bool active_ = false;
    bool failed_ = false;
    const char* status_ = nullptr;
    util::Log* log_ = nullptr;
};

}  // namespace technology::ws
