// One web request and its response as the sub-agent sees them, independent of the server. The
// server module implements ServerRequest (headers, status, sizes, writing to the client) and
// runs one Request over it, which carries the request's life:
//   construction (takes the configuration snapshot for the request's whole life), the module
//   sets the URL, startRequest (configuration applied, capture decided, tag forwarded, entry
//   record sent), captureRequestParameters (the exit record begun), answerSpecialRequest from
//   the module's handler hook (the sub-agent answers a special request itself), onResponseHeaders
//   (tagging and health-check response headers), processResponseFragment for every piece of the
//   body, captureResponse, finishRequest (the exit record sent), destruction.
// Each of captureRequestParameters, onResponseHeaders, captureResponse and finishRequest acts
// only the first time it is called. reportProxyEnter and reportProxyExit surround a call that
// the server proxies to another server.
//
// Threads: used by one server thread at a time; it may move between threads, and the thread CPU
// time is then not measured.
#pragma once
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "technology/webserver/CompressionHandler.h"
#include "technology/webserver/HealthCheck.h"
#include "technology/webserver/KivoSensor.h"
#include "technology/webserver/ServerRequest.h"
#include "technology/webserver/WebserverSensor.h"
#include "technology/webserver/filter/FilterChain.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/Url.h"

namespace util {
class ByteString;
class Log;
class RandomGenerator;
}  // namespace util

namespace technology::ws {

namespace config {
class WebserverConfiguration;
}
namespace filter {
class DataFragmentWithLength;
}

class SubAgentCore;

// A debug line at debug level while the debug flag is set.
void logRequestDebug(util::Log* log, uint64_t flag, const char* format, ...)
    __attribute__((__format__(__printf__, 3, 4)));
// Whether logRequestDebug writes for flag.
bool isRequestDebug(util::Log* log, uint64_t flag);

// logRequestDebug whose arguments (often a request's description, built anew for the line) are
// evaluated only when the line is written: requests pass these calls on every request.
#define QV_REQUEST_DEBUG(log, flag, ...)                                                          \
    do {                                                                                          \
        if (::technology::ws::isRequestDebug((log), (flag))) {                                    \
            ::technology::ws::logRequestDebug((log), (flag), __VA_ARGS__);                        \
        }                                                                                         \
    } while (0)

// Parameters joined by "&" with the values of secret-named ones ("password", "token", ...) as
// "***", for log lines.
util::String maskParametersForLog(const util::String& parameters);

// The URL for log lines: its query masked as above.
util::String urlForLog(util::Url& url);

// A header's value for a debug line or the debug page: credentials, cookies and secret-named
// headers as "***".
util::String headerValueForLog(const util::String& name, const util::String& value);

class Request final {
public:
    Request(SubAgentCore& core, ServerRequest& server);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    ServerRequest& getServer() { return server_; }

    // The server's answers (see ServerRequest).
    util::String getHost() { return server_.getHost(); }
    util::String getMethod() { return server_.getMethod(); }
    bool isInternalDummyConnection() { return server_.isInternalDummyConnection(); }
    Request* getMainRequest() { return server_.getMainRequest(); }
    Request* getPreviousRequest() { return server_.getPreviousRequest(); }
    util::String getProxyUrl() { return server_.getProxyUrl(); }
    // The first listed header present and not empty, cut at its first ","; else the server's
    // address of the client.
    util::String getClientIp(const util::ArrayList<util::String>& headerNames) {
        return server_.getClientIp(headerNames);
    }
    // False when absent.
    bool getRequestHeader(const char* name, util::String& value) { return server_.getRequestHeader(name, value); }
    bool getResponseHeader(const char* name, util::String& value) { return server_.getResponseHeader(name, value); }
    // An empty value removes the header.
    void setRequestHeader(const char* name, const util::String& value) { server_.setRequestHeader(name, value); }
    void setResponseHeader(const char* name, const util::String& value) { server_.setResponseHeader(name, value); }
    void removeRequestHeader(const char* name) { server_.removeRequestHeader(name); }
    void removeResponseHeader(const char* name) { server_.removeResponseHeader(name); }
    void addSetCookieHeader(const util::String& value) { server_.addSetCookieHeader(value); }
    void getRequestHeaders(HeaderList& headers) { server_.getRequestHeaders(headers); }
    void getResponseHeaders(HeaderList& headers) { server_.getResponseHeaders(headers); }
    int32_t getResponseStatus() { return server_.getResponseStatus(); }
    // False when the server refused the status.
    bool setResponseStatus(int32_t status) { return server_.setResponseStatus(status); }
    int64_t getRequestHeadersSize() { return server_.getRequestHeadersSize(); }
    int64_t getRequestBodySize() { return server_.getRequestBodySize(); }
    int64_t getResponseHeadersSize() { return server_.getResponseHeadersSize(); }
    int64_t getBytesSent() { return server_.getBytesSent(); }
    // Bytes read, -1 on failure.
    int64_t readRequestBody(uint8_t* buffer, int64_t capacity) { return server_.readRequestBody(buffer, capacity); }
    bool beginDirectResponse() { return server_.beginDirectResponse(); }
    bool writeResponse(const uint8_t* bytes, int64_t length) { return server_.writeResponse(bytes, length); }
    void endDirectResponse() { server_.endDirectResponse(); }
    bool setsEntityTagLate() { return server_.setsEntityTagLate(); }
    bool returnsConditionalEntityTag() { return server_.returnsConditionalEntityTag(); }

    // name=value with "; Path=", "; Domain=.", "; Secure" and "; " attributes as given.
    void setResponseCookie(const util::String& name, const util::String& value, const util::String& path,
                           const util::String& domain, bool secure, const util::String& attributes);
    void detectWebSocket();
    // The request asks for a web socket (detectWebSocket found the upgrade headers).
    bool isWebSocketRequest() const { return webSocket_; }
    void setCpuTimeMeasured(bool measured) { cpuTimeMeasured_ = measured; }
    // captureRequestParameters takes the load-test mark and injection state of the main request.
    void setUseMainRequest(bool use) { useMainRequest_ = use; }
    // True when the cookie is present and not empty.
    bool getRequestCookie(const char* name, util::String& value);
    // An empty value removes the cookie.
    void setRequestCookie(const char* name, const util::String& value);
    // With "Content-Length".
    bool writeResponseBody(const uint8_t* bytes, int64_t length);
    // The body of at most maximum bytes through the server's read: 0 read, 2 no body, 3 larger
    // than maximum, another value for a failure; body stays as it was unless read.
    int32_t readRequestBody(util::ByteString& body, int64_t maximum);
    util::String determineHost(const util::ArrayList<util::String>& headerNames);
    // The authority up to its first ":".
    util::String getHostName();
    // Appends the request's stages (re-chunking, compression, transcoding); the KIVO sensor
    // appends the injector after them.
    void setupResponseFilters(bool compress, bool insertBefore);
    // startTime below 0: now.
    void startRequest(int64_t startTime);
    void captureRequestParameters();
    void onResponseHeaders();
    void captureResponse();
    void finishRequest();
    void reportProxyEnter();
    void reportProxyExit();

    // Runs a piece of the response body through the filter chain; true while the request injects.
    bool processResponseFragment(filter::DataFragmentWithLength& fragment);
    bool isInjecting();
    int32_t createRequestId();
    util::String toString();
    bool isSpecialRequest() const { return kivo_.isSpecial(); }
    // From the server module's handler hook: true when the sub-agent answered the request itself.
    bool answerSpecialRequest() { return kivo_.answerSpecialRequest(); }
    void stopInjection(const char* reason) { kivo_.setNoInjectionReason(reason); }
    bool isHealthCheckActive() { return healthCheck_.isActive(); }
    void disableCapturing(const char* reason);
    util::String getQueryAndPostParameters() const;
    void setCapturedQuery(const util::String& query) { capturedQuery_ = query; }
    void appendPostParameters(const util::String& parameters) { capturedPostParameters_.append(parameters); }
    int32_t getPostParametersLength() const { return capturedPostParameters_.length(); }
    bool isCapturingPostParameters() const { return capturingPostParameters_; }
    void setCapturingPostParameters(bool on) { capturingPostParameters_ = on; }
    // The response charset from the first parameter of "Content-Type"; detected once.
    const util::String& getCharset();

    static util::String statusText(int32_t code);
    static util::String escapeForLog(const uint8_t* bytes, int64_t length);
    static int32_t clampToInt(int64_t value);
    static bool isCharsetUtf8Compatible(const util::String& charset);
    static bool isCharsetUtf16(const util::String& charset);

    util::Url& getUrl() { return url_; }
    WebserverSensor& getWebserverSensor() { return sensor_; }
    HealthCheck& getHealthCheck() { return healthCheck_; }
    KivoSensor& getKivoSensor() { return kivo_; }
    // The injector goes last.
    filter::FilterChain& getFilterChain() { return chain_; }
    const std::shared_ptr<config::WebserverConfiguration>& getConfiguration() const { return configuration_; }
    int32_t getRequestId() const { return requestId_; }
    // -1 without a time provider.
    int64_t getCreationTime() const { return creationTime_; }
    bool isInjected() const { return injected_; }
    // setupResponseFilters ran: the chain's stages are set up once per request.
    bool hasResponseFilters() const { return filtersSetUp_; }
    SubAgentCore& getCore() { return core_; }
    CompressionHandler& getCompressionHandler() { return *compression_; }

private:
    static bool capturesPostParameters(const config::WebserverConfiguration& configuration);
    int64_t threadCpuTime();
    int64_t ticks();

    bool injected_ = false;
    bool filtersSetUp_ = false;
    filter::FilterChain chain_;
    util::Log* log_;
    SubAgentCore& core_;
    ServerRequest& server_;
    util::RandomGenerator& random_;
    std::shared_ptr<config::WebserverConfiguration> configuration_;
    std::unique_ptr<CompressionHandler> compression_;
    int32_t fragments_ = 0;
    int64_t bytesSeen_ = 0;
    bool counting_ = true;
    int64_t contentLength_ = -1;
    util::String charset_;
    bool charsetDetected_ = false;
    util::Url url_;
    bool capturingPostParameters_ = false;
    util::String capturedQuery_;
    util::String capturedPostParameters_;
    bool parametersCaptured_ = false;
    bool responseCaptured_ = false;
    bool responseHeadersDone_ = false;
    bool finished_ = false;
    bool webSocket_ = false;
    util::String cookieText_;
    bool cookieRead_ = false;
    WebserverSensor sensor_;
    HealthCheck healthCheck_;
    KivoSensor kivo_;
    bool configurationCpuTime_ = false;
    bool effectiveCpuTime_ = false;
    bool cpuTimeMeasured_ = true;
    bool useMainRequest_ = false;
    std::thread::id startThread_;
    bool fragmentProcessed_ = false;
    int64_t creationTime_ = -1;
    int32_t requestId_ = 0;
};

}  // namespace technology::ws
