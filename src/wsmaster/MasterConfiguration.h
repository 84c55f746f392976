// The web-server configuration as the master changes it: what the master agent changes itself
// (sub-agent ids, clock mode, the recovery revision, disabling) and the editor its controller
// programs against, over the configuration host that publishes it to the sub-agents.
//
// Threads: every operation takes the configuration host's mutex for its whole run (the
// registry's lock may be held by the caller: it comes first). The snapshot the host holds stays
// the master's own, so the pointers into it stay valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "wsmaster/WebserverConfigurationEditor.h"

namespace util {
class TimeProvider;
}

namespace agent::wsmaster {

class MasterConfiguration : public agent::wsmaster::WebserverConfigurationEditor {
public:
    // host is not owned and outlives this object; log may be null.
    MasterConfiguration(technology::ws::config::WebserverConfigurationHost& host, util::Log* log);

    // The master agent's changes: each publishes once.
    // Writes subAgentId into the entry of slaveId (adding one when there is none).
    void assignSubAgentId(uint64_t slaveId, int32_t subAgentId);
    // Removes the first entry holding subAgentId.
    void removeSubAgent(int32_t subAgentId);
    // The loss counts of a sub-agent process that a ping carries to the collector, for the
    // process to read in its slot of the segment (low 32 bits of each). Lock-free; any thread.
    void acknowledgeLosses(int32_t slot, uint32_t pid, uint32_t token, uint64_t skippedPaths, uint64_t discarded) {
        host_.writeLossAcknowledgement(slot, pid, token, static_cast<uint32_t>(skippedPaths),
                                       static_cast<uint32_t>(discarded));
    }
    // What a sub-agent process's entries are booked up to, in its slot (low 32 bits). Lock-free.
    void writeBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t booked) {
        host_.writeBooked(slot, pid, token, booked);
    }
    bool readBooked(int32_t slot, uint32_t pid, uint32_t token, uint32_t& booked) const {
        return host_.readBooked(slot, pid, token, booked);
    }
    // The process that holds a books slot now, and what its entries are booked up to. Lock-free.
    bool readBooksOwner(int32_t slot, uint32_t& pid, uint32_t& token, uint32_t& booked) const {
        return host_.readBooksOwner(slot, pid, token) && host_.readBooked(slot, pid, token, booked);
    }
    // Stores "Clock mode" and "Clock mode argument".
    void setClockMode(int64_t mode, int64_t argument);
    // Turns capturing off.
    void disable();
    // The clock that master and sub-agents share.
    util::TimeProvider* getTimeProvider();
    // The autosensor recovery revision of the PHP settings; always true.
    bool getAutosensorRecoveryRevision(int32_t* revision);
    void setAutosensorRecoveryRevision(int32_t revision);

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
    void markCollectorSettings() override;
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
