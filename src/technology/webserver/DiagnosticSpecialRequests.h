// The bandwidth test (an image of a fixed, known size that the JavaScript agent times) and the
// debug page that shows what the sub-agent knows about a request.
#pragma once

#include <cstdint>

#include "technology/webserver/SpecialRequest.h"
#include "technology/webserver/config/WebserverConfiguration.h"

namespace technology::ws {

class SubAgentCore;
class StateCookie;

class BandwidthSpecialRequest : public SpecialRequest {
public:
    static constexpr int32_t IMAGE_COUNT = 7;

    using SpecialRequest::SpecialRequest;
    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return true; }
    const char* getName() override { return "Bandwidth"; }

    // Filler bytes of the image index (0 to 6).
    static int32_t imageBytes(int32_t index);
    // The head of the image (GIF or BMP) for its width; the filler and (GIF) trailer follow it.
    static util::String gifHead(int32_t width);
    static util::String bmpHead(int32_t width, int32_t filler);

private:
    bool sendFailure();
};

class DebugInfoPageSpecialRequest : public SpecialRequest {
public:
    static constexpr const char* DISABLED_PAGE =
        "<html><head></head><body class='debugdisabled'>Debug page not enabled</body></html>";
    static constexpr const char* VERSION = "7.2.0.1697";

    DebugInfoPageSpecialRequest(util::Log* log, Request& request, SubAgentCore& core,
                                config::WebserverConfiguration& configuration,
                                const config::SubAgentConfiguration& subAgent, StateCookie& session)
        : SpecialRequest(log, request),
          core_(core),
          configuration_(configuration),
          subAgent_(subAgent),
          session_(session) {}

    bool processRequest(bool debugAgentRequested) override;
    bool needsSessionState() override { return true; }
    const char* getName() override { return "DebugInfoPage"; }
    util::String createPage();

    // "&", "<", ">", '"' and "'" as character references.
    static util::String escapeHtml(const util::String& text);

private:
    SubAgentCore& core_;
    config::WebserverConfiguration& configuration_;
    config::SubAgentConfiguration subAgent_;
    StateCookie& session_;
};

}  // namespace technology::ws
