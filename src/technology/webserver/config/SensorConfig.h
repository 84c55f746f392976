// The web-server sensor configurations and the list attributes that the configuration is made of:
// each list writes its element count and then its elements; reading empties the list first.
//
// Threads: as every attribute, one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "agent/InjectionPattern.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/UrlPattern.h"
#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/foundation/UserAgent.h"
#include "util/ArrayList.h"
#include "util/Header.h"
#include "util/IpRange.h"
#include "util/String.h"

namespace technology::ws::config {

// An injection pattern and whether it was detected automatically.
struct StringPatternEx {
    agent::InjectionPattern pattern;
    bool autoDetected = false;
};

// Which browsers and versions an application's restriction names.
struct BrowserMatcher {
    static constexpr int32_t AT_MOST = 1;
    static constexpr int32_t AT_LEAST = 3;
    static constexpr int32_t MOBILE_ONLY = 1;
    static constexpr int32_t DESKTOP_ONLY = 2;

    int32_t browser = 0;
    int32_t comparison = 0;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t mobileFilter = 0;

    // Mobile filter and version comparison; the caller has selected matchers of the user agent's
    // browser.
    bool matches(const UserAgent& userAgent) const;
    // "BrowserMatcher[<browser>,<comparison>,<major>.<minor>,<filter>]"
    std::string toString() const;
};

// A list with the common layout; Codec writes and reads one element and tells the element's
// smallest size, against which the count is checked before anything is read.
template <typename T, typename Codec>
class ListAttribute : public Attribute<util::ArrayList<T>> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override {
        const util::ArrayList<T>& list = this->value_;
        buffer.putInt(static_cast<int32_t>(list.size()));
        for (uint64_t i = 0; i < list.size(); ++i) Codec::write(buffer, list.get(i));
    }
    // A negative count or one beyond what the buffer still holds raises the buffer's
    // corruption exception.
    void readFrom(AbstractByteBuffer& buffer) override;
};

struct HeaderCodec {
    static constexpr uint32_t MIN_SIZE = 10;
    static void write(AbstractByteBuffer& buffer, const util::Header& header);
    static util::Header read(AbstractByteBuffer& buffer);
};

struct UrlPatternCodec {
    static constexpr uint32_t MIN_SIZE = 31;
    static void write(AbstractByteBuffer& buffer, const agent::UrlPattern& pattern);
    static agent::UrlPattern read(AbstractByteBuffer& buffer);
};

struct StringPatternCodec {
    static constexpr uint32_t MIN_SIZE = 12;
    static void write(AbstractByteBuffer& buffer, const StringPatternEx& pattern);
    static StringPatternEx read(AbstractByteBuffer& buffer);
};

struct IpRangeCodec {
    static constexpr uint32_t MIN_SIZE = 32;
    static void write(AbstractByteBuffer& buffer, const util::IpRange& range);
    static util::IpRange read(AbstractByteBuffer& buffer);
};

struct BrowserMatcherCodec {
    static constexpr uint32_t MIN_SIZE = 20;
    static void write(AbstractByteBuffer& buffer, const BrowserMatcher& matcher);
    static BrowserMatcher read(AbstractByteBuffer& buffer);
};

using HeaderListAttribute = ListAttribute<util::Header, HeaderCodec>;
using UrlPatternListAttribute = ListAttribute<agent::UrlPattern, UrlPatternCodec>;
using StringPatternListAttribute = ListAttribute<StringPatternEx, StringPatternCodec>;
using IpRangeListAttribute = ListAttribute<util::IpRange, IpRangeCodec>;
using BrowserMatcherListAttribute = ListAttribute<BrowserMatcher, BrowserMatcherCodec>;

// The URI-specific injection settings: count, then per setting u32 match type, utf8 pattern
// text, bool ignore case, u32 behaviour type, utf8 behaviour text.
class SpecificInjectionSettingsAttribute : public Attribute<agent::SpecificInjectionSettings> {
public:
    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;
};

// An empty polymorphic base.
class Deletable {
public:
    virtual ~Deletable() = default;
};

// A share in 1/1000 percent as the reduced pair (pass, block): 100000 or more (1, 0), 0 or less
// (0, 1).
void splitPercentage(int32_t share, int32_t& pass, int32_t& block);

class DefaultSensorConfig : public AttributeCollection {
public:
    DefaultSensorConfig();
    DefaultSensorConfig(const DefaultSensorConfig&) = default;
    DefaultSensorConfig& operator=(const DefaultSensorConfig&) = default;

    BoolAttribute captureCpuTimes;
};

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
