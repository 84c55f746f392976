// Requests of mobile applications' monitoring libraries on the monitor path: settings requests
// and beacons of type "m" and "mts" (MobileBeaconNGSpecialRequest) and the older info, status and
// crash requests with type "mobileinfo" (MobileRUMCollectorSpecialRequest). Each answer tells the
// device whether and how to monitor; beacons and crash reports become mobile end-user action
// records for the master, sent while the answer text is built.
#pragma once

#include <cstdint>

#include "technology/webserver/SpecialRequest.h"
#include "util/ByteString.h"

namespace technology::ws {

class SubAgentCore;
class ReportProtocol;

class AbstractMobileBeaconSpecialRequest : public SpecialRequest {
public:
    // Values of the record's crash report state.
    static constexpr int32_t CRASH_ATTACHED = 1;
    static constexpr int32_t CRASH_TOO_LARGE = -1;
    static constexpr int32_t CRASH_READ_FAILED = -2;
    static constexpr int32_t CRASH_NO_BODY = -3;
    static constexpr int32_t CRASH_LIMIT_REACHED = -4;

    AbstractMobileBeaconSpecialRequest(util::Log* log, Request& request, config::WebserverConfiguration& configuration)
        : SpecialRequest(log, request), configuration_(configuration) {}

    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return false; }
    // The answer body; writes the record where one is due.
    virtual util::String createResponseText() = 0;
    virtual void setResponseHeaders() {}

protected:
    bool isMobileMonitoringEnabled(bool active, bool percentageApplies);
    // The common fields of a mobile record; the caller adds the crash state and ends it.
    void writeMobileAction(ReportProtocol& report, const util::String& payload, const util::ByteString& body);
    // Ends and sends the record with its crash state (written when not 0).
    void sendMobileAction(const util::String& payload, const util::ByteString& body, int32_t crashState);
    SubAgentCore& core();

    config::WebserverConfiguration& configuration_;
};

class MobileBeaconNGSpecialRequest : public AbstractMobileBeaconSpecialRequest {
public:
    static constexpr int32_t INVALID = 0;
    static constexpr int32_t BEACON_WITH_BODY = 1;
    static constexpr int32_t SETTINGS = 2;
    static constexpr int32_t TIME_SYNC = 3;

    MobileBeaconNGSpecialRequest(util::Log* log, Request& request, config::WebserverConfiguration& configuration,
                                 bool active);

    const char* getName() override { return "MobileBeaconNG"; }
    std::unique_ptr<KivoApplication> getApplication(Request& request) override;
    util::String createResponseText() override;
    void setResponseHeaders() override;

    int32_t getKind() const { return kind_; }
    bool isEnabled() const { return enabled_; }

private:
    int32_t kind_ = INVALID;
    int32_t serverId_ = -1;
    bool enabled_ = false;
    util::ByteString body_;
    std::unique_ptr<KivoApplication> own_;
};

class MobileRUMCollectorSpecialRequest : public AbstractMobileBeaconSpecialRequest {
public:
    static constexpr int32_t INFO = 0;
    static constexpr int32_t STATUS = 1;
    static constexpr int32_t CRASH = 2;
    static constexpr int32_t MOBILE_INFO = 3;

    MobileRUMCollectorSpecialRequest(util::Log* log, Request& request, config::WebserverConfiguration& configuration,
                                     bool active, int32_t kind, const util::String& applicationName);

    const char* getName() override { return "MobileRUM"; }
    std::unique_ptr<KivoApplication> getApplication(Request& request) override;
    util::String createResponseText() override;
    void setResponseHeaders() override;

    const util::String& getPayload() const { return payload_; }
    bool isEnabled() const { return enabled_; }

private:
    bool enabled_ = false;
    int32_t kind_;
    util::String method_;
    util::String payload_;
    util::ByteString crashReport_;
    std::unique_ptr<KivoApplication> own_;
};

}  // namespace technology::ws
