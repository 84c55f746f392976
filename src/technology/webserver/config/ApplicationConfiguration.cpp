/*
 * Keeps the settings of one application and derives from them whether a client or request is left
 * out, whether a crash report may be attached, and which script text goes into a page. The
 * constructor registers the settings with the attribute collection, whose readFrom is run before
 * the header name is cached. setAgentUri computes its tag and key from settings already stored, so
 * it has to follow them. Sampling and the crash limit count in words outside the object, attached
 * by bindSharedCounters; until then crash reports are refused.
 */
#include "technology/webserver/config/ApplicationConfiguration.h"

#include "platform/Clock.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/SharedWord.h"
#include "technology/webserver/config/SplitPercentage.h"
#include "technology/webserver/foundation/HtmlText.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/IpRange.h"
#include "util/Log.h"
#include "util/Url.h"

namespace technology::ws::config {

namespace {

constexpr const char* TAG_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
constexpr const char* SCRIPT_SRC = "<script type=\"text/javascript\" src=\"";
constexpr const char* CONFIG_ATTRIBUTE = "\" data-qvconfig=\"";
constexpr const char* SCRIPT_SRC_END = "\"></script>";
constexpr const char* SCRIPT_INLINE = "<script type=\"text/javascript\">";
constexpr const char* SCRIPT_END = "</script>";
// Closes the address but leaves its own value open: the quote at the start of SCRIPT_SRC_END ends
// it, so the two must be appended in that order.
constexpr const char* DEFER = "\" defer=\"defer";

// A text inside a double-quoted HTML attribute.
util::String escapeAttribute(const util::String& text) { return htmlText(text, false); }

constexpr int64_t MICROS_PER_MINUTE = 60000000;

// Any other text yields 5, and setAgentUri then hashes the text as well, so that two unknown modes
// can still be told apart.
int32_t modeIndex(const util::String& mode) {
    if (mode == "none") return 1;
    if (mode == "outmost") return 2;
    if (mode == "auto") return 3;
    if (mode == "innermost") return 4;
    return 5;
}

util::String number(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return util::String(text);
}

const char* shown(const util::String& text) { return text.isEmpty() ? "<empty>" : text.c_str(); }

}  // namespace

ApplicationConfiguration::ApplicationConfiguration(int32_t kind)
    : kind_(kind == KIND_WEBSITE || kind == KIND_MOBILE ? kind : KIND_OTHER) {
    AttributeBase* members[] = {&injectionPassShare, &injectionBlockShare, &buildNumber, &agentVersion, &ipRanges,
                                &ipRangesExclude, &browserMatchersExclude, &browserMatchers, &agentUri, &debugAgentUri,
                                &agentOptions, &cookieDomain, &agentUriTag, &patterns, &name, &nameKey, &isDefault,
                                &respectDoNotTrack, &samplingBlocksCapture, &mobileSendInterval,
                                &captureMobileLifecycles, &captureMobileCrashes, &captureMobileErrors,
                                &maxCrashReportsPerMinute, &agentKey, &fallbackKey, &initCodeKey, &initConfigKey,
                                &bandwidthDetection, &injectionStrategy, &injectionMode, &specificInjectionSettings,
                                &captureServerSide, &captureUserSide, &auxiliaryText, &secureCookie,
                                &deferredSampling, &injectionPercentage};
    static_assert(sizeof members / sizeof members[0] == MEMBER_COUNT, "one entry per attribute");
    for (AttributeBase* member : members) add(member);
    // With shares 1 and 0 every remainder in nextSamplingDecision is 0, which is below 1, so by
    // default nothing is blocked.
    injectionPassShare.set(1);
    injectionBlockShare.set(0);
    // Excluding with an empty range list excludes nobody, whereas false with an empty list would
    // exclude every client.
    ipRangesExclude.set(true);
    browserMatchersExclude.set(true);
    mobileSendInterval.set(120);
    captureMobileLifecycles.set(1);
    captureMobileCrashes.set(1);
    captureMobileErrors.set(1);
    maxCrashReportsPerMinute.set(5);
    injectionMode.set(util::String("auto"));
    captureServerSide.set(true);
    injectionPercentage.set(100000);
}

// Call this after the name, default flag, build number, cookie domain, addresses, options and key
// are set, because later changes do not reach the tag or nameKey by themselves. The tag joins the
// build number and four characters of a hash over the mode and texts; the specific injection
// settings are stored but not hashed.
void ApplicationConfiguration::setAgentUri(const util::String& mode, const agent::SpecificInjectionSettings& settings,
                                           bool sendEmptyAgent) {
    injectionMode.set(mode);
    specificInjectionSettings.set(settings);
    const int32_t index = modeIndex(mode);
    uint32_t h = 1;
    // For auto the index is 3, so h becomes 31 * 1 + 3 = 34, then 31 * 34 + 0 = 1054. Unsigned
    // arithmetic keeps the later wrap-around well defined.
    h = 31 * h + static_cast<uint32_t>(index);
    h = 31 * h + (index == 5 ? mode.hashCode() : 0);
    for (const StringAttribute* text : {&cookieDomain, &agentUri, &debugAgentUri, &agentOptions, &agentKey}) {
        h = 31 * h + text->get().hashCode();
    }
    h = 31 * h + (sendEmptyAgent ? 1 : 0);
    util::String tag(":qvagent");
    tag.append(buildNumber.get());
    // Four characters take the low 24 bits only, so the shift's kind never matters.
    for (int i = 0; i < 4; ++i) {
        // Takes six bits at a time from the low end: a final h of 1054 would give E (1054 & 63 =
        // 30), then q (16), then a twice, because h has run out.
        tag.append(TAG_ALPHABET[h & 63]);
        h >>= 6;
    }
    agentUriTag.set(tag);
    if (isDefault.get()) {
        nameKey.set(util::String("_default"));
    } else {
        util::String doubled = name.get();
        // Doubling keeps ordinary names apart from the reserved key: an application actually
        // called _default becomes __default before encoding.
        doubled.replaceAll(util::String("_"), util::String("__"));
        nameKey.set(util::Url::percentEncode(doubled));
    }
}

void ApplicationConfiguration::readFrom(AbstractByteBuffer& buffer) {
    AttributeCollection::readFrom(buffer);
    // Holding this copy keeps its text alive, so headerName can compare addresses without a later
    // name turning up at the same one.
    headerNameOf_ = name.get();
    headerName_ = util::Url::percentEncode(headerNameOf_);
}

util::String ApplicationConfiguration::headerName() const {
    // The same text (not only equal bytes): a name set or changed since holds another one.
    if (name.get().c_str() == headerNameOf_.c_str()) return headerName_;
    // The result is not stored, so after a name change each call encodes again until the next
    // readFrom.
    return util::Url::percentEncode(name.get());
}

void ApplicationConfiguration::bindSharedCounters(uint32_t& index, uint32_t* samplingWords, uint32_t* crashMinuteWords,
                                                  uint32_t* crashCountWords) {
    // With no slot left or an array missing, the counters stay as they were and index does not
    // move, so no slot is used up.
    if (index >= MAX_SHARED_SLOTS || samplingWords == nullptr || crashMinuteWords == nullptr ||
        crashCountWords == nullptr) {
        return;
    }
    // One index serves all three arrays: index 3 takes word 3 of each and leaves 4 for the next
    // application. Only pointers are kept, so the arrays must outlive their use here.
    samplingCounter_ = samplingWords + index;
    crashReportMinute_ = crashMinuteWords + index;
    crashReportCount_ = crashCountWords + index;
    ++index;
}

void ApplicationConfiguration::setInjectionPercentage(int32_t share) {
    setSplitPercentage(share, injectionPassShare, injectionBlockShare);
    if (samplingCounter_ != nullptr) storeWord(samplingCounter_, 0);
    injectionPercentage.set(share);
}

uint32_t ApplicationConfiguration::nextCounterValue() { return nextWrapping(samplingCounter_); }

// True stands for the block share. With pass 3 and block 1 the sum is 4: remainders 0, 1 and 2
// give false, 3 gives true.
bool ApplicationConfiguration::nextSamplingDecision() {
    const uint32_t pass = static_cast<uint32_t>(injectionPassShare.get());
    const uint32_t sum = pass + static_cast<uint32_t>(injectionBlockShare.get());
    // Guards the remainder below against division by zero; the counter is left alone in this case.
    if (sum == 0) return false;
    return nextCounterValue() % sum >= pass;
}

// The flag turns the meaning of the list around: a match returns the flag, no match its opposite.
// With the flag false, everyone outside the ranges is excluded. An empty address is handled like
// one that matches nothing.
bool ApplicationConfiguration::isClientIpExcluded(const util::String& clientIp) const {
    const bool exclude = ipRangesExclude.get();
    if (clientIp.isEmpty()) return !exclude;
    const util::ArrayList<util::IpRange>& ranges = ipRanges.get();
    for (uint64_t i = 0; i < ranges.size(); ++i) {
        if (util::IpRange::contains(ranges.get(i), clientIp.c_str())) return exclude;
    }
    return !exclude;
}

// List order decides, since the first match wins. matched is written only on success, so the
// caller must check the result before reading it.
bool ApplicationConfiguration::findMatchingPattern(const util::String& text, bool explicitOnly,
                                                   StringPatternEx& matched) const {
    const util::ArrayList<StringPatternEx>& list = patterns.get();
    for (uint64_t i = 0; i < list.size(); ++i) {
        const StringPatternEx& candidate = list.get(i);
        if (explicitOnly && candidate.autoDetected) continue;
        if (candidate.pattern.matches(text)) {
            matched = candidate;
            return true;
        }
    }
    return false;
}

bool ApplicationConfiguration::matchesAnyPattern(const util::String& text) const {
    StringPatternEx ignored;
    return findMatchingPattern(text, false, ignored);
}

bool ApplicationConfiguration::mayAttachMobileCrashReport(util::Log* log) const {
    return mayAttachMobileCrashReport(log, platform::Clock::system());
}

bool ApplicationConfiguration::mayAttachMobileCrashReport(util::Log* log, platform::Clock& clock) const {
    const bool debug = isDebugFlagSet(WebserverDebugFlags::DEBUG_REQUESTS) && util::Log::isLoggable(log, util::Log::DEBUG);
    if (crashReportMinute_ == nullptr || crashReportCount_ == nullptr) {
        if (debug) {
            util::Log::logAt(log, util::Log::DEBUG, "mobile crash report: pointers are null! counter=%d, time=%d", 0, 0);
        }
        return false;
    }
    // Whole minutes, rounded down: 150000000 microseconds give 2. Windows thus follow the clock's
    // minutes and do not start at the first report.
    const uint32_t now = static_cast<uint32_t>(clock.nowMicros() / MICROS_PER_MINUTE);
    // Only a later minute opens a new window; if the clock steps back, the stored minute and its
    // count stay in force.
    if (loadWord(crashReportMinute_) < now) {
        storeWord(crashReportMinute_, now);
        storeWord(crashReportCount_, 0);
    }
    const uint32_t count = loadWord(crashReportCount_);
    const int32_t limit = maxCrashReportsPerMinute.get();
    // With a limit of 5, counts 0 to 4 pass and count 5 is refused. The sign is checked first
    // because a negative limit cast to unsigned would be huge; zero or less refuses every report.
    if (limit > 0 && count < static_cast<uint32_t>(limit)) {
        __atomic_fetch_add(crashReportCount_, 1U, __ATOMIC_SEQ_CST);
        return true;
    }
    if (debug) {
        util::Log::logAt(log, util::Log::DEBUG,
                         "mobile crash report won't be attached: timeNow=%d, lastReset=%d, crashCounter=%d, maxCrashes=%d",
                         static_cast<int>(now), static_cast<int>(loadWord(crashReportMinute_)), static_cast<int>(count),
                         static_cast<int>(limit));
    }
    return false;
}

// Appends to out rather than replacing it. Ids 7 and 9 give the parts rid=RID_7 and rpid=9 between
// the address and the domain, joined by bars; the options come last and only when not empty.
void ApplicationConfiguration::buildAgentConfigString(util::String& out, const util::String& domain, bool debug,
                                                      int32_t requestId, int32_t responseId, bool omitIds) const {
    out.append("agentUri=").append(agentAddress(debug));
    if (!omitIds) {
        out.append("|rid=RID_").append(number(requestId));
        out.append("|rpid=").append(number(responseId));
    }
    out.append("|domain=").append(domain);
    if (!agentOptions.get().isEmpty()) {
        util::String options = agentOptions.get();
        // Works on a copy, so the stored options keep single percent signs: 50% goes out as 50%%.
        options.replaceAll(util::String("%"), util::String("%%"));
        out.append("|").append(options);
    }
}

util::String ApplicationConfiguration::buildAgentTag(util::Log* log, const util::String& domain, bool debug,
                                                     int32_t requestId, int32_t responseId,
                                                     const KivoSensorConfig& sensor, bool omitInitCode,
                                                     const ApplicationConfiguration* defaultApplication) const {
    util::String tag;
    // This form carries the settings in an attribute of a single script element and returns early;
    // sensor, omitInitCode and defaultApplication are not used.
    if (injectionStrategy.get() == STRATEGY_SINGLE_TAG) {
        util::String config;
        buildAgentConfigString(config, domain, debug, requestId, responseId, false);
        tag.append(SCRIPT_SRC).append(escapeAttribute(agentAddress(debug))).append(CONFIG_ATTRIBUTE);
        tag.append(escapeAttribute(config)).append(SCRIPT_SRC_END);
        return tag;
    }
    util::String config = getInitConfig(log, sensor.jsAgentFeatures, debug, defaultApplication);
    const util::String code = omitInitCode ? util::String() : getInitCode(log, sensor.jsAgentFeatures, debug);
    // The placeholders are filled in the configuration only; the init code goes in as found. The
    // configuration stands before the code in the same script, so its statements come first when
    // the script runs.
    config.replaceAll(util::String("#AUTO#"), util::String("1"));
    config.replaceAll(util::String("#REQUEST_ID#"), number(requestId));
    config.replaceAll(util::String("#RESPONSE_ID#"), number(responseId));
    if (!domain.isEmpty()) config.replaceAll(util::String("#DOMAIN#"), domain);
    tag.append(SCRIPT_INLINE).append(config).append(code).append(SCRIPT_END);
    tag.append(SCRIPT_SRC).append(escapeAttribute(agentAddress(debug)));
    if (injectionStrategy.get() == STRATEGY_DEFERRED) tag.append(DEFER);
    tag.append(SCRIPT_SRC_END);
    return tag;
}

util::String ApplicationConfiguration::getInitConfig(util::Log* log, const JsAgentFeatureMapAttribute& features,
                                                     bool debug, const ApplicationConfiguration* defaultApplication) const {
    const agent::JsAgentFeature* feature = features.find(initConfigKey.get());
    // The application's own key is tried first, the default application's second. This key is read
    // even when the first lookup succeeded, since the warning prints both; it is empty without a
    // default application.
    const util::String fallback = defaultApplication != nullptr ? defaultApplication->initConfigKey.get() : util::String();
    if (feature == nullptr && defaultApplication != nullptr) feature = features.find(fallback);
    if (feature == nullptr) {
        util::Log::logAt(log, util::Log::WARNING,
                         "ApplicationConfiguration::getInitConfig: Init configs with keys %s and %s could not be found.",
                         initConfigKey.get().c_str(), fallback.c_str());
        return util::String();
    }
    return debug ? feature->getDebug() : feature->getMinified();
}

// Unlike the configuration, the code has no second key to try: a miss logs a warning and gives an
// empty text.
util::String ApplicationConfiguration::getInitCode(util::Log* log, const JsAgentFeatureMapAttribute& features,
                                                   bool debug) const {
    const agent::JsAgentFeature* feature = features.find(initCodeKey.get());
    if (feature == nullptr) {
        util::Log::logAt(log, util::Log::WARNING,
                         "ApplicationConfiguration::getInitCode: Init code with key %s could not be found.",
                         initCodeKey.get().c_str());
        return util::String();
    }
    return debug ? feature->getDebug() : feature->getMinified();
}

util::String ApplicationConfiguration::getKeySuffix() const {
    util::ArrayList<util::String> parts;
    agentKey.get().split('_', false, parts);
    // A key of ab_cd_ef gives cd; one without an underscore gives an empty text.
    return parts.size() >= 2 ? parts.get(1) : util::String();
}

util::String ApplicationConfiguration::toString() const {
    util::String out("ApplicationConfiguration[");
    for (const StringAttribute* text : {&name, &cookieDomain, &agentUri, &debugAgentUri, &agentOptions, &agentKey}) {
        out.append(text->get()).append("|");
    }
    out.append(injectionMode.get()).append("]");
    return out;
}

const char* ApplicationConfiguration::describeCapture(bool serverSide, bool userSide) {
    if (serverSide && userSide) return "capture server and user sides";
    if (serverSide) return "capture server side";
    return "capture none";
}

void ApplicationConfiguration::dump(util::Log* log) const {
    if (log == nullptr) return;
    constexpr int32_t FINE = util::Log::FINE;
    constexpr int32_t COLUMN = util::Log::LABEL_COLUMN;
    log->logAligned(FINE, COLUMN, "Name", "%s%s", name.get().c_str(), isDefault.get() ? " (Default Application)" : "");
    log->logAligned(FINE, COLUMN, "User Experience Monitoring", "%s",
                    describeCapture(captureServerSide.get(), captureUserSide.get()));
    // The remaining settings, the mobile ones included, are printed only when the user side is
    // captured.
    if (!captureUserSide.get()) return;
    log->logAligned(FINE, COLUMN, "Agent URI", "%s", agentUri.get().c_str());
    log->logAligned(FINE, COLUMN, "Agent Key", "%s", agentKey.get().c_str());
    log->logAligned(FINE, COLUMN, "Injection pass", "%d", injectionPassShare.get());
    log->logAligned(FINE, COLUMN, "Injection mode", "%s", injectionMode.get().c_str());
    log->logAligned(FINE, COLUMN, "Injection block", "%d", injectionBlockShare.get());
    log->logAligned(FINE, COLUMN, "IP block mode", "%s",
                    ipRangesExclude.get() ? "Include all IPs but exclude following" : "Exclude all IPs but include following");
    log->logAligned(FINE, COLUMN, "IP ranges:", "%s", "");
    const util::ArrayList<util::IpRange>& ranges = ipRanges.get();
    if (ranges.size() == 0) log->logAligned(FINE, COLUMN, "    <none>", "%s", "");
    for (uint64_t i = 0; i < ranges.size(); ++i) {
        log->logAligned(FINE, COLUMN, "    Range", "%s", ranges.get(i).toString().c_str());
    }
    log->logAligned(FINE, COLUMN, "Patterns:", "%s", "");
    const util::ArrayList<StringPatternEx>& list = patterns.get();
    if (list.size() == 0) log->logAligned(FINE, COLUMN, "    <none>", "%s", "");
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) log->logAligned(FINE, COLUMN, "    ----", "%s", "");
        const StringPatternEx& pattern = list.get(i);
        log->logAligned(FINE, COLUMN, "    Pattern", "%s", shown(pattern.pattern.getText()));
        log->logAligned(FINE, COLUMN, "    Matcher", "%s", agent::InjectionPattern::matchTypeName(pattern.pattern.getMatchType()));
        log->logAligned(FINE, COLUMN, "    Auto detected", "%s", pattern.autoDetected ? "true" : "false");
    }
    log->logAligned(FINE, COLUMN, "Capture mobile lifecycles", "%d", captureMobileLifecycles.get());
    log->logAligned(FINE, COLUMN, "Capture mobile crashes", "%d", captureMobileCrashes.get());
    log->logAligned(FINE, COLUMN, "Capture mobile errors", "%d", captureMobileErrors.get());
}

}  // namespace technology::ws::config
