// The web-server sensor configuration: what of a request is captured, and the chainlet share.
//
// Threads: as every attribute, one thread at a time.
#pragma once

#include <cstdint>

#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/config/HeaderCodec.h"
#include "technology/webserver/config/UrlPatternCodec.h"
#include "util/Header.h"

namespace technology::ws::config {

class WSSensorConfig : public AttributeCollection {
public:
    WSSensorConfig();
    WSSensorConfig(const WSSensorConfig&) = default;
    WSSensorConfig& operator=(const WSSensorConfig&) = default;

    // Sets the three capture-all flags from the "*" entries and, unless every response header is
    // captured, adds ("Location", response header).
    void normalizeCapturedHeaders();
    // Appends header unless one of equal name and source is present.
    void addCapturedHeader(const util::Header& header);
    void ensureLocationHeader();
    void setChainletPercentage(int32_t share);
    bool isChainletBlocked(uint32_t counter) const;

    BoolAttribute captureRequests;
    BoolAttribute startChainlets;
    BoolAttribute captureBytes;
    BoolAttribute captureAllRequestHeaders;
    BoolAttribute captureAllResponseHeaders;
    BoolAttribute captureAllRequestParameters;
    HeaderListAttribute capturedHeaders;
    BoolAttribute urlPatternsExclude;
    UrlPatternListAttribute urlPatterns;
    BoolAttribute alwaysSendResponseHeader;
    StringAttribute sessionRecordingState;
    StringAttribute sessionRecordingStart;
    BoolAttribute sessionRecordingFlag;
    IntAttribute chainletPassShare;
    IntAttribute chainletBlockShare;
};

}  // namespace technology::ws::config
