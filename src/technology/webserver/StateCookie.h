// The visit's session state, kept by the browser in the "qvCookie" cookie: a session id and, for
// each monitored application the visit has met, its state (0 excluded by the percentage draw,
// 1 monitored, 2 blocked; 3, never stored, means no entry). A mobile application's web view
// names itself and its session in a "qvNxi" cookie instead.
//
// Cookie value: the session id alone, or the session id, "|" and the application list
// ("name|state" entries joined by "|") in base64 without padding. A session id is made of ASCII
// letters, digits, "-", ".", ":" and "_".
//
// At request start init reads the cookies, evaluate decides the state of the request's
// application, updateRequestCookie hands it to the application behind the server and
// setResponseCookies answers the browser.
//
// Threads: belongs to one request and the thread that serves it; createSessionId shares the
// sub-agent's random generator with the other request threads under a process-wide flag.
#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Log;
class RandomGenerator;
}  // namespace util

namespace technology::ws {

namespace config {
class WebserverConfiguration;
}

class KivoApplication;
class Request;
class SubAgentCore;

// Draws from the sub-agent's random generator, which every request thread shares, under a
// process-wide flag.
void drawSharedRandom(util::RandomGenerator& random, uint8_t* bytes, uint32_t length);

class StateCookie {
public:
    static constexpr const char* COOKIE_NAME = "qvCookie";
    static constexpr const char* NXI_COOKIE_NAME = "qvNxi";
    static constexpr const char* INIT_HEADER = "x-qvinit";
    static constexpr int32_t EXCLUDED = 0;
    static constexpr int32_t MONITORED = 1;
    static constexpr int32_t BLOCKED = 2;
    static constexpr int32_t NO_ENTRY = 3;
    static constexpr int32_t MAX_SESSION_ID_LENGTH = 32;

    struct App {
        util::String name;
        int32_t state = 0;
    };

    // Reads the cookie text; a malformed part is logged at warning level and skipped as far as
    // the text allows (entries read before a stop remain).
    void parse(const util::String& value, util::Log* log);
    // The cookie value; empty when a byte outside the cookie-safe set would go out.
    util::String serialize() const;
    void setAppState(const util::String& name, int32_t state);
    // NO_ENTRY when the list has no entry of that name.
    int32_t getAppState(const util::String& name) const;
    // An invalid id is logged and changes nothing; false then.
    bool setSessionId(const util::String& value, util::Log* log);
    // "<digits and ->_<digits and ->_<percent-encoded name>_m"; anything else changes nothing.
    void readNxiCookie(const util::String& value);
    static bool isValidSessionId(const util::String& value);

    // Reads "qvNxi", else (while monitoring or the health check is active) "qvCookie".
    void init(util::Log* log, Request& request, bool monitoringActive);
    // A session id beyond 32 characters empties the state: the visit counts as new.
    void readSessionCookie(const util::String& text);
    // The current state of application for this visit; store (a special request, or sampling
    // not deferred) lets the percentage draw happen and keeps its result.
    int32_t evaluate(KivoApplication& application, config::WebserverConfiguration& configuration,
                     util::RandomGenerator& random, bool store);
    // 32 upper-case hexadecimal digits from 16 random bytes; sets the request header "x-qvinit".
    util::String createSessionId(util::RandomGenerator& random);
    void updateRequestCookie();
    // extra: "name=value" attributes of the debug console, or empty.
    void setResponseCookies(const util::String& extra, const util::String& configuredDomain, SubAgentCore& core,
                            bool secure);

    const util::String& getSessionId() const { return sessionId_; }
    const util::ArrayList<App>& getApps() const { return apps_; }
    const util::String& getMobileAppName() const { return mobileAppName_; }
    bool hasMobileCookie() const { return hasMobileCookie_; }
    bool isInSession() const { return inSession_; }
    int32_t getPreviousState() const { return previousState_; }
    int32_t getCurrentState() const { return currentState_; }
    // Null when the evaluation gave no reason.
    const char* getReason() const { return reason_; }
    bool isNewSession() const { return newSession_; }
    void setNewSession(bool value) { newSession_ = value; }
    // The session text of debug lines and of the entry record: the session id.
    const util::String& getSessionText() const { return sessionId_; }

private:
    void parseList(const util::String& list, util::Log* log);

    util::String sessionId_;
    util::ArrayList<App> apps_;
    util::String mobileAppName_;
    bool hasMobileCookie_ = false;
    bool inSession_ = false;
    int32_t previousState_ = NO_ENTRY;
    int32_t currentState_ = NO_ENTRY;
    const char* reason_ = nullptr;
    bool newSession_ = false;
    util::Log* log_ = nullptr;
    Request* request_ = nullptr;
};

}  // namespace technology::ws
