// The end-user-monitoring settings of one monitored web application: how requests are assigned
// to it, the share of its pages that gets the JavaScript agent, which clients are left out, how
// the agent's script tag is written and which feature-map keys hold its texts. An attribute
// collection; its attributes in constructor order are its wire form.
//
// Threads: the master builds an application, sub-agents read one from the segment; once
// published it is read by many request threads and not changed. The three counter pointers
// point into the shared segment and are changed only atomically.
#pragma once

#include <cstdint>

#include "agent/InjectionPattern.h"
#include "agent/SpecificInjectionSettings.h"
#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/config/BrowserMatcherCodec.h"
#include "technology/webserver/config/IpRangeCodec.h"
#include "technology/webserver/config/SpecificInjectionSettingsAttribute.h"
#include "technology/webserver/config/StringPatternCodec.h"
#include "util/String.h"

namespace platform {
class Clock;
}
namespace util {
class Log;
}

namespace technology::ws::config {

class JsAgentFeatureMapAttribute;
class KivoSensorConfig;

class ApplicationConfiguration : public AttributeCollection {
public:
    static constexpr int32_t KIND_OTHER = 0;
    static constexpr int32_t KIND_WEBSITE = 1;
    static constexpr int32_t KIND_MOBILE = 2;
    static constexpr int32_t MEMBER_COUNT = 38;
    // Applications beyond this many slots keep no shared counters.
    static constexpr uint32_t MAX_SHARED_SLOTS = 1000;
    static constexpr int32_t STRATEGY_SINGLE_TAG = 1;
    static constexpr int32_t STRATEGY_DEFERRED = 3;

    // kind 1 and 2 are kept, any other value becomes 0.
    explicit ApplicationConfiguration(int32_t kind = KIND_WEBSITE);
    // Shares the counter pointers of other.
    ApplicationConfiguration(const ApplicationConfiguration& other) = default;
    ApplicationConfiguration& operator=(const ApplicationConfiguration& other) = default;

    int32_t getKind() const { return kind_; }

    // Stores the injection mode and settings, then derives agentUriTag (the fingerprint of every
    // text that shapes the script tag, with sendEmptyAgent mixed in) and nameKey.
    void setAgentUri(const util::String& mode, const agent::SpecificInjectionSettings& settings, bool sendEmptyAgent);
    // Points the counters at the index-th words of the three arrays and advances index, when
    // index is below 1000 and all arrays are given; otherwise nothing.
    void bindSharedCounters(uint32_t& index, uint32_t* samplingWords, uint32_t* crashMinuteWords,
                            uint32_t* crashCountWords);
    bool hasSharedCounters() const { return samplingCounter_ != nullptr; }

    // Stores the reduced pair of share (1/1000 percent) and share itself; resets the counter.
    void setInjectionPercentage(int32_t share);
    // True when this request falls into the blocked share (the shared counter decides the order).
    bool nextSamplingDecision();
    // The counter's value before its increment (0 when unbound).
    uint32_t nextCounterValue();
    bool isClientIpExcluded(const util::String& clientIp) const;
    // The first pattern that matches text (auto-detected ones skipped when explicitOnly).
    bool findMatchingPattern(const util::String& text, bool explicitOnly, StringPatternEx& matched) const;
    bool matchesAnyPattern(const util::String& text) const;
    // True when one more crash report may be attached in the current minute, over all processes.
    bool mayAttachMobileCrashReport(util::Log* log, platform::Clock& clock) const;
    bool mayAttachMobileCrashReport(util::Log* log) const;

    // The script tag for one response (the strategy decides its form).
    util::String buildAgentTag(util::Log* log, const util::String& domain, bool debug, int32_t requestId,
                               int32_t responseId, const KivoSensorConfig& sensor, bool omitInitCode,
                               const ApplicationConfiguration* defaultApplication) const;
    // Appends the agent's configuration value to out; omitIds leaves out the request ids.
    void buildAgentConfigString(util::String& out, const util::String& domain, bool debug, int32_t requestId,
                                int32_t responseId, bool omitIds) const;
    util::String getInitConfig(util::Log* log, const JsAgentFeatureMapAttribute& features, bool debug,
                               const ApplicationConfiguration* defaultApplication) const;
    util::String getInitCode(util::Log* log, const JsAgentFeatureMapAttribute& features, bool debug) const;

    // The collection's read, then the encoded name that headerName gives.
    void readFrom(AbstractByteBuffer& buffer) override;
    // The name percent-encoded, as the request header that names the application carries it:
    // the text made when the configuration was read while the name is still that one.
    util::String headerName() const;

    // The second "_"-separated part of agentKey, else empty.
    util::String getKeySuffix() const;
    util::String toString() const;
    static const char* describeCapture(bool serverSide, bool userSide);
    void dump(util::Log* log) const;

    IntAttribute injectionPassShare;
    IntAttribute injectionBlockShare;
    StringAttribute buildNumber;
    StringAttribute agentVersion;
    IpRangeListAttribute ipRanges;
    BoolAttribute ipRangesExclude;
    BoolAttribute browserMatchersExclude;
    BrowserMatcherListAttribute browserMatchers;
    StringAttribute agentUri;
    StringAttribute debugAgentUri;
    StringAttribute agentOptions;
    StringAttribute cookieDomain;
    StringAttribute agentUriTag;
    StringPatternListAttribute patterns;
    StringAttribute name;
    StringAttribute nameKey;
    BoolAttribute isDefault;
    BoolAttribute respectDoNotTrack;
    BoolAttribute samplingBlocksCapture;
    IntAttribute mobileSendInterval;
    IntAttribute captureMobileLifecycles;
    IntAttribute captureMobileCrashes;
    IntAttribute captureMobileErrors;
    IntAttribute maxCrashReportsPerMinute;
    StringAttribute agentKey;
    StringAttribute fallbackKey;
    StringAttribute initCodeKey;
    StringAttribute initConfigKey;
    BoolAttribute bandwidthDetection;
    IntAttribute injectionStrategy;
    StringAttribute injectionMode;
    SpecificInjectionSettingsAttribute specificInjectionSettings;
    BoolAttribute captureServerSide;
    BoolAttribute captureUserSide;
    StringAttribute auxiliaryText;
    BoolAttribute secureCookie;
    BoolAttribute deferredSampling;
    IntAttribute injectionPercentage;

    // The collector's capture mode (master only): 1 both sides, 2 server side, else none.
    int32_t captureMode = 2;

private:
    const util::String& agentAddress(bool debug) const { return debug ? debugAgentUri.get() : agentUri.get(); }

    int32_t kind_;
    // The name as read and its encoded form; a name set or changed since is another text.
    util::String headerNameOf_;
    util::String headerName_;
    uint32_t* samplingCounter_ = nullptr;
    uint32_t* crashReportMinute_ = nullptr;
    uint32_t* crashReportCount_ = nullptr;
};

}  // namespace technology::ws::config
