// The web-server configuration as the master changes it: the views the master agent and its
// controller program against, over the configuration host that publishes it to the sub-agents.
//
// Threads: every operation takes the configuration host's mutex for its whole run (the
// registry's lock may be held by the caller: it comes first). The snapshot the host holds stays
// the master's own, so the pointers into it stay valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "wsmaster/WebserverAgentHost.h"
#include "wsmaster/WebserverConfigurationEditor.h"

namespace agent::wsmaster {

class MasterConfiguration : public agent::wsmaster::WebserverConfigurationAccess,
                            public agent::wsmaster::WebserverConfigurationEditor {
public:
    // host is not owned and outlives this object; log may be null.
    MasterConfiguration(technology::ws::config::WebserverConfigurationHost& host, util::Log* log);

    // WebserverConfigurationAccess: each change publishes once.
    void assignSubAgentId(uint64_t slaveId, int32_t subAgentId) override;
    void removeSubAgent(int32_t subAgentId) override;
    void setClockMode(int64_t mode, int64_t argument) override;
    void disable() override;
    util::TimeProvider* getTimeProvider() override;
    bool getAutosensorRecoveryRevision(int32_t* revision) override;
    void setAutosensorRecoveryRevision(int32_t revision) override;

    // WebserverConfigurationEditor: no change publishes.
    bool updateCaptureSettings(const agent::wsmaster::CaptureInputs& inputs) override;
    bool setSubAgentBlacklisted(int32_t subAgentId, bool webserverSensor, bool endUserSensor) override;
    void setWebRequestProperties(const std::vector<agent::UrlPattern::Rule>& patterns,
                                 const std::vector<agent::SensorAttribute>& attributes, bool excludeAllButInclude,
                                 bool captureBytes) override;
    void setInjectionSettings(const util::String& mode, bool sendCompressed,
                              const agent::SpecificInjectionSettings& settings) override;
    void setDebuggingState(const util::String& state) override;
    void setApplications(const std::vector<agent::JsAgentFeature>& features, const util::String& agentName,
                         const util::String& monitorName, const std::vector<agent::KivoProperty>& entries) override;
    void setServerId(int32_t serverId) override;
    bool setPhpConfiguration(agent::communication::ByteBuffer& payload) override;
    void setRecoveryRevision(int32_t revision) override;
    void setLogLevels(int32_t consoleLevel, int32_t fileLevel) override;
    void setChainletPercentage(int32_t percentage) override;
    void setCaptureCpuTimes(bool capture) override;
    void setHeaderLists(const std::vector<util::String>& first, const std::vector<util::String>& second) override;
    void setSessionRecordingStart(const util::String& start) override;
    void setSessionRecording(const util::String& state, const util::String& start, bool flag) override;
    bool isDebugFlagName(const util::String& key) override;
    void setDebugOptions(const std::vector<util::String>& options) override;
    int32_t synchronize() override;
    void dump() override;
    util::String describeSubAgents() override;
    bool hasSubAgentRecords() override;

    // The two capture values that travel in no member; any thread.
    bool isCapturing() const { return capturing_.load(); }
    bool isEntryPoint() const { return entryPoint_.load(); }

private:
    technology::ws::config::WebserverConfiguration& current();
    // Under the host mutex.
    void applyAgentUris();

    technology::ws::config::WebserverConfigurationHost& host_;
    util::Log* log_;
    std::atomic<bool> capturing_{false};               // written under the host mutex
    std::atomic<bool> entryPoint_{false};              // written under the host mutex
    util::String injectionMode_{"auto"};               // under the host mutex
    agent::SpecificInjectionSettings injectionRules_;  // under the host mutex
};

}  // namespace agent::wsmaster
