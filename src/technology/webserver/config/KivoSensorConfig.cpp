/*
 * Moves the owned applications and the JavaScript-agent features between memory and a byte buffer,
 * and answers from them which application a text or URL belongs to and which agent text to serve.
 * Application lookups walk the list in order and fall back to defaultApplication_, a pointer that
 * owns nothing and refers into that list. Clearing or reading the list deletes the applications
 * behind the pointer, so ensureDefaultApplication has to run afterwards, before the next lookup.
 * The three agent text getters share one path: findJsAgent picks a feature, featureText logs a
 * miss, and a member pointer selects the text.
 */
#include "technology/webserver/config/KivoSensorConfig.h"

#include "agent/communication/Buffer.h"
#include "util/Log.h"
#include "util/Url.h"

namespace technology::ws::config {

using agent::communication::Buffer;

namespace {

// A kind and a collection's member count.
constexpr uint32_t MIN_APPLICATION_SIZE = 8;
// Key, minified and debug text headers, the gzipped length and the digest's length.
constexpr uint32_t MIN_FEATURE_SIZE = 26;

}  // namespace

ApplicationConfigurationListAttribute::~ApplicationConfigurationListAttribute() { clear(); }

// The destructor and readFrom both come through here, so the list must be emptied after the
// deletes; pointers left in it would be deleted a second time. Pointers handed out earlier by get
// are dead afterwards.
void ApplicationConfigurationListAttribute::clear() {
    for (uint64_t i = 0; i < applications_.size(); ++i) delete applications_.get(i);
    applications_.clear();
}

void ApplicationConfigurationListAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(applications_.size()));
    for (uint64_t i = 0; i < applications_.size(); ++i) {
        const ApplicationConfiguration* application = applications_.get(i);
        // The kind goes ahead of the application's own data because readFrom needs it for the
        // constructor, before it has an object that can read the rest.
        buffer.putInt(application->getKind());
        application->writeTo(buffer);
    }
}

void ApplicationConfigurationListAttribute::readFrom(AbstractByteBuffer& buffer) {
    clear();
    const int32_t count = buffer.getInt();
    // The sign is tested before the cast, since a negative count would become a huge unsigned
    // number, and the 64-bit product cannot overflow. With 20 bytes left, a count of 2 passes (16
    // bytes) and a count of 3 is refused (24 bytes) before anything is allocated.
    if (count < 0 || static_cast<uint64_t>(count) * MIN_APPLICATION_SIZE > buffer.remaining()) {
        throw Buffer::BufferCorruptionException();
    }
    for (int32_t i = 0; i < count; ++i) {
        auto* application = new ApplicationConfiguration(buffer.getInt());
        // Until add runs, the list does not own the new application, so a failed read has to free
        // it here. Applications read before the failure stay in the list and are freed by the next
        // clear.
        try {
            application->readFrom(buffer);
        } catch (...) {
            delete application;
            throw;
        }
        applications_.add(application);
    }
}

JsAgentFeatureMapAttribute::JsAgentFeatureMapAttribute() : map_(nullptr, false, "JsAgentFeatures") {}

void JsAgentFeatureMapAttribute::writeTo(AbstractByteBuffer& buffer) const {
    buffer.putInt(static_cast<int32_t>(map_.size()));
    const util::String key(agent::JsAgentFeature::DEFAULT_DIGEST_KEY);
    for (auto it = map_.iterator(); it.hasNext();) it.next()->value.write(buffer, key);
}

void JsAgentFeatureMapAttribute::readFrom(AbstractByteBuffer& buffer) {
    map_.clear();
    const int32_t count = buffer.getInt();
    // This is a lower bound only: with 60 bytes left, 2 features pass (52 bytes) and 3 are refused
    // (78 bytes).
    if (count < 0 || static_cast<uint64_t>(count) * MIN_FEATURE_SIZE > buffer.remaining()) {
        throw Buffer::BufferCorruptionException();
    }
    for (int32_t i = 0; i < count; ++i) {
        agent::JsAgentFeature feature;
        feature.read(buffer);
        // A feature that fails the digest check is dropped without an exception. It has already
        // been read from the buffer, so the next one starts at the right place, and the map can
        // end up smaller than count. Of two verified features with the same key, the later one
        // stays.
        if (feature.verifyDigest()) map_.put(feature.getKey(), feature);
    }
}

// The result points into the map and must not be kept across a clear or another read.
const agent::JsAgentFeature* JsAgentFeatureMapAttribute::find(const util::String& key) const {
    const auto* entry = map_.getEntry(key);
    return entry != nullptr ? &entry->value : nullptr;
}

void JsAgentFeatureMapAttribute::print(util::Log* log) const {
    for (auto it = map_.iterator(); it.hasNext();) it.next()->value.print(log);
}

void JsAgentFeatureMapAttribute::getKeys(util::ArrayList<util::String>& keys) const {
    for (auto it = map_.iterator(); it.hasNext();) keys.add(it.next()->key);
}

KivoSensorConfig::KivoSensorConfig() {
    AttributeBase* members[] = {&kivoSensorActive, &debuggingState,           &applications, &sendAgentCompressed,
                                &jsAgentFeatures,  &injectionBlockingHeaders, &monitorName,  &jsAgentName};
    // Adding an attribute means extending both the array and MEMBER_COUNT; the build stops when
    // the two disagree.
    static_assert(sizeof members / sizeof members[0] == MEMBER_COUNT, "one entry per attribute");
    for (AttributeBase* member : members) add(member);
    // The list is still empty here, so this appends the inactive application, and a new
    // configuration has a default from the start.
    ensureDefaultApplication();
}

// Safe to repeat: an application already marked as default is found again and nothing is appended.
// The pointer is reset first because it may refer to an application that a read has deleted.
void KivoSensorConfig::ensureDefaultApplication() {
    defaultApplication_ = nullptr;
    for (uint64_t i = 0; i < applications.size(); ++i) {
        if (applications.get(i)->isDefault.get()) {
            defaultApplication_ = applications.get(i);
            return;
        }
    }
    auto* application = new ApplicationConfiguration(ApplicationConfiguration::KIND_WEBSITE);
    application->isDefault.set(true);
    application->name.set(util::String(DEFAULT_APPLICATION_NAME));
    applications.add(application);
    defaultApplication_ = application;
}

void KivoSensorConfig::addApplication(ApplicationConfiguration* application) {
    applications.add(application);
    // The latest default added wins here, whereas ensureDefaultApplication takes the first one in
    // list order.
    if (application->isDefault.get()) defaultApplication_ = application;
}

ApplicationConfiguration* KivoSensorConfig::findApplication(const util::String& name, int32_t kind) const {
    for (uint64_t i = 0; i < applications.size(); ++i) {
        ApplicationConfiguration* application = applications.get(i);
        if (application->name.get() == name && (kind == 0 || application->getKind() == kind)) return application;
    }
    return defaultApplication_;
}

// Both outputs belong together: matched holds the pattern that led to the returned application, or
// an empty pattern when the default was chosen without a match.
ApplicationConfiguration* KivoSensorConfig::findApplicationSlot(const util::String& text, StringPatternEx& matched) const {
    matched = StringPatternEx();
    // With a single application there is nothing to choose between, so its patterns are not tried
    // and matched stays empty.
    if (applications.size() == 1 || text.isEmpty()) return defaultApplication_;
    // Two full passes let an explicit pattern of a later application beat an auto-detected one of
    // an earlier application. If the first application matches only by an auto-detected pattern
    // and the second by an explicit one, the second is returned. Within a pass, list order
    // decides.
    for (bool explicitOnly : {true, false}) {
        for (uint64_t i = 0; i < applications.size(); ++i) {
            ApplicationConfiguration* application = applications.get(i);
            if (application->findMatchingPattern(text, explicitOnly, matched)) return application;
        }
    }
    // Clears whatever the failed attempts may have left, so that callers see no pattern alongside
    // the default application.
    matched = StringPatternEx();
    return defaultApplication_;
}

ApplicationConfiguration* KivoSensorConfig::findApplicationByPattern(const util::String& text) const {
    StringPatternEx ignored;
    return findApplicationSlot(text, ignored);
}

ApplicationConfiguration* KivoSensorConfig::findApplicationByPattern(util::Url& url) const {
    return findApplicationByPattern(url.toString());
}

ApplicationConfiguration* KivoSensorConfig::findApplicationByPattern(util::Url& url, StringPatternEx& matched) const {
    return findApplicationSlot(url.toString(), matched);
}

util::String KivoSensorConfig::resolveApplicationName(const util::String& text) const {
    StringPatternEx ignored;
    const ApplicationConfiguration* application = findApplicationSlot(text, ignored);
    // The comparison is by pointer, not by name: a text that falls to the default application
    // keeps its own name instead of being merged under the default's.
    return application == defaultApplication_ || application == nullptr ? text : application->name.get();
}

const agent::JsAgentFeature* KivoSensorConfig::findJsAgent(const util::String& key,
                                                           const ApplicationConfiguration* application) const {
    const agent::JsAgentFeature* feature = jsAgentFeatures.find(key);
    if (feature == nullptr && key.startsWith("bootstrap")) {
        feature = jsAgentFeatures.find(util::String("bootstrap_Default Application"));
    }
    // Also reached by a "bootstrap" key whose shared default entry is absent, so such a key can
    // pass through three lookups. Without an application the search ends here with null.
    if (feature == nullptr && application != nullptr) feature = jsAgentFeatures.find(application->fallbackKey.get());
    return feature;
}

namespace {

// Common body of the three text getters; they differ only in the member function passed as text
// and in the operation name used in the warning. A miss gives an empty string, so callers need no
// null check.
util::String featureText(const KivoSensorConfig& config, util::Log* log, const util::String& key,
                         const ApplicationConfiguration* application, const char* operation,
                         util::String (agent::JsAgentFeature::*text)() const) {
    const agent::JsAgentFeature* feature = config.findJsAgent(key, application);
    if (feature == nullptr) {
        util::Log::logAt(log, util::Log::WARNING,
                         "KivoSensorConfig::%s: JS agent with key %s could not be found and fallback is not available.",
                         operation, key.c_str());
        return util::String();
    }
    return (feature->*text)();
}

}  // namespace

util::String KivoSensorConfig::getJSAgentMinified(util::Log* log, const util::String& key,
                                                  const ApplicationConfiguration* application) const {
    return featureText(*this, log, key, application, "getJSAgentMinified", &agent::JsAgentFeature::getMinified);
}

util::String KivoSensorConfig::getJSAgentDebug(util::Log* log, const util::String& key,
                                               const ApplicationConfiguration* application) const {
    return featureText(*this, log, key, application, "getJSAgentDebug", &agent::JsAgentFeature::getDebug);
}

util::String KivoSensorConfig::getJSAgentGzipped(util::Log* log, const util::String& key,
                                                 const ApplicationConfiguration* application) const {
    return featureText(*this, log, key, application, "getJSAgentGzipped", &agent::JsAgentFeature::getGzipped);
}

util::String KivoSensorConfig::getInitConfig(util::Log* log, const ApplicationConfiguration& application, bool debug) const {
    return application.getInitConfig(log, jsAgentFeatures, debug, defaultApplication_);
}

util::String KivoSensorConfig::getInitCode(util::Log* log, const ApplicationConfiguration& application, bool debug) const {
    return application.getInitCode(log, jsAgentFeatures, debug);
}

util::String KivoSensorConfig::getAgentName() const {
    // A local static is initialised once even when several request threads arrive together, so no
    // lock is needed.
    static const util::String fallback("qvagent");
    return jsAgentName.get().isEmpty() ? fallback : jsAgentName.get();
}

util::String KivoSensorConfig::getMonitorName() const {
    // Asked on every request: the default is made once and shared.
    static const util::String fallback("quorVanelMonitor");
    return monitorName.get().isEmpty() ? fallback : monitorName.get();
}

}  // namespace technology::ws::config
