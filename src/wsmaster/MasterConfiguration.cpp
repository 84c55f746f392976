/*
 * Writes the settings the master receives into the web-server configuration held by the host. The
 * setters take the host's mutex, change attributes of the current configuration and leave the
 * shared copy alone until publish runs. Changes to the sub-agent ids, the clock mode and the
 * autosensor recovery revision publish at once; the collector's other settings are gathered by
 * several calls and go out together with synchronize. The injection mode and rules are also kept
 * in members, because the agent URIs are worked out again whenever the rules, the debugging state
 * or the applications change.
 */
#include "wsmaster/MasterConfiguration.h"

#include <apr.h>

#include <exception>
#include <memory>

#include "agent/communication/ByteBuffer.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/BrowserMatcher.h"
#include "technology/webserver/config/KivoDebuggingState.h"
#include "technology/webserver/config/KivoSensorConfig.h"
#include "technology/webserver/config/SplitPercentage.h"
#include "technology/webserver/config/StringPatternEx.h"
#include "technology/webserver/config/WSSensorConfig.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/AutoLock.h"
#include "util/Header.h"
#include "util/IpRange.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace agent::wsmaster {

using technology::ws::KivoDebuggingState;
using technology::ws::WebserverDebugFlags;
using technology::ws::config::WebserverConfiguration;

namespace {

// Sets the attribute only when the value differs and reports whether it did. updateCaptureSettings
// adds these results up to tell its caller whether anything changed.
template <typename T>
bool assign(technology::ws::config::Attribute<T>& attribute, const T& value) {
    if (attribute.get() == value) return false;
    attribute.set(value);
    return true;
}

// Copies the values in their order, duplicates included; an empty vector gives an empty list,
// which clears the attribute it is set on.
util::ArrayList<util::String> toList(const std::vector<util::String>& values) {
    util::ArrayList<util::String> list;
    for (const util::String& value : values) list.add(value);
    return list;
}

}  // namespace

MasterConfiguration::MasterConfiguration(technology::ws::config::WebserverConfigurationHost& host, util::Log* log)
    : host_(host), log_(log) {}

// Dereferences without a check, so the host must already hold a configuration. The methods below
// that change it call this with the host's mutex held.
WebserverConfiguration& MasterConfiguration::current() { return *host_.getConfiguration(); }

// The entry is looked up by the slave id, which the records keep as a signed number;
// describeSubAgents casts it back to unsigned for printing. Publishing inside the same lock keeps
// another setter from slipping a half-made change into this publication.
void MasterConfiguration::assignSubAgentId(uint64_t slaveId, int32_t subAgentId) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().findSubAgentEntry(static_cast<int64_t>(slaveId)).subAgentId = subAgentId;
    current().publish();
}

// Rebuilds the list without the first record that carries the id. Later records with the same id
// stay: removing 5 from 3, 5, 5 leaves 3, 5. An unknown id leaves the list as it was, but the
// configuration is published all the same.
void MasterConfiguration::removeSubAgent(int32_t subAgentId) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    util::ArrayList<technology::ws::config::SubAgentConfiguration>& records = current().subAgentConfigurations.get();
    util::ArrayList<technology::ws::config::SubAgentConfiguration> kept;
    bool removed = false;
    for (uint64_t i = 0; i < records.size(); ++i) {
        if (!removed && records.get(i).subAgentId == subAgentId) {
            removed = true;
            continue;
        }
        kept.add(records.get(i));
    }
    records = kept;
    current().publish();
}

// Mode and argument belong together, so both are set under one lock and published once; a
// publication between the two would pair the new mode with the old argument.
void MasterConfiguration::setClockMode(int64_t mode, int64_t argument) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().clockMode.set(static_cast<int32_t>(mode));
    current().clockModeArgument.set(static_cast<int32_t>(argument));
    current().publish();
}

// The capture-unset mark on the host stays until markCollectorSettings clears it, so that call has
// to follow once collector settings are in place again.
void MasterConfiguration::disable() {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    host_.setCaptureUnset(true);
    current().disable();
}

util::TimeProvider* MasterConfiguration::getTimeProvider() { return &current().getTimeProvider(); }

// The result is true in every case; a null revision just skips the copy.
bool MasterConfiguration::getAutosensorRecoveryRevision(int32_t* revision) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    if (revision != nullptr) *revision = current().phpConfig.recoveryRevision.get();
    return true;
}

// Publishes immediately, unlike setRecoveryRevision, which changes the same attribute and leaves
// the publication to a later synchronize.
void MasterConfiguration::setAutosensorRecoveryRevision(int32_t revision) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().phpConfig.recoveryRevision.set(revision);
    current().publish();
}

// Derives the effective capture switches from the inputs and returns whether one of them changed.
// Nothing is published here, so a caller that gets true still has to synchronize for the change to
// leave the master. It must run again after setApplications, because new applications start with
// user-side capture off.
bool MasterConfiguration::updateCaptureSettings(const agent::wsmaster::CaptureInputs& inputs) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    WebserverConfiguration& configuration = current();
    technology::ws::config::WSSensorConfig& ws = configuration.wsSensorConfig;
    const bool capturing = inputs.capturing;
    // From here on the results are joined with |=, which evaluates its right side even when
    // changed is already true. A short-circuiting || would skip the remaining assignments after
    // the first change.
    bool changed = assign(ws.captureRequests, capturing && inputs.webRequestCapture);
    // The exchange stores the new state and yields the old one in one step, so a switch of
    // capturing counts as a change even if no attribute below differs.
    if (capturing_.exchange(capturing) != capturing) changed = true;
    changed |= assign(ws.startChainlets, capturing && inputs.webRequestCapture && inputs.webserverSensorEntryPoint);
    const bool entryPoint = capturing && inputs.endUserSensorEnabled;
    // The stored flag needs no comparison of its own: kivoSensorActive gets the same value next
    // and reports the change.
    entryPoint_.store(entryPoint);
    // The sub-agents inject only while the end-user sensor is switched on in the segment.
    changed |= assign(configuration.kivoSensorConfig.kivoSensorActive, entryPoint);
    technology::ws::config::ApplicationConfigurationListAttribute& applications =
        configuration.kivoSensorConfig.applications;
    for (uint64_t i = 0; i < applications.size(); ++i) {
        technology::ws::config::ApplicationConfiguration& application = *applications.get(i);
        const int32_t mode = application.captureMode;
        // User-side capture needs mode 1 and the entry point, while server-side capture follows
        // the mode alone. With mode 1 and the end-user sensor off, the user side becomes false and
        // the server side stays true; mode 2 gives the server side only.
        changed |= assign(application.captureUserSide, mode == 1 && entryPoint);
        changed |= assign(application.captureServerSide, mode == 1 || mode == 2);
    }
    changed |= assign(ws.alwaysSendResponseHeader, capturing && inputs.responseHeader);
    return changed;
}

// Both flags are overwritten in the first record with this id, through a reference into the list.
// False means no record has the id and nothing was changed. The new flags are not published here.
bool MasterConfiguration::setSubAgentBlacklisted(int32_t subAgentId, bool webserverSensor, bool endUserSensor) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    util::ArrayList<technology::ws::config::SubAgentConfiguration>& records = current().subAgentConfigurations.get();
    for (uint64_t i = 0; i < records.size(); ++i) {
        technology::ws::config::SubAgentConfiguration& record = records.get(i);
        if (record.subAgentId != subAgentId) continue;
        record.wsSensorBlacklisted = webserverSensor;
        record.kivoBlacklisted = endUserSensor;
        return true;
    }
    return false;
}

// Replaces the URL patterns and captured headers as a whole; nothing is merged with the earlier
// lists, so an empty vector removes them.
void MasterConfiguration::setWebRequestProperties(const std::vector<agent::UrlPattern::Rule>& patterns,
                                                  const std::vector<agent::SensorAttribute>& attributes,
                                                  bool excludeAllButInclude, bool captureBytes) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    technology::ws::config::WSSensorConfig& ws = current().wsSensorConfig;
    util::ArrayList<agent::UrlPattern> urlPatterns;
    for (const agent::UrlPattern::Rule& rule : patterns) urlPatterns.add(agent::UrlPattern(rule));
    ws.urlPatterns.set(urlPatterns);
    util::ArrayList<util::Header> headers;
    for (const agent::SensorAttribute& attribute : attributes) {
        // The two constants are the inclusive bounds of the accepted kinds. An attribute outside
        // them is logged and left out, and the rest are still taken.
        if (attribute.kind < util::Header::REQUEST_HEADER || attribute.kind > util::Header::REQUEST_PARAMETER) {
            util::Log::logAt(log_, util::Log::WARNING, "ignoring unknown sensor attribute: %d",
                             static_cast<int>(attribute.kind));
            continue;
        }
        util::Header header;
        header.name = attribute.text1;
        header.source = attribute.kind;
        headers.add(header);
    }
    ws.capturedHeaders.set(headers);
    // The attribute has the opposite sense of the argument: excludeAllButInclude true stores
    // false.
    ws.urlPatternsExclude.set(!excludeAllButInclude);
    ws.captureBytes.set(captureBytes);
    // Works on the captured headers, so it has to come after the new list is set.
    ws.normalizeCapturedHeaders();
}

// The payload is decoded into a local object before the mutex is taken. If decoding throws, the
// current PHP settings stay untouched and false is returned; a half-read configuration never
// reaches the shared one.
bool MasterConfiguration::setPhpConfiguration(agent::communication::ByteBuffer& payload) {
    technology::php::config::PhpConfig received;
    try {
        received.readFrom(payload);
    } catch (const std::exception& e) {
        util::Log::logAt(log_, util::Log::WARNING, "Ignoring the PHP configuration received: %s", e.what());
        return false;
    }
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    // The whole PHP section is replaced, its recoveryRevision with it, so a revision that should
    // last is set after this call.
    current().phpConfig = received;
    return true;
}

void MasterConfiguration::setRecoveryRevision(int32_t revision) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().phpConfig.recoveryRevision.set(revision);
}

// Recomputes the agent URI of each application from the stored injection mode and rules and the
// debugging state. It does not lock, so the caller must hold the host's mutex.
void MasterConfiguration::applyAgentUris() {
    technology::ws::config::KivoSensorConfig& kivo = current().kivoSensorConfig;
    const bool sendEmptyAgent = kivo.debuggingState.get().isDebugSendEmptyJavaScriptAgent();
    for (uint64_t i = 0; i < kivo.applications.size(); ++i) {
        kivo.applications.get(i)->setAgentUri(injectionMode_, injectionRules_, sendEmptyAgent);
    }
}

// The mode and rules are remembered as well as applied, so applications that arrive later through
// setApplications get them too. The order of the two calls therefore does not matter.
void MasterConfiguration::setInjectionSettings(const util::String& mode, bool sendCompressed,
                                               const agent::SpecificInjectionSettings& settings) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    injectionMode_ = mode;
    injectionRules_ = settings;
    current().kivoSensorConfig.sendAgentCompressed.set(sendCompressed);
    applyAgentUris();
}

void MasterConfiguration::setDebuggingState(const util::String& state) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    KivoDebuggingState& debugging = current().kivoSensorConfig.debuggingState.get();
    // Parses into the stored state itself. This has to come before applyAgentUris, which reads the
    // empty-agent switch from it.
    debugging.parse(state);
    applyAgentUris();
    // All three native options follow the one web-server agent switch, for example
    // "debugRequestsNative=true". They are written out as false too, and the resulting list
    // replaces whatever debugFlags held, including options from setDebugOptions.
    const char* value = debugging.isDebugWebServerAgent() ? "true" : "false";
    util::ArrayList<util::String> options;
    for (const char* name : {"debugRequestsNative=", "debugModuleNative=", "debugInjectionNative="}) {
        util::String option(name);
        option.append(value);
        options.add(option);
    }
    current().debugFlags.set(options);
}

namespace {

// The bandwidth test belongs to agent keys of three "_"-separated parts whose second holds 'b'.
bool hasBandwidthDetection(const util::String& agentKey) {
    // "a_2b_x" has three parts and a 'b' in the second, so it qualifies; "a_b" has only two parts
    // and "a_2_b" has its 'b' in the third, so neither does.
    util::ArrayList<util::String> parts;
    agentKey.split('_', false, parts);
    return parts.size() == 3 && parts.get(1).indexOf('b') >= 0;
}

// Text for the log line in setApplications only; a mode other than the two named ones reads as
// "capture none".
const char* captureModeText(int32_t mode) {
    if (mode == agent::KivoProperty::MODE_ACTIVE) return "capture server and user sides";
    if (mode == agent::KivoProperty::MODE_SERVER_ONLY) return "capture server side";
    return "capture none";
}

// Builds one application from a collector entry. The unique_ptr frees it if a step throws; on
// return the ownership passes to the caller.
technology::ws::config::ApplicationConfiguration* makeApplication(const agent::KivoProperty& entry) {
    std::unique_ptr<technology::ws::config::ApplicationConfiguration> application(
        new technology::ws::config::ApplicationConfiguration());
    technology::ws::config::ApplicationConfiguration& a = *application;
    a.captureMode = entry.mode;
    a.captureServerSide.set(entry.mode == agent::KivoProperty::MODE_ACTIVE ||
                            entry.mode == agent::KivoProperty::MODE_SERVER_ONLY);
    // Stays off until updateCaptureSettings combines the mode kept in captureMode with the state
    // of the end-user sensor.
    a.captureUserSide.set(false);
    a.name.set(entry.name);
    a.isDefault.set(entry.isDefaultApplication);
    a.injectionStrategy.set(entry.injectionStrategy);
    a.auxiliaryText.set(entry.text1);
    a.agentOptions.set(entry.options);
    a.agentVersion.set(entry.versionPrefix);
    a.buildNumber.set(entry.versionSuffix);
    // The fallback and init code keys depend on the version only, so applications with the same
    // version share them: prefix "7" and suffix "12" give "fallback_7_12" and "init_7_12". The
    // init configuration key depends on the application's name instead.
    a.fallbackKey.set(util::String("fallback_") + entry.versionPrefix + "_" + entry.versionSuffix);
    a.initCodeKey.set(util::String("init_") + entry.versionPrefix + "_" + entry.versionSuffix);
    a.initConfigKey.set(util::String("initConfig_") + entry.name);
    a.agentKey.set(entry.agentKey);
    // The parts are joined without a separator, so agentPath must end with its own slash: "/js/"
    // and "k1" give "/js/k1.js", and "/js/dbgk1.js" for the debug agent. When text4 ends in ".js",
    // debugAgentUri keeps its default.
    a.agentUri.set(entry.agentPath + entry.agentKey + ".js");
    if (!entry.text4.endsWith(util::String(".js"))) {
        a.debugAgentUri.set(entry.agentPath + "dbg" + entry.agentKey + ".js");
    }
    a.bandwidthDetection.set(hasBandwidthDetection(entry.agentKey));
    a.secureCookie.set(entry.secureCookie);
    // Each range is the entry's address with its mask; lists of unequal length are left out.
    a.ipRangesExclude.set(entry.includeAllIps);
    util::ArrayList<util::IpRange> ranges;
    if (entry.ipRangeStarts.size() == entry.ipRangeEnds.size()) {
        for (uint64_t i = 0; i < entry.ipRangeStarts.size(); ++i) {
            ranges.add(util::IpRange(entry.ipRangeStarts.get(i).bytes, entry.ipRangeEnds.get(i).bytes));
        }
    }
    a.ipRanges.set(ranges);
    a.browserMatchersExclude.set(entry.browserMatcherFlag);
    util::ArrayList<technology::ws::config::BrowserMatcher> matchers;
    for (uint64_t i = 0; i < entry.browserMatchers.size(); ++i) {
        const agent::BrowserMatcherDesc& desc = entry.browserMatchers.get(i);
        technology::ws::config::BrowserMatcher matcher;
        matcher.browser = desc.value1;
        matcher.comparison = desc.value2;
        matcher.major = desc.value3;
        matcher.minor = desc.value4;
        matcher.mobileFilter = desc.value5;
        matchers.add(matcher);
    }
    a.browserMatchers.set(matchers);
    util::ArrayList<technology::ws::config::StringPatternEx> patterns;
    for (uint64_t i = 0; i < entry.patterns.size(); ++i) {
        technology::ws::config::StringPatternEx pattern;
        pattern.pattern = agent::InjectionPattern(entry.patterns.get(i));
        patterns.add(pattern);
    }
    a.patterns.set(patterns);
    a.captureMobileLifecycles.set(entry.captureMobileLifecycles);
    a.captureMobileCrashes.set(entry.captureMobileCrashes);
    a.captureMobileErrors.set(entry.captureMobileErrors);
    return application.release();
}

}  // namespace

// Replaces all applications and JS agent features with the given ones. Each application is
// completed with its agent URI before it is added, using the rules from setInjectionSettings and
// the debugging state as they stand now; later changes to either reach it through applyAgentUris.
void MasterConfiguration::setApplications(const std::vector<agent::JsAgentFeature>& features,
                                          const util::String& agentName, const util::String& monitorName,
                                          const std::vector<agent::KivoProperty>& entries) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    technology::ws::config::KivoSensorConfig& kivo = current().kivoSensorConfig;
    kivo.applications.clear();
    // Missing agent code is only reported. The applications are still configured below.
    if (features.empty()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Collector failed to deliver JS agent code => JS agent will be missing. See collector log for "
                         "details.");
    }
    kivo.jsAgentFeatures.clear();
    for (const agent::JsAgentFeature& feature : features) kivo.jsAgentFeatures.put(feature);
    util::ArrayList<util::String> blocking;
    blocking.add(util::String("range"));
    kivo.injectionBlockingHeaders.set(blocking);
    kivo.jsAgentName.set(agentName);
    kivo.monitorName.set(monitorName);
    const bool sendEmptyAgent = kivo.debuggingState.get().isDebugSendEmptyJavaScriptAgent();
    for (const agent::KivoProperty& entry : entries) {
        technology::ws::config::ApplicationConfiguration* application = makeApplication(entry);
        application->setAgentUri(injectionMode_, injectionRules_, sendEmptyAgent);
        kivo.addApplication(application);
        // The level is asked first so that the arguments are not prepared for a line nobody
        // writes.
        if (util::Log::isLoggable(log_, util::Log::INFO)) {
            log_->log(util::Log::INFO, "Retrieved Application Configuration (%s|%s|%s|%s|%s|%s)", entry.name.c_str(),
                      captureModeText(entry.mode), entry.agentKey.c_str(), entry.agentPath.c_str(),
                      entry.secureCookie ? "Secure cookie ON" : "Secure cookie off",
                      entry.debug ? "debug on" : "debug off");
        }
    }
    // Runs after the loop because only then are all the delivered applications, and a default
    // among them, present.
    kivo.ensureDefaultApplication();
    current().wsSensorConfig.normalizeCapturedHeaders();
}

void MasterConfiguration::setServerId(int32_t serverId) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().serverId.set(serverId);
}

// The configured mark is set together with the levels, so that levels given here can be told from
// ones that were never set.
void MasterConfiguration::setLogLevels(int32_t consoleLevel, int32_t fileLevel) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().logLevelsConfigured.set(true);
    current().consoleLogLevel.set(consoleLevel);
    current().fileLogLevel.set(fileLevel);
}

// splitPercentage fills both shares through references. They come from one percentage and are
// stored under one lock so that they always match.
void MasterConfiguration::setChainletPercentage(int32_t percentage) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    technology::ws::config::WSSensorConfig& ws = current().wsSensorConfig;
    int32_t pass = 0;
    int32_t block = 0;
    technology::ws::config::splitPercentage(percentage, pass, block);
    ws.chainletPassShare.set(pass);
    ws.chainletBlockShare.set(block);
}

void MasterConfiguration::setCaptureCpuTimes(bool capture) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().defaultSensorConfig.captureCpuTimes.set(capture);
}

// The two lists are independent and each is replaced as a whole; both must be passed even if only
// one changed.
void MasterConfiguration::setHeaderLists(const std::vector<util::String>& first,
                                         const std::vector<util::String>& second) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().headerNames1.set(toList(first));
    current().headerNames2.set(toList(second));
}

// Changes the start alone and keeps the recording's state and flag; setSessionRecording replaces
// all three.
void MasterConfiguration::setSessionRecordingStart(const util::String& start) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().wsSensorConfig.sessionRecordingStart.set(start);
}

void MasterConfiguration::setSessionRecording(const util::String& state, const util::String& start, bool flag) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    technology::ws::config::WSSensorConfig& ws = current().wsSensorConfig;
    ws.sessionRecordingState.set(state);
    ws.sessionRecordingStart.set(start);
    ws.sessionRecordingFlag.set(flag);
}

// Asks the flag table only and touches no configuration, so it needs no lock.
bool MasterConfiguration::isDebugFlagName(const util::String& key) {
    return WebserverDebugFlags::isKnownFlag(key.c_str());
}

// Stores the options first and then applies the stored list, so the process's flags and the
// configuration come from the same values. The list replaces the one setDebuggingState may have
// stored.
void MasterConfiguration::setDebugOptions(const std::vector<util::String>& options) {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().debugFlags.set(toList(options));
    WebserverDebugFlags::applyDebugFlags(current().debugFlags.get(), log_);
}

// Sends out the changes that setters such as setApplications or setServerId left unpublished, and
// hands back publish's result.
int32_t MasterConfiguration::synchronize() {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    return current().publish();
}

// Undoes the mark that disable sets.
void MasterConfiguration::markCollectorSettings() { host_.setCaptureUnset(false); }

void MasterConfiguration::dump() {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    current().dump(log_);
}

// Gives "[]" without records; otherwise entries such as "{sub=0000001f slave=00000000000000a0
// ws=on kivo=blacklisted}", separated by commas. The text is built under the lock, so it shows one
// consistent state of the list.
util::String MasterConfiguration::describeSubAgents() {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    const util::ArrayList<technology::ws::config::SubAgentConfiguration>& records =
        current().subAgentConfigurations.get();
    util::String text("[");
    for (uint64_t i = 0; i < records.size(); ++i) {
        const technology::ws::config::SubAgentConfiguration& record = records.get(i);
        if (i > 0) text.append(", ");
        util::String entry;
        // The casts make the variable arguments match the format: the APR macro expects an
        // apr_uint64_t. A sub-agent id of -1 prints as ffffffff.
        entry.format("{sub=%08x slave=%016" APR_UINT64_T_HEX_FMT " ws=%s kivo=%s}",
                     static_cast<unsigned>(record.subAgentId), static_cast<apr_uint64_t>(record.slaveId),
                     record.wsSensorBlacklisted ? "blacklisted" : "on", record.kivoBlacklisted ? "blacklisted" : "on");
        text.append(entry);
    }
    text.append("]");
    return text;
}

// A snapshot: records can come or go as soon as the lock is released, so a caller should not rely
// on the answer for a later access.
bool MasterConfiguration::hasSubAgentRecords() {
    util::AutoLock<util::Mutex> guard(&host_.getMutex());
    return current().subAgentConfigurations.get().size() > 0;
}

}  // namespace agent::wsmaster
