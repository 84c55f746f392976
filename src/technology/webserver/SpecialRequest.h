// A request that the sub-agent answers itself instead of the web application: the JavaScript
// agent file, beacons of the JavaScript agent and of mobile applications, the bandwidth test
// images and the debug page. The request's KIVO sensor recognises it at request start
// (recognizeSpecialRequest), owns it, and has it answered from the server module's handler hook.
//
// Every answer goes out through the request's direct response: begin, status, headers, body with
// its "Content-Length", end.
//
// Threads: lives inside one request, used by the thread that serves it.
#pragma once

#include <cstdint>
#include <memory>

#include "util/String.h"
#include "util/Url.h"

namespace util {
class ByteString;
class Log;
}  // namespace util

namespace technology::ws {

namespace config {
class WebserverConfiguration;
}
class KivoApplication;
class KivoSensor;
class Request;

class SpecialRequest {
public:
    // Results of readBody.
    static constexpr int32_t BODY_READ = 0;
    static constexpr int32_t NO_BODY = 2;
    static constexpr int32_t BODY_TOO_LARGE = 3;
    // Bodies of beacons and crash reports are read up to this many bytes.
    static constexpr int64_t MAX_BODY = 61440;

    SpecialRequest(util::Log* log, Request& request) : log_(log), request_(request) {}
    SpecialRequest(const SpecialRequest&) = delete;
    SpecialRequest& operator=(const SpecialRequest&) = delete;

    // "x-qvreferer", else "Referer", else empty.
    virtual util::String getReferer(Request& request);
    virtual ~SpecialRequest() = default;
    // Writes the whole answer; true when it was written completely.
    virtual bool processRequest(bool debugAgentRequested) = 0;
    virtual bool needsSessionState() = 0;
    virtual const char* getName() = 0;
    // The request's URL, or the referer's without its fragment when it parses as a URL.
    virtual util::Url getPageUrl(Request& request);
    // The application as far as the special request tells it; the caller (the sensor) takes the
    // object. Null: application detection decides.
    virtual std::unique_ptr<KivoApplication> getApplication(Request& request);
    // Not owned: the sensor keeps the application for the request's life.
    virtual void setApplication(KivoApplication* application) { application_ = application; }

protected:
    // Begins the direct response and sets the status; false (logged, the response ended when it
    // had begun) on failure. failure: the debug line of either failure instead of its own.
    bool beginAnswer(int32_t status, const char* failure = nullptr);
    // The body with its "Content-Length", then the end of the direct response; false when the
    // body could not be written.
    bool finishAnswer(const util::String& body, const char* failure = "setting response body failed");
    // The request body of at most maximum bytes: BODY_READ, NO_BODY, BODY_TOO_LARGE or another
    // value for a failure; body stays empty unless read.
    int32_t readBody(util::ByteString& body, int64_t maximum = MAX_BODY);
    void debug(const char* format, ...) __attribute__((__format__(__printf__, 2, 3)));

    util::Log* log_;
    Request& request_;
    KivoApplication* application_ = nullptr;
};

// A beacon type that is not served: "FL(Webserver)".
class NoopSpecialRequest : public SpecialRequest {
public:
    using SpecialRequest::SpecialRequest;
    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return false; }
    const char* getName() override { return "Noop"; }
};

// Monitor-path test of a URL path (monitorName: the configured name).
bool isMonitorPath(const util::String& path, const util::String& monitorName);

// The agent-file kinds: 0 agent, 1 debug agent, 2 bootstrap agent, 3 debug bootstrap agent; -1
// when the path is no agent file. matched: the name text found in the path.
int32_t agentFileKind(const util::String& path, const util::String& agentName, util::String& matched);

// The special request of a request, or null. Only while end-user monitoring or the health check
// is active for the request.
std::unique_ptr<SpecialRequest> recognizeSpecialRequest(util::Log* log, Request& request,
                                                        config::WebserverConfiguration& configuration,
                                                        KivoSensor& sensor);

// Every "%" doubled.
util::String escapePercent(const util::String& text);
// The visit's session id for a beacon record, "_h" appended for a mobile application's web view.
// The application name likewise: the mobile cookie's name unless it had to be replaced.
util::String beaconSessionId(KivoSensor& sensor);
util::String beaconApplicationName(KivoSensor& sensor, KivoApplication* application);

}  // namespace technology::ws
