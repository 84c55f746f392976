/*
 * Sets up the sensor configuration's defaults, derives the capture-all flags from the header list,
 * and decides from a running counter which chainlets are blocked. The header flags are derived
 * data: normalizeCapturedHeaders has to run again after the list changes. The two chainlet shares
 * form one cycle and are set together by setChainletPercentage.
 */
#include "technology/webserver/config/WSSensorConfig.h"

#include "technology/webserver/config/SplitPercentage.h"

namespace technology::ws::config {

WSSensorConfig::WSSensorConfig() {
    AttributeBase* members[] = {&captureRequests,
                                &startChainlets,
                                &captureBytes,
                                &captureAllRequestHeaders,
                                &captureAllResponseHeaders,
                                &captureAllRequestParameters,
                                &capturedHeaders,
                                &urlPatternsExclude,
                                &urlPatterns,
                                &alwaysSendResponseHeader,
                                &sessionRecordingState,
                                &sessionRecordingStart,
                                &sessionRecordingFlag,
                                &chainletPassShare,
                                &chainletBlockShare};
    for (AttributeBase* member : members) add(member);
    // In exclude mode an empty pattern list rules out no URL. A pass share of 1 is what
    // splitPercentage gives for a full share.
    urlPatternsExclude.set(true);
    chainletPassShare.set(1);
}

void WSSensorConfig::addCapturedHeader(const util::Header& header) {
    const util::ArrayList<util::Header>& list = capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i).source == header.source && list.get(i).name.equals(header.name)) return;
    }
    capturedHeaders.get().add(header);
}

void WSSensorConfig::ensureLocationHeader() {
    // Relies on the flag being up to date, so the "*" entries must have been evaluated before.
    if (captureAllResponseHeaders.get()) return;
    util::Header location;
    location.name = "Location";
    location.source = util::Header::RESPONSE_HEADER;
    addCapturedHeader(location);
}

void WSSensorConfig::normalizeCapturedHeaders() {
    // Cleared first, so that a flag from an earlier list doesn't outlive its "*" entry.
    captureAllRequestHeaders.set(false);
    captureAllResponseHeaders.set(false);
    captureAllRequestParameters.set(false);
    const util::ArrayList<util::Header>& list = capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        const util::Header& header = list.get(i);
        if (!header.name.equals("*")) continue;
        if (header.source == util::Header::REQUEST_HEADER) captureAllRequestHeaders.set(true);
        if (header.source == util::Header::RESPONSE_HEADER) captureAllResponseHeaders.set(true);
        if (header.source == util::Header::REQUEST_PARAMETER) captureAllRequestParameters.set(true);
    }
    // Comes after the loop because it reads the response flag and may append to the list being
    // walked.
    ensureLocationHeader();
}

void WSSensorConfig::setChainletPercentage(int32_t share) {
    setSplitPercentage(share, chainletPassShare, chainletBlockShare);
}

bool WSSensorConfig::isChainletBlocked(uint32_t counter) const {
    const uint32_t sum = static_cast<uint32_t>(chainletPassShare.get()) + static_cast<uint32_t>(chainletBlockShare.get());
    // Guards the modulo below against a zero divisor; with both shares 0 nothing is blocked.
    if (sum == 0) return false;
    // The passes come first in each cycle. With shares 3 and 1, counters 0, 1 and 2 pass, 3 is
    // blocked and 4 passes again.
    return counter % sum >= static_cast<uint32_t>(chainletPassShare.get());
}

}  // namespace technology::ws::config
