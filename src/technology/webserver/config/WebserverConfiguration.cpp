/*
 * Holds one configuration snapshot, reads it from a buffer and puts its side effects into force:
 * debug flags, clock selection and a default application. A new snapshot can take over its
 * predecessor's clock with adoptClock, which has to happen before readFrom so that the selection
 * is applied to the shared clock. After reading, fixup ties the snapshot to counters in shared
 * memory, from which the next... methods draw their numbers. The remaining methods answer queries,
 * pass requests on to an optional host, or log the settings.
 */
#include "technology/webserver/config/WebserverConfiguration.h"

#include "agent/communication/Buffer.h"
#include "technology/webserver/config/SharedWord.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology::ws::config {

using agent::communication::Buffer;

// The calibrated clock, shared by a snapshot and the snapshots read after it.
struct WebserverConfiguration::Clock {
    explicit Clock(util::Log* log) : pool(static_cast<apr_pool_t*>(nullptr), "WebserverConfiguration"), provider(log, pool) {}

    // Declared before the provider, which is built with this pool: members are constructed in
    // declaration order and destroyed in reverse, so the pool outlives its user.
    util::AprPool pool;
    util::TimeProvider provider;
    // The selection last applied; the defaults select nothing.
    int32_t flags = 0;
    // Matches the -1 that the configuration's constructor gives clockModeArgument, so an unchanged
    // argument doesn't count as a new selection.
    int32_t counter = -1;
};

// Each record has a fixed size: 4 + 8 bytes of ids, four single bytes and two 4-byte values, 24 in
// total. The reserved bytes are written back as they were read, so they survive a round trip. A
// change to the fields here must be made in readFrom and in WIRE_SIZE too.
void SubAgentConfigurationListAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(value_.size()));
    for (uint64_t i = 0; i < value_.size(); ++i) {
        const SubAgentConfiguration& record = value_.get(i);
        buffer.putInt(record.subAgentId);
        buffer.putLong(record.slaveId);
        buffer.put(record.reserved1);
        buffer.put(record.reserved2);
        buffer.put(static_cast<uint8_t>(record.wsSensorBlacklisted ? 1 : 0));
        buffer.put(static_cast<uint8_t>(record.kivoBlacklisted ? 1 : 0));
        buffer.putInt(record.value1);
        buffer.putInt(record.value2);
    }
}

void SubAgentConfigurationListAttribute::readFrom(AbstractByteBuffer& buffer) {
    value_.clear();
    const int32_t count = buffer.getInt();
    // The widened product can't overflow, and checking it before the loop keeps a corrupt count
    // from growing the list. The old records are already cleared when this throws.
    if (count < 0 || static_cast<uint64_t>(count) * SubAgentConfiguration::WIRE_SIZE > buffer.remaining()) {
        throw Buffer::BufferCorruptionException();
    }
    for (int32_t i = 0; i < count; ++i) {
        SubAgentConfiguration record;
        record.subAgentId = buffer.getInt();
        record.slaveId = buffer.getLong();
        record.reserved1 = buffer.get();
        record.reserved2 = buffer.get();
        record.wsSensorBlacklisted = buffer.get() != 0;
        record.kivoBlacklisted = buffer.get() != 0;
        record.value1 = buffer.getInt();
        record.value2 = buffer.getInt();
        value_.add(record);
    }
}

// Starts with a clock of its own, which adoptClock can replace. The log and host are kept as plain
// pointers and must outlive their use here; the methods below cope with a null host.
WebserverConfiguration::WebserverConfiguration(util::Log* log, IWebserverConfigurationHost* host)
    : log_(log), host_(host), clock_(std::make_shared<Clock>(log)) {
    AttributeBase* members[] = {&debugFlags,          &clockMode,       &clockModeArgument,      &headerNames1,
                                &headerNames2,        &subAgentConfigurations, &logLevelsConfigured, &consoleLogLevel,
                                &fileLogLevel,        &defaultSensorConfig,    &wsSensorConfig,      &kivoSensorConfig,
                                &phpConfig,           &serverId};
    // Stops the build when a member is added without its entry in the table, or the other way
    // round.
    static_assert(sizeof members / sizeof members[0] == MEMBER_COUNT, "one entry per member");
    for (AttributeBase* member : members) add(member);
    clockModeArgument.set(-1);
    consoleLogLevel.set(util::Log::INFO);
    fileLogLevel.set(util::Log::INFO);
}

WebserverConfiguration::~WebserverConfiguration() = default;

// The base class decodes the members first, as each later step works on the decoded values. If
// decoding throws, neither the debug flags nor the clock are touched.
void WebserverConfiguration::readFrom(AbstractByteBuffer& buffer) {
    AttributeCollection::readFrom(buffer);
    kivoSensorConfig.ensureDefaultApplication();
    WebserverDebugFlags::applyDebugFlags(debugFlags.get(), log_);
    clock_->provider.setVerbose(isDebugFlagSet(DEBUG_TIME_PROVIDER_ON_SUBAGENT));
    applyClockMode();
}

// The clock is shared, not copied, so a later selection by either snapshot affects both. The clock
// held until now is released when no other snapshot uses it.
void WebserverConfiguration::adoptClock(const WebserverConfiguration& previous) { clock_ = previous.clock_; }

void WebserverConfiguration::applyClockMode() {
    Clock& clock = *clock_;
    // Mode and argument are compared with what the clock last applied, not with this snapshot's
    // earlier values. A new snapshot with the same pair therefore leaves an adopted clock running
    // undisturbed.
    if (clockMode.get() == clock.flags && clockModeArgument.get() == clock.counter) return;
    clock.provider.select(clockMode.get(), clockModeArgument.get());
    // Set again after every selection, so the thread time mode doesn't depend on the mode just
    // chosen.
    clock.provider.setThreadTimeMode(OS_THREAD_TIME_MODE);
    clock.flags = clockMode.get();
    clock.counter = clockModeArgument.get();
    util::Log::logAt(log_, util::Log::FINE, "Using OS specific cpu time provider");
}

// Connects the snapshot to the shared words. It binds the applications present at the time of the
// call, so it belongs after readFrom. The pointers are stored even when null; the counters then
// yield 0.
void WebserverConfiguration::fixup(uint32_t* serialNumber, uint32_t* slotCount, uint32_t* samplingTable,
                                   uint32_t* requestNumber, uint32_t* crashMinuteTable, uint32_t* crashCountTable,
                                   uint32_t* capturePercentage) {
    serialNumber_ = serialNumber;
    requestNumber_ = requestNumber;
    capturePercentage_ = capturePercentage;
    if (serialNumber == nullptr || requestNumber == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Initialization error, tagging and serial numbers won't work (WebserverConfiguration::fixup "
                         "called with NULL pointers)");
    }
    // Without the slot counter no application can be given a place in the shared tables, but the
    // three counter words above are already set.
    if (slotCount == nullptr) return;
    ApplicationConfigurationListAttribute& applications = kivoSensorConfig.applications;
    for (uint64_t i = 0; i < applications.size(); ++i) {
        // The counter holds the next free slot and is carried on from one application to the next.
        // Binding moves slot forward, and the new value is stored for the next round: from 4 to 5,
        // say, when one slot is taken. Once MAX_SHARED_SLOTS is reached, the remaining
        // applications are left unbound by this loop.
        uint32_t slot = loadWord(slotCount);
        if (slot >= ApplicationConfiguration::MAX_SHARED_SLOTS) break;
        applications.get(i)->bindSharedCounters(slot, samplingTable, crashMinuteTable, crashCountTable);
        if (slot == loadWord(slotCount)) break;  // tables missing
        storeWord(slotCount, slot);
    }
}

// A result of 0 is ambiguous here: it's the first number of a fresh or wrapped word, and also the
// answer when there is no word.
uint32_t WebserverConfiguration::nextSerialNumber() { return nextWrapping(serialNumber_); }

// Zero is skipped, so a result of 0 means that fixup has supplied no word. Numbers run from 1 to
// 0x7FFFFFFE and then start at 1 again.
uint32_t WebserverConfiguration::nextRequestNumber() { return nextWrapping(requestNumber_, true); }

// Despite its name the word is used as a running counter, and unlike the request number it can
// return 0 as a regular value.
uint32_t WebserverConfiguration::nextRequestCounter() { return nextWrapping(capturePercentage_); }

// The capture switch overrides the patterns. After that, one match gives the opposite of the
// default: in exclude mode a matching URL is left out and others are captured, in include mode
// it's the reverse. With no patterns, exclude mode captures every URL and include mode none.
bool WebserverConfiguration::isUrlCaptured(const util::String& path, const util::String& query) const {
    if (!wsSensorConfig.captureRequests.get()) return false;
    const bool rules = wsSensorConfig.urlPatternsExclude.get();
    const util::ArrayList<agent::UrlPattern>& patterns = wsSensorConfig.urlPatterns.get();
    for (uint64_t i = 0; i < patterns.size(); ++i) {
        if (patterns.get(i).matches(path, query)) return !rules;
    }
    return rules;
}

namespace {

// The position of the record whose key is value; the list's size when there is none.
template <typename Key>
uint64_t positionOf(const util::ArrayList<SubAgentConfiguration>& records, Key SubAgentConfiguration::*key,
                    Key value) {
    // With duplicate keys the record at the lowest position wins.
    for (uint64_t i = 0; i < records.size(); ++i) {
        if (records.get(i).*key == value) return i;
    }
    return records.size();
}

// A new record with the key and the defaults.
template <typename Key>
SubAgentConfiguration withKey(Key SubAgentConfiguration::*key, Key value) {
    SubAgentConfiguration record;
    record.*key = value;
    return record;
}

// The record whose key is value, else a new one (findOrAdd: added to the list).
template <typename Key>
SubAgentConfiguration copyOrDefault(const util::ArrayList<SubAgentConfiguration>& records,
                                    Key SubAgentConfiguration::*key, Key value) {
    const uint64_t i = positionOf(records, key, value);
    // The caller gets a copy, so changing it leaves the list as it was.
    return i < records.size() ? records.get(i) : withKey(key, value);
}

template <typename Key>
SubAgentConfiguration& findOrAdd(util::ArrayList<SubAgentConfiguration>& records, Key SubAgentConfiguration::*key,
                                 Key value) {
    const uint64_t i = positionOf(records, key, value);
    // A miss returns the list's size, which is the position the appended record takes. With three
    // records and no match, i is 3 and get(3) below yields the new one.
    if (i == records.size()) records.add(withKey(key, value));
    return records.get(i);
}

}  // namespace

// An unknown id yields a record with defaults and this id, without adding it to the list, so
// callers can't tell a miss from a stored default record.
SubAgentConfiguration WebserverConfiguration::getSubAgentConfiguration(int64_t slaveId) const {
    return copyOrDefault(subAgentConfigurations.get(), &SubAgentConfiguration::slaveId, slaveId);
}

SubAgentConfiguration WebserverConfiguration::getSubAgentConfigurationById(int32_t subAgentId) const {
    return copyOrDefault(subAgentConfigurations.get(), &SubAgentConfiguration::subAgentId, subAgentId);
}

// Unlike the const lookup, this adds a record on a miss and returns a reference into the list, so
// writes through it change the configuration and are included when it's written out.
SubAgentConfiguration& WebserverConfiguration::findSubAgentEntry(int64_t slaveId) {
    return findOrAdd(subAgentConfigurations.get(), &SubAgentConfiguration::slaveId, slaveId);
}

// A record added here has its slaveId still at the default; the caller must set it before
// findSubAgentEntry can find the same record by that key.
SubAgentConfiguration& WebserverConfiguration::findSubAgentEntryById(int32_t subAgentId) {
    return findOrAdd(subAgentConfigurations.get(), &SubAgentConfiguration::subAgentId, subAgentId);
}

// Read from the host's settings at each call, not from the snapshot; without a host the answer is
// false.
bool WebserverConfiguration::isRemoveTag() const { return host_ != nullptr && host_->getSettings().removeTag; }

bool WebserverConfiguration::isCompressInjectedResponse() const {
    return host_ != nullptr && host_->getSettings().compressInjectedResponse;
}

// The provider belongs to the shared clock, so the reference is good only as long as some snapshot
// holds that clock. Calling adoptClock may release it.
util::TimeProvider& WebserverConfiguration::getTimeProvider() const { return clock_->provider; }

int64_t WebserverConfiguration::currentTime() const { return clock_->provider.getTicks(); }

int64_t WebserverConfiguration::threadCpuTime() const { return clock_->provider.getThreadCpuTime(); }

// Returns -1 while no clock is selected, so callers must check for it before computing a
// difference.
int64_t WebserverConfiguration::timeNanos() const {
    return clock_->provider.isSelected() ? clock_->provider.getTimeNanos() : -1;
}

// The host is told first and the settings are logged whatever it answers. Its result is passed
// through; 0 also stands for having no host.
int32_t WebserverConfiguration::publish() {
    const int32_t result = host_ != nullptr ? host_->updated() : 0;
    dump(log_);
    return result;
}

// Reduces the snapshot to a state that captures nothing and tells the host. Repeated calls do
// nothing, so the host is notified once.
void WebserverConfiguration::disable() {
    if (disabled_) return;
    kivoSensorConfig.applications.clear();
    kivoSensorConfig.jsAgentFeatures.clear();
    // Has to follow the clearing, which would otherwise remove the default application as well.
    kivoSensorConfig.ensureDefaultApplication();
    // This alone makes isUrlCaptured return false for any URL, whatever the patterns say.
    wsSensorConfig.captureRequests.set(false);
    if (host_ != nullptr) host_->updated();
    dump(log_);
    // Set last: if an earlier step throws, the next call runs through the whole sequence again.
    disabled_ = true;
}

// Null without a host, so callers must check before locking.
util::Mutex* WebserverConfiguration::getMutex() const { return host_ != nullptr ? &host_->getMutex() : nullptr; }

// Without a host the result is -1, which sets it apart from the 0 that the shared-word counters
// give when they have no word.
int32_t WebserverConfiguration::nextSharedCounter() { return host_ != nullptr ? host_->nextSharedCounter() : -1; }

uint32_t WebserverConfiguration::getTriggerCount() const { return host_ != nullptr ? host_->getTriggerCount() : 0; }

namespace {

// Makes an empty pattern visible in the log. The pointer may lead into text itself, so it must not
// be kept longer than the string.
const char* shownPattern(const util::String& text) { return text.isEmpty() ? "<empty>" : text.c_str(); }

const char* yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// Logs the settings at FINE level, one label and value per line, and changes nothing. publish and
// disable call it after notifying the host. A null log makes it a no-op.
void WebserverConfiguration::dump(util::Log* log) const {
    if (log == nullptr) return;
    constexpr int32_t FINE = util::Log::FINE;
    constexpr int32_t COLUMN = util::Log::LABEL_COLUMN;
    const WSSensorConfig& ws = wsSensorConfig;
    log->logAligned(FINE, COLUMN, "Clock mode", "%d", clockMode.get());
    log->logAligned(FINE, COLUMN, "Clock mode argument", "%d", clockModeArgument.get());
    log->logAligned(FINE, COLUMN, "Passing paths", "%d", ws.chainletPassShare.get());
    log->logAligned(FINE, COLUMN, "Blocking paths", "%d", ws.chainletBlockShare.get());
    log->logAligned(FINE, COLUMN, "Send agent compressed", "%s", yesNo(kivoSensorConfig.sendAgentCompressed.get()));
    log->logAligned(FINE, COLUMN, "Capture requests", "%s", ws.captureRequests.get() ? "enabled" : "disabled");
    log->logAligned(FINE, COLUMN, "Start Chainlets", "%s", yesNo(ws.startChainlets.get()));
    log->logAligned(FINE, COLUMN, "Capture bytes", "%s", yesNo(ws.captureBytes.get()));
    log->logAligned(FINE, COLUMN, "Capture CPU times", "%s", yesNo(defaultSensorConfig.captureCpuTimes.get()));
    log->logAligned(FINE, COLUMN, "Always send response header", "%s", yesNo(ws.alwaysSendResponseHeader.get()));
    log->logAligned(FINE, COLUMN, "Pattern rules apply", "%s",
                    ws.urlPatternsExclude.get() ? "Include all but exclude following" : "Exclude all but include following");
    // Headings pass an empty string as their value, since logAligned takes a format and its
    // argument after the label.
    log->logAligned(FINE, COLUMN, "Patterns:", "%s", "");
    const util::ArrayList<agent::UrlPattern>& patterns = ws.urlPatterns.get();
    if (patterns.size() == 0) log->logAligned(FINE, COLUMN, "    <none>", "%s", "");
    for (uint64_t i = 0; i < patterns.size(); ++i) {
        // The separator goes before each pattern but the first, so none trails the list.
        if (i > 0) log->logAligned(FINE, COLUMN, "    ----", "%s", "");
        const agent::UrlPattern& pattern = patterns.get(i);
        log->logAligned(FINE, COLUMN, "    Enabled", "%s", yesNo(pattern.isEnabled()));
        log->logAligned(FINE, COLUMN, "    URI", "%s", shownPattern(pattern.getPathText()));
        log->logAligned(FINE, COLUMN, "    URI matcher", "%s", agent::InjectionPattern::matchTypeName(pattern.getPathType()));
        log->logAligned(FINE, COLUMN, "    Query", "%s", shownPattern(pattern.getQueryText()));
        log->logAligned(FINE, COLUMN, "    Query matcher", "%s", agent::InjectionPattern::matchTypeName(pattern.getQueryType()));
    }
    log->logAligned(FINE, COLUMN, "Headers:", "%s", "");
    const util::ArrayList<util::Header>& headers = ws.capturedHeaders.get();
    for (uint64_t i = 0; i < headers.size(); ++i) {
        log->logAligned(FINE, COLUMN, "    Name", "%s", headers.get(i).name.c_str());
        log->logAligned(FINE, COLUMN, "    Source", "%s", headers.get(i).source == 0 ? "Request header" : "Response header");
    }
    const KivoSensorConfig& kivo = kivoSensorConfig;
    log->logAligned(FINE, COLUMN, "JS agent name", "%s", kivo.jsAgentName.get().c_str());
    log->logAligned(FINE, COLUMN, "monitor signal name", "%s", kivo.monitorName.get().c_str());
    log->logAligned(FINE, COLUMN, "Number of applications", "%d", static_cast<int>(kivo.applications.size()));
    log->logAligned(FINE, COLUMN, "Applications:", "%s", "");
    // Each application writes its own block to the same log.
    for (uint64_t i = 0; i < kivo.applications.size(); ++i) kivo.applications.get(i)->dump(log);
    log->logAligned(FINE, COLUMN, "JS Agent features:", "%s", "");
    kivo.jsAgentFeatures.print(log);
    log->logAligned(FINE, COLUMN, "SubAgent configs:", "%s", "");
    const util::ArrayList<SubAgentConfiguration>& records = subAgentConfigurations.get();
    if (records.size() == 0) log->logAligned(FINE, COLUMN, "    <none>", "%s", "");
    for (uint64_t i = 0; i < records.size(); ++i) {
        const SubAgentConfiguration& record = records.get(i);
        // Both ids are printed in hexadecimal, cast to the unsigned types that the format expects,
        // followed by the two blacklist flags. Ids 26 and 255 with just the second flag set give
        // "0000001a/ff false true".
        log->log(FINE, "    %08x/%lx %s %s", static_cast<unsigned>(record.subAgentId),
                 static_cast<unsigned long>(record.slaveId), yesNo(record.wsSensorBlacklisted),
                 yesNo(record.kivoBlacklisted));
    }
}

}  // namespace technology::ws::config
