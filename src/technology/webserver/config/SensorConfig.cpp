/*
 * Encodes and decodes the elements of the sensor configuration's lists, and holds the rules for
 * captured headers, browser matching and the share of chainlets to block. Each codec's write and
 * read must handle the same fields in the same order, because the buffer carries no field names.
 * Lists start with a count that is checked against the remaining bytes before any element is read.
 * For chainlets, a percentage is first reduced to a small pass and block ratio, which
 * isChainletBlocked then applies to a running counter.
 */
#include "technology/webserver/config/SensorConfig.h"

#include <cstdio>

#include "agent/communication/Buffer.h"

namespace technology::ws::config {

using agent::communication::Buffer;

namespace {

void writeText(AbstractByteBuffer& buffer, const util::String& text) { buffer.putUTF8(text.c_str(), -1); }

}  // namespace

template <typename T, typename Codec>
void ListAttribute<T, Codec>::readFrom(AbstractByteBuffer& buffer) {
    util::ArrayList<T>& list = this->value_;
    // Emptied before the count is read, so a refused count leaves an empty list rather than the
    // previous elements.
    list.clear();
    const int32_t count = buffer.getInt();
    // The negative case is tested first because the cast would turn it into a huge unsigned value;
    // the multiplication is done in 64 bits so that a large count cannot wrap round and slip under
    // the limit.
    if (count < 0 || static_cast<uint64_t>(count) * Codec::MIN_SIZE > buffer.remaining()) {
        throw Buffer::BufferCorruptionException();
    }
    for (int32_t i = 0; i < count; ++i) list.add(Codec::read(buffer));
}

template class ListAttribute<util::Header, HeaderCodec>;
template class ListAttribute<agent::UrlPattern, UrlPatternCodec>;
template class ListAttribute<StringPatternEx, StringPatternCodec>;
template class ListAttribute<util::IpRange, IpRangeCodec>;
template class ListAttribute<BrowserMatcher, BrowserMatcherCodec>;

void HeaderCodec::write(AbstractByteBuffer& buffer, const util::Header& header) {
    writeText(buffer, header.name);
    buffer.putInt(header.source);
}

util::Header HeaderCodec::read(AbstractByteBuffer& buffer) {
    util::Header header;
    header.name = buffer.getUTF8();
    header.source = buffer.getInt();
    return header;
}

// The order is query, path, host and then the enabled byte, which is not the order of the
// UrlPattern constructor's parameters.
void UrlPatternCodec::write(AbstractByteBuffer& buffer, const agent::UrlPattern& pattern) {
    writeText(buffer, pattern.getQueryText());
    buffer.putInt(pattern.getQueryType());
    writeText(buffer, pattern.getPathText());
    buffer.putInt(pattern.getPathType());
    writeText(buffer, pattern.getHostText());
    buffer.putInt(pattern.getHostType());
    buffer.put(static_cast<uint8_t>(pattern.isEnabled() ? 1 : 0));
}

// Each field is read into its own local first. C++ does not fix the order in which arguments are
// evaluated, so reading inside the constructor call could take the fields out of sequence.
agent::UrlPattern UrlPatternCodec::read(AbstractByteBuffer& buffer) {
    const util::String query = buffer.getUTF8();
    const int32_t queryType = buffer.getInt();
    const util::String path = buffer.getUTF8();
    const int32_t pathType = buffer.getInt();
    const util::String host = buffer.getUTF8();
    const int32_t hostType = buffer.getInt();
    const bool enabled = buffer.get() != 0;
    return agent::UrlPattern(enabled, host, hostType, path, pathType, query, queryType);
}

void StringPatternCodec::write(AbstractByteBuffer& buffer, const StringPatternEx& pattern) {
    writeText(buffer, pattern.pattern.getText());
    buffer.putInt(pattern.pattern.getMatchType());
    buffer.put(static_cast<uint8_t>(pattern.pattern.isIgnoreCase() ? 1 : 0));
    buffer.put(static_cast<uint8_t>(pattern.autoDetected ? 1 : 0));
}

StringPatternEx StringPatternCodec::read(AbstractByteBuffer& buffer) {
    const util::String text = buffer.getUTF8();
    const int32_t type = buffer.getInt();
    const bool ignoreCase = buffer.get() != 0;
    StringPatternEx pattern;
    pattern.pattern = agent::InjectionPattern(text, type, ignoreCase);
    // The auto-detected byte comes last and is not part of the InjectionPattern, so it is read
    // after the pattern has been built.
    pattern.autoDetected = buffer.get() != 0;
    return pattern;
}

// Address and mask are 16 raw bytes each without a length in front, so every range takes exactly
// 32 bytes.
void IpRangeCodec::write(AbstractByteBuffer& buffer, const util::IpRange& range) {
    buffer.put(range.getAddress(), 16);
    buffer.put(range.getMask(), 16);
}

util::IpRange IpRangeCodec::read(AbstractByteBuffer& buffer) {
    uint8_t address[16];
    uint8_t mask[16];
    buffer.get(address, 16);
    buffer.get(mask, 16);
    return util::IpRange(address, mask);
}

void BrowserMatcherCodec::write(AbstractByteBuffer& buffer, const BrowserMatcher& m) {
    // The five fields go out in the same sequence in which read fills them; a new field has to be
    // added to both lists at the same position.
    for (int32_t v : {m.browser, m.comparison, m.major, m.minor, m.mobileFilter}) buffer.putInt(v);
}

BrowserMatcher BrowserMatcherCodec::read(AbstractByteBuffer& buffer) {
    BrowserMatcher m;
    for (int32_t* v : {&m.browser, &m.comparison, &m.major, &m.minor, &m.mobileFilter}) *v = buffer.getInt();
    return m;
}

// The match type comes before the text here, the reverse of StringPatternCodec, and there is no
// auto-detected byte, so the two layouts cannot be exchanged.
void SpecificInjectionSettingsAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(value_.size()));
    for (uint64_t i = 0; i < value_.size(); ++i) {
        const agent::SpecificInjectionSettings::Setting& setting = value_.get(i);
        buffer.putInt(setting.pattern.getMatchType());
        writeText(buffer, setting.pattern.getText());
        buffer.put(static_cast<uint8_t>(setting.pattern.isIgnoreCase() ? 1 : 0));
        buffer.putInt(setting.behavior.getType());
        writeText(buffer, setting.behavior.getText());
    }
}

void SpecificInjectionSettingsAttribute::readFrom(AbstractByteBuffer& buffer) {
    value_.clear();
    const int32_t count = buffer.getInt();
    // Every setting takes at least 4 + 6 + 1 + 4 + 6 bytes.
    if (count < 0 || static_cast<uint64_t>(count) * 21 > buffer.remaining()) throw Buffer::BufferCorruptionException();
    // The check above lets 4 settings through when 100 bytes are left (84 bytes) and refuses 5
    // (105 bytes). The locals keep the reads in the order of writeTo.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t type = buffer.getInt();
        const util::String text = buffer.getUTF8();
        const bool ignoreCase = buffer.get() != 0;
        const int32_t behaviorType = buffer.getInt();
        const util::String behaviorText = buffer.getUTF8();
        value_.addSetting(agent::InjectionPattern(text, type, ignoreCase), agent::InjectionBehavior(behaviorType, behaviorText));
    }
}

// The mobile filter is applied first; a value other than the two tested accepts both kinds of
// client. Versions compare by major and then by minor: AT_MOST with 11.5 accepts 10.9 and 11.5 but
// not 11.6. Any comparison value other than the two named ones requires the exact version.
bool BrowserMatcher::matches(const UserAgent& userAgent) const {
    if (mobileFilter == MOBILE_ONLY && !userAgent.isMobile()) return false;
    if (mobileFilter == DESKTOP_ONLY && userAgent.isMobile()) return false;
    const int32_t uaMajor = userAgent.getMajor();
    const int32_t uaMinor = userAgent.getMinor();
    switch (comparison) {
    case AT_MOST: return uaMajor < major || (uaMajor == major && uaMinor <= minor);
    case AT_LEAST: return uaMajor > major || (uaMajor == major && uaMinor >= minor);
    default: return uaMajor == major && uaMinor == minor;
    }
}

std::string BrowserMatcher::toString() const {
    // Large enough for the worst case: 20 fixed characters, five numbers of up to 11 characters
    // and the terminator make 76.
    char text[96];
    std::snprintf(text, sizeof(text), "BrowserMatcher[%d,%d,%d.%d,%d]", browser, comparison, major, minor, mobileFilter);
    return text;
}

// Turns a share in thousandths of a percent into the smallest whole ratio of pass to block. A
// share of 25000 (25%) has the greatest common divisor 25000 with the remaining 75000, which gives
// pass 1 and block 3. Shares outside the range are clamped to all or nothing, so the results are
// never negative.
void splitPercentage(int32_t share, int32_t& pass, int32_t& block) {
    if (share >= 100000) {
        pass = 1;
        block = 0;
        return;
    }
    if (share <= 0) {
        pass = 0;
        block = 1;
        return;
    }
    int32_t a = share;
    int32_t b = 100000 - share;
    // Euclid's algorithm: both numbers start above 0 here, so a ends as their greatest common
    // divisor, at least 1, and the divisions below are exact. For 33333 the divisor is 1 and the
    // ratio stays 33333 to 66667.
    while (b != 0) {
        const int32_t r = a % b;
        a = b;
        b = r;
    }
    pass = share / a;
    block = (100000 - share) / a;
}

DefaultSensorConfig::DefaultSensorConfig() { add(&captureCpuTimes); }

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
    urlPatternsExclude.set(true);
    // With a pass share of 1 and a block share of 0, isChainletBlocked blocks nothing.
    chainletPassShare.set(1);
}

// An entry counts as a duplicate only when source and name both agree, so the same name can be
// captured once as a request header and once as a response header.
void WSSensorConfig::addCapturedHeader(const util::Header& header) {
    const util::ArrayList<util::Header>& list = capturedHeaders.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (list.get(i).source == header.source && list.get(i).name.equals(header.name)) return;
    }
    capturedHeaders.get().add(header);
}

void WSSensorConfig::ensureLocationHeader() {
    // An extra entry is pointless when all response headers are captured anyway. The flag must
    // therefore be up to date before this call.
    if (captureAllResponseHeaders.get()) return;
    util::Header location;
    location.name = "Location";
    location.source = util::Header::RESPONSE_HEADER;
    addCapturedHeader(location);
}

// Derives the three capture-all flags from the "*" entries of the list. They are cleared first so
// that a flag from an earlier list does not survive; the "*" entries themselves stay in the list.
void WSSensorConfig::normalizeCapturedHeaders() {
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
    // Runs last because it depends on the response flag just computed and may append to the list
    // the loop walks. A "*" for response headers suppresses the Location entry; a "*" for request
    // headers alone does not.
    ensureLocationHeader();
}

// Both shares are replaced together, since only the pair expresses the ratio.
void WSSensorConfig::setChainletPercentage(int32_t share) {
    int32_t pass = 0;
    int32_t block = 0;
    splitPercentage(share, pass, block);
    chainletPassShare.set(pass);
    chainletBlockShare.set(block);
}

// Within each run of pass plus block counter values, the first ones pass and the rest are blocked.
// With pass 1 and block 3, counters 0, 4 and 8 pass while 1, 2 and 3 are blocked.
bool WSSensorConfig::isChainletBlocked(uint32_t counter) const {
    const uint32_t sum = static_cast<uint32_t>(chainletPassShare.get()) + static_cast<uint32_t>(chainletBlockShare.get());
    // Two zero shares block nothing, and the test also keeps the modulo below from dividing by
    // zero.
    if (sum == 0) return false;
    return counter % sum >= static_cast<uint32_t>(chainletPassShare.get());
}

}  // namespace technology::ws::config
