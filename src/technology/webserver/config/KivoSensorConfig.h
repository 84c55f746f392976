// The end-user-monitoring part of the web-server configuration: the applications, the
// JavaScript-agent texts (the feature map), the debugging state and the names under which the
// agent file and the beacons are served.
//
// Threads: filled by the master or read from the segment by one thread, then published whole
// and read by request threads without locks.
#pragma once

#include <cstdint>

#include "agent/JsAgentFeature.h"
#include "agent/UrlPattern.h"
#include "technology/webserver/config/ApplicationConfiguration.h"
#include "technology/webserver/config/Attribute.h"
#include "technology/webserver/config/KivoDebuggingState.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class Log;
class Url;
}  // namespace util

namespace technology::ws::config {

// Owned applications, each written after its kind.
class ApplicationConfigurationListAttribute : public AttributeBase {
public:
    ApplicationConfigurationListAttribute() = default;
    ~ApplicationConfigurationListAttribute() override;
    ApplicationConfigurationListAttribute(const ApplicationConfigurationListAttribute&) = delete;
    ApplicationConfigurationListAttribute& operator=(const ApplicationConfigurationListAttribute&) = delete;

    void writeTo(AbstractByteBuffer& buffer) const override;
    // Deletes the owned applications, then reads count, kind and application each. A count
    // below 0 or beyond what the buffer can hold raises the buffer's corruption exception.
    void readFrom(AbstractByteBuffer& buffer) override;

    // Takes ownership.
    void add(ApplicationConfiguration* application) { applications_.add(application); }
    void clear();
    uint64_t size() const { return applications_.size(); }
    ApplicationConfiguration* get(uint64_t index) const { return applications_.get(index); }

private:
    util::ArrayList<ApplicationConfiguration*> applications_;
};

// Key text to JavaScript-agent feature. Reading keeps only features whose digest verifies.
class JsAgentFeatureMapAttribute : public AttributeBase {
public:
    JsAgentFeatureMapAttribute();

    void writeTo(AbstractByteBuffer& buffer) const override;
    void readFrom(AbstractByteBuffer& buffer) override;

    // Replaces an entry of the same key.
    void put(const agent::JsAgentFeature& feature) { map_.put(feature.getKey(), feature); }
    const agent::JsAgentFeature* find(const util::String& key) const;
    bool contains(const util::String& key) const { return map_.containsKey(key); }
    uint32_t size() const { return map_.size(); }
    void clear() { map_.clear(); }
    // Each feature's print, in map order.
    void print(util::Log* log) const;
    // The keys in map order.
    void getKeys(util::ArrayList<util::String>& keys) const;

private:
    util::HashMap<util::String, agent::JsAgentFeature> map_;
};

class KivoSensorConfig : public AttributeCollection {
public:
    static constexpr int32_t MEMBER_COUNT = 8;
    static constexpr const char* DEFAULT_APPLICATION_NAME = "Default inactive application";

    KivoSensorConfig();
    KivoSensorConfig(const KivoSensorConfig&) = delete;
    KivoSensorConfig& operator=(const KivoSensorConfig&) = delete;

    // The first application marked default becomes the default; without one "Default inactive
    // application" is appended.
    void ensureDefaultApplication();
    ApplicationConfiguration* getDefaultApplication() const { return defaultApplication_; }
    // Takes ownership; a default application becomes the default.
    void addApplication(ApplicationConfiguration* application);
    // By name and kind (kind 0 matches every kind); the default application otherwise.
    ApplicationConfiguration* findApplication(const util::String& name, int32_t kind) const;
    // The application whose patterns match text, explicit patterns of every application before
    // auto-detected ones; the default application (and the empty pattern) when none matches.
    ApplicationConfiguration* findApplicationSlot(const util::String& text, StringPatternEx& matched) const;
    ApplicationConfiguration* findApplicationByPattern(const util::String& text) const;
    ApplicationConfiguration* findApplicationByPattern(util::Url& url) const;
    ApplicationConfiguration* findApplicationByPattern(util::Url& url, StringPatternEx& matched) const;
    // text itself when it belongs to the default application, else the application's name.
    util::String resolveApplicationName(const util::String& text) const;

    bool containsJsAgent(const util::String& key) const { return jsAgentFeatures.contains(key); }
    bool isJsAgentMapEmpty() const { return jsAgentFeatures.size() == 0; }
    // The key's feature, else "bootstrap_Default Application" for a "bootstrap" key, else the
    // application's fallback key; null when none is there.
    const agent::JsAgentFeature* findJsAgent(const util::String& key, const ApplicationConfiguration* application) const;
    util::String getJSAgentMinified(util::Log* log, const util::String& key, const ApplicationConfiguration* application) const;
    util::String getJSAgentDebug(util::Log* log, const util::String& key, const ApplicationConfiguration* application) const;
    util::String getJSAgentGzipped(util::Log* log, const util::String& key, const ApplicationConfiguration* application) const;
    util::String getInitConfig(util::Log* log, const ApplicationConfiguration& application, bool debug) const;
    util::String getInitCode(util::Log* log, const ApplicationConfiguration& application, bool debug) const;
    // jsAgentName, or "qvagent" when empty; monitorName, or "quorVanelMonitor".
    util::String getAgentName() const;
    util::String getMonitorName() const;

    BoolAttribute kivoSensorActive;
    KivoDebuggingStateAttribute debuggingState;
    ApplicationConfigurationListAttribute applications;
    BoolAttribute sendAgentCompressed;
    JsAgentFeatureMapAttribute jsAgentFeatures;
    StringListAttribute injectionBlockingHeaders;
    StringAttribute monitorName;
    StringAttribute jsAgentName;

private:
    ApplicationConfiguration* defaultApplication_ = nullptr;
};

}  // namespace technology::ws::config
