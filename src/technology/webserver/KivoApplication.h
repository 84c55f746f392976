// The monitored application of one request, and how it is detected: a request header
// "X-quorVanel-Application", the mobile application of a "qvNxi" cookie, or the URL patterns of
// the configured applications (the default application when none matches).
//
// Threads: belongs to one request and the thread that serves it; the application configuration
// is the request's snapshot's and outlives it.
#pragma once

#include <cstdint>
#include <memory>

#include "technology/webserver/config/StringPatternEx.h"
#include "util/String.h"

namespace util {
class Log;
class Url;
}  // namespace util

namespace technology::ws {

namespace config {
class ApplicationConfiguration;
class KivoSensorConfig;
}  // namespace config

class Request;
class StateCookie;

class KivoApplication {
public:
    static constexpr const char* HEADER = "X-quorVanel-Application";
    // How the application was chosen.
    static constexpr int32_t REASON_DEFAULT = 0;
    static constexpr int32_t REASON_AUTO_DETECTED = 1;
    static constexpr int32_t REASON_RULE_MATCHED = 2;
    static constexpr int32_t REASON_MOBILE_COOKIE = 3;
    static constexpr int32_t REASON_REQUEST_HEADER = 4;
    static constexpr int32_t REASON_MOBILE_MESSAGE = 6;
    static constexpr int32_t REASON_QUERY_PARAMETER = 7;

    KivoApplication(util::Log* log, Request& request, config::ApplicationConfiguration& configuration, int32_t reason,
                    const config::StringPatternEx& pattern = config::StringPatternEx(), bool nameReplaced = false);
    virtual ~KivoApplication() = default;
    KivoApplication(const KivoApplication&) = delete;
    KivoApplication& operator=(const KivoApplication&) = delete;

    // "<name>(type=website|mobile|unknown, reason=<text>, capture=both|server|off)"
    util::String toString() const;
    static const char* reasonText(int32_t reason);
    bool isBrowserExcluded(const util::String& userAgent) const;
    bool isClientAddressExcluded(const util::String& clientIp) const;
    bool isBlockedByPercentage();
    bool mayAttachMobileCrashReport() const;
    // The request header "X-quorVanel-Application" with the percent-encoded name, unless the
    // header came with the request.
    void setApplicationHeader();
    void prepareConditionalRequest();
    void handleConditionalResponse();
    // The outgoing handling; returns the ETag made from Last-Modified.
    util::String getEntityTag();
    // The script tag for the response.
    util::String createInjection(const util::String& domain, bool debug, int32_t requestId, int32_t responseId,
                                 const config::KivoSensorConfig& sensor, bool sendEmptyAgent) const;

    config::ApplicationConfiguration& getConfiguration() const { return configuration_; }
    int32_t getChoiceReason() const { return reason_; }
    const config::StringPatternEx& getPattern() const { return pattern_; }
    bool isNameReplaced() const { return nameReplaced_; }
    const util::String& getName() const;
    const util::String& getNameKey() const;
    const util::String& getCookieDomain() const;
    bool isSecureCookie() const;
    bool capturesServerSide() const;
    bool capturesUserSide() const;

private:
    util::Log* log_;
    Request& request_;
    config::ApplicationConfiguration& configuration_;
    int32_t reason_;
    config::StringPatternEx pattern_;
    bool nameReplaced_;
};

// The application of a request; never null.
std::unique_ptr<KivoApplication> detectApplication(util::Log* log, util::Url& pageUrl, Request& request,
                                                   const config::KivoSensorConfig& sensor, const StateCookie& session);
std::unique_ptr<KivoApplication> applicationFromHeader(util::Log* log, Request& request,
                                                       const config::KivoSensorConfig& sensor,
                                                       const util::String& headerValue);
std::unique_ptr<KivoApplication> applicationFromQueryParameter(util::Log* log, Request& request,
                                                               const config::KivoSensorConfig& sensor,
                                                               const util::String& name);

}  // namespace technology::ws
