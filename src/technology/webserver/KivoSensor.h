// The end-user-monitoring part of one web request: decides whether the JavaScript agent goes into
// the response and how (recording in the health check why not), holds the request's application
// and the visit's session state, writes the end-user-monitoring fields of the entry record, marks
// the response validators of an injected page, builds the injector at the end of the filter
// chain and answers the session cookies.
//
// The request calls initialize when it applies its configuration (which recognises a special
// request), writeApplicationInfo and onRequestStart at request start, answerSpecialRequest from
// the server module's handler hook, onResponseHeaders once the response headers are known and
// then writeResponseCookies.
//
// Every text taken from the request's host that reaches the script tag or a cookie is checked
// first: a domain is used only when it is made of ASCII letters, digits, "-" and ".".
//
// Threads: embedded in one request, used by the thread that serves it.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/InjectionBehavior.h"
#include "technology/webserver/KivoApplication.h"
#include "technology/webserver/SpecialRequest.h"
#include "technology/webserver/StateCookie.h"
#include "technology/webserver/config/WebserverConfiguration.h"
#include "util/String.h"

namespace util {
class Log;
class RandomGenerator;
}  // namespace util

namespace technology::ws {

class HealthCheck;
class Request;
class SubAgentCore;
class WebserverSensor;

class KivoSensor {
public:
    static constexpr const char* JS_AGENT_HEADER = "X-quorVanel-JS-Agent";
    static constexpr const char* DEBUG_CONSOLE_COOKIE = "qv_dbg_console=true";

    KivoSensor() = default;
    KivoSensor(const KivoSensor&) = delete;
    KivoSensor& operator=(const KivoSensor&) = delete;
    virtual void writeResponseCookies();
    virtual ~KivoSensor() = default;

    // rid: the request id; rpid: the random value of the request (that of the request before an
    // internal redirect when it had one).
    void initialize(util::Log* log, config::WebserverConfiguration& configuration, HealthCheck* healthCheck,
                    const config::SubAgentConfiguration& subAgent, SubAgentCore& core, Request& request,
                    WebserverSensor& webserverSensor, int32_t rid, int32_t rpid);
    void decideInjection();
    void setInjectionBehaviour(const agent::InjectionBehavior& behaviour);
    // reason may be null: the behaviour is cleared and no status changes.
    void setNoInjectionReason(const char* reason);
    // The injection behaviour of the request this one continues (a main request, or the first
    // request of an internal redirect).
    void takeInjectionState(const KivoSensor& other) { behaviour_ = other.behaviour_; }
    void writeApplicationInfo(WebserverSensor& webserverSensor);
    void onRequestStart(WebserverSensor& webserverSensor, util::RandomGenerator& random);
    void onResponseHeaders();
    void createInjector();
    bool isResponseSuitable();
    bool wantsSessionState();
    bool isDebugAgentRequested();
    util::String getPcCookie();
    util::String getSessionText() const { return sessionState_.serialize(); }
    util::String toDebugString();

    // The health check is active, or the sensor is switched on.
    bool isKivoActive() const;
    bool isKivoActiveForApplication() const;
    bool isInjecting() const;
    bool isSpecial() const { return specialRequest_ != nullptr; }
    SpecialRequest* getSpecialRequest() const { return specialRequest_.get(); }
    // From the server module's handler hook: the special request answers; false when there is none.
    bool answerSpecialRequest();
    const agent::InjectionBehavior& getBehaviour() const { return behaviour_; }
    int32_t getInjectionThreshold() const { return injectionThreshold_; }
    void setInjectionThreshold(int32_t threshold) { injectionThreshold_ = threshold; }
    bool isChunkedInjection() const { return chunkedInjection_; }
    void setChunkedInjection(bool on) { chunkedInjection_ = on; }
    int32_t getKivoRid() const { return kivoRid_; }
    int32_t getKivoRpid() const { return kivoRpid_; }
    const util::String& getSessionId() const { return sessionState_.getSessionId(); }
    void setSessionFlag(bool flag) { sessionState_.setNewSession(flag); }
    bool getSessionFlag() const { return sessionState_.isNewSession(); }
    bool isDebuggingAllowed() const { return debuggingAllowed_; }
    void disable() { kivoEnabled_ = false; }
    KivoApplication* getApplication() const { return application_.get(); }
    StateCookie& getSessionState() { return sessionState_; }
    bool hasInjector() const { return injectorCreated_; }

private:
    void checkDebugging();
    void evaluateSession(WebserverSensor& webserverSensor, util::RandomGenerator& random);
    void setStatus(const char* reason);
    util::String describe();

    bool kivoEnabled_ = false;
    int32_t injectionThreshold_ = 0;
    bool chunkedInjection_ = true;
    agent::InjectionBehavior behaviour_;
    util::Log* log_ = nullptr;
    Request* request_ = nullptr;
    config::WebserverConfiguration* configuration_ = nullptr;
    int32_t kivoRid_ = 0;
    int32_t kivoRpid_ = 0;
    HealthCheck* healthCheck_ = nullptr;
    std::unique_ptr<KivoApplication> application_;
    // Refers to application_: declared after it, so it goes first.
    std::unique_ptr<SpecialRequest> specialRequest_;
    util::String debugConsoleCookie_;
    bool debugAgentByDebugging_ = false;
    StateCookie sessionState_;
    SubAgentCore* core_ = nullptr;
    bool debuggingAllowed_ = false;
    config::SubAgentConfiguration subAgentRecord_;
    bool responseHeadersDone_ = false;
    bool injectorCreated_ = false;
};

}  // namespace technology::ws
