// The web-server sensor of one request: decides whether the request is captured, reads the
// incoming tagging header (or the mobile kit's "qvNxiTag" cookie), forwards the sub-agent's own
// "FW" tag to the application behind the server, writes the tagging response header, and writes
// the request's records to the master: the entry record at request start, the exit record at
// request end (with the captured headers and parameters) and the proxy records around a proxied
// call.
//
// Threads: belongs to one request and the thread that serves it; the shared-memory counters it
// draws from are atomic.
#pragma once
#include <cstdint>
#include <memory>

#include "util/String.h"

namespace util {
class Log;
}

namespace technology::ws {

namespace config {
class WebserverConfiguration;
class WSSensorConfig;
struct SubAgentConfiguration;
}  // namespace config

class HealthCheck;
class ReportPool;
class ReportProtocol;
class Request;
class SubAgentCore;
class WsaTag;

class WebserverSensor {
public:
    static constexpr const char* TAG_COOKIE = "qvNxiTag";
    static constexpr const char* TAG_HEADER = "X-quorVanel";
    static constexpr const char* TAG_HEADER_SHORT = "quorVanel";
    // A parameter string this long or longer loses its last element before capture.
    static constexpr int32_t PARAMETER_THRESHOLD = 20000;

    WebserverSensor() = default;
    virtual ~WebserverSensor();
    WebserverSensor(const WebserverSensor&) = delete;
    WebserverSensor& operator=(const WebserverSensor&) = delete;

    void initialize(util::Log* log, config::WebserverConfiguration& configuration, HealthCheck* healthCheck,
                    const config::SubAgentConfiguration& subAgent, SubAgentCore& core, Request& request);
    void blockPath(const char* reason);
    void block() { blocked_ = true; }
    void disable() {
        capture_ = false;
        captureOff_ = false;
        captureUnset_ = false;
    }
    util::String getIncomingTagHeader();
    void setTaggingRequestHeader(const util::String& value);
    void writeEntry(bool special, SubAgentCore& core, int64_t startTime, int32_t sequence, bool kivoActive);
    void finishEntry(int32_t result);
    void writeProxyEnter(SubAgentCore& core, int64_t start, int64_t cpuTime, int32_t proxySequence);
    void writeProxyExit(SubAgentCore& core, int64_t end, int64_t cpuTime, int32_t result);
    void processResponseHeaders(const config::WSSensorConfig& sensorConfiguration);
    void captureResponse(const config::WSSensorConfig& sensorConfiguration, int32_t status);
    void finish(int32_t result, int64_t end);
    void captureRequestParameters(const config::WSSensorConfig& sensorConfiguration, SubAgentCore& core,
                                  bool mainRequestLoadTest);
    util::String toDebugString() const;

    bool isCapturing() const { return capture_; }
    bool isCapturingUnblocked() const { return capture_ && !blocked_; }
    bool capturesAllRequestHeaders() const { return capture_ && captureAllRequestHeaders_; }
    bool capturesAllResponseHeaders() const { return capture_ && captureAllResponseHeaders_; }
    bool capturesAllParameters() const { return capture_ && captureAllParameters_; }
    bool capturesBytes() const { return capture_ && captureBytes_; }
    bool isBlocked() const { return blocked_; }
    int32_t getServerId() const { return serverId_; }
    WsaTag* getTag() const { return tag_.get(); }
    bool isLoadTestRequest() const;
    ReportProtocol* getEntryReport() const { return entryReport_; }
    ReportProtocol* getExitReport() const { return exitReport_; }
    void writeStartCpuTime(int64_t cpuTime);
    void writeEndCpuTime(int64_t cpuTime);

private:
    void writeTagInformation(bool kivoActive);
    void releaseReport(ReportProtocol*& report, ReportPool*& pool);

    bool capture_ = false;
    // Not captured for the configuration's capture setting alone, which the master had off for
    // want of its collector's settings: the core counts the request as a skipped path.
    bool captureOff_ = false;
    // The configuration is without the collector's settings: a request that starts no path for
    // want of its entry points is counted the same way.
    bool captureUnset_ = false;
    bool captureAllRequestHeaders_ = false;
    bool captureAllResponseHeaders_ = false;
    bool captureAllParameters_ = false;
    bool captureBytes_ = true;
    bool blocked_ = false;
    bool startChainlets_ = false;
    bool removeTag_ = false;
    bool alwaysSendResponseHeader_ = false;
    bool mainRequestLoadTest_ = false;
    bool special_ = false;
    int32_t serverId_ = 0;
    int32_t subAgentId_ = -1;
    int32_t tagNumber_ = -1;
    int32_t sequenceNumber_ = -1;
    int64_t responseHeaderSize_ = -1;
    std::unique_ptr<WsaTag> tag_;
    util::String headerName_;
    util::String incomingHeader_;
    util::Log* log_ = nullptr;
    config::WebserverConfiguration* configuration_ = nullptr;
    ReportProtocol* entryReport_ = nullptr;
    ReportPool* entryPool_ = nullptr;
    ReportProtocol* exitReport_ = nullptr;
    ReportPool* exitPool_ = nullptr;
    Request* request_ = nullptr;
    bool proxyEntered_ = false;
    int32_t proxyTagNumber_ = -1;
    int32_t proxySequenceNumber_ = -1;
    util::String method_;
    util::String proxyUrl_;
    util::String proxyQuery_;
    HealthCheck* healthCheck_ = nullptr;
};

}  // namespace technology::ws
