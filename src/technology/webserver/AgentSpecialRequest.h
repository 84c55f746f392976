// The JavaScript agent file, served from the agent texts that the master publishes in the
// configuration: minified, debug or gzip-compressed, with one-year caching for versioned files,
// one week for bootstrap files and one hour for a fallback text.
#pragma once

#include <cstdint>

#include "technology/webserver/SpecialRequest.h"

namespace technology::ws {

namespace config {
class KivoSensorConfig;
}

class AgentSpecialRequest : public SpecialRequest {
public:
    static constexpr int32_t AGENT = 0;
    static constexpr int32_t DEBUG_AGENT = 1;
    static constexpr int32_t BOOTSTRAP_AGENT = 2;
    static constexpr int32_t DEBUG_BOOTSTRAP_AGENT = 3;
    static constexpr const char* LAST_MODIFIED = "Wed, 03 Mar 2010 07:01:40 GMT";

    AgentSpecialRequest(util::Log* log, Request& request, KivoSensor& sensor, const config::KivoSensorConfig& config,
                        const util::String& key, int32_t variant)
        : SpecialRequest(log, request), sensor_(sensor), config_(config), key_(key), variant_(variant) {}

    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return false; }
    const char* getName() override { return "Agent"; }
    // The application named by the query parameter "app" when there is one.
    std::unique_ptr<KivoApplication> getApplication(Request& request) override;

    const util::String& getKey() const { return key_; }
    int32_t getVariant() const { return variant_; }

    // "Expires" hours ahead, "Cache-Control", and with lastModified the fixed "Last-Modified".
    static void setCachingHeaders(Request& request, int64_t hours, bool lastModified);

private:
    KivoSensor& sensor_;
    const config::KivoSensorConfig& config_;
    util::String key_;
    int32_t variant_;
};

}  // namespace technology::ws
