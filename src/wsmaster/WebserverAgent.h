// The web-server master agent: the agent::Agent of the master process (technology type 16,
// "Web server") that registers every web server, PHP engine or other server reporting to the
// master as one of its sub-agents at the collector, under a 32-bit id it draws, and keeps them in
// its SubAgentRegistry by their slave ids.
//
// What the rest of the master programs against; WebserverAgentImpl implements it.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/Agent.h"
#include "util/String.h"

namespace util {
class Properties;
}

namespace agent::wsmaster {

class MasterConfiguration;
class SubAgentRegistry;
struct WebserverMetricsRecord;

class WebserverAgent : public Agent {
public:
    static constexpr int32_t TECHNOLOGY_WEBSERVER = 16;

    // log is owned, as by agent::Agent.
    explicit WebserverAgent(util::Log* log) : Agent("Web server", TECHNOLOGY_WEBSERVER, nullptr, log) {}

    using Agent::registerSubAgent;

    // The published web-server configuration; null when the master has none.
    virtual MasterConfiguration* getWebserverConfiguration() = 0;
    // The host's path of "qvwsagent.ini"; empty without host.
    virtual util::String getConfigurationFilePath() = 0;
    virtual SubAgentRegistry& getSubAgentRegistry() = 0;
    // A sub-agent that reported its properties (name: the shared memory it attached to) for the
    // first time; its new sub-agent id, or -1.
    virtual int32_t registerSubAgent(uint64_t slaveId, const util::String& name,
                                     const util::Properties& properties) = 0;
    // A registered sub-agent's properties record again: the counts of records it could not send
    // that it carries are counted as skipped paths and discarded events.
    virtual void takeSubAgentLosses(uint64_t slaveId, const util::Properties& properties) = 0;
    virtual void processWebserverMetrics(const WebserverMetricsRecord& record) = 0;
    virtual void recordSkippedEvents(int64_t sharedCounterValue) = 0;
    // Sub-agents silent for too long are unregistered; the number dropped.
    virtual int32_t expireSubAgents() = 0;
    virtual void stop() = 0;
    virtual void requestRestart() = 0;
    virtual bool isRestartRequested() = 0;

    // Whether the launcher grants one more restart; set by the host before the agent starts,
    // read by the controller thread.
    bool isRestartAllowed() const { return restartAllowed_.load(); }
    void setRestartAllowed(bool allowed) { restartAllowed_.store(allowed); }
    // True for the first refused restart request only, so that the refusal is logged once.
    bool firstRestartRefusal() { return !restartRefusalLogged_.exchange(true); }

private:
    std::atomic<bool> restartAllowed_{true};
    std::atomic<bool> restartRefusalLogged_{false};
};

// The name of a technology code (bits 32 to 39 of a slave id) and its "agent.techtype" value.
const char* technologyName(int32_t code);
const char* technologyTypeCode(int32_t code);

}  // namespace agent::wsmaster
