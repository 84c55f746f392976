// The master agent over agent::Agent. Made by the master's service with its log, its agent
// configuration (owned from here) and, when there is one, the service itself and the published
// web-server configuration; then start, the service's run, stop, deletion. The web-server debug
// flags it follows are technology::ws::WebserverDebugFlags.
//
// Threads: registerSubAgent, processWebserverMetrics and recordSkippedEvents on the service's
// report thread; expireSubAgents on its run thread; start and stop on its service threads;
// requestRestart on the controller thread. The web-server configuration is changed only through
// MasterConfiguration (which takes the configuration host's mutex); the registry has its
// own lock; neither is held while the other is taken here.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "agent/communication/EventSender.h"

#include "util/LinePeriod.h"
#include "wsmaster/ReportBooks.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgent.h"
#include "wsmaster/WebserverAgentConfiguration.h"

namespace agent::wsmaster {

class MasterService;
class WebserverConfigurationEditor;

// The loss counts of sub-agent processes that this master took, until a ping that carries them
// is written; then, before the write, their acknowledgement goes into the segment, where the
// process reads it and no master takes them again. A master that dies before leaves them to the
// next one.
class LossAcknowledgements {
public:
    // Pending takes at most; past it the oldest goes unacknowledged (the process keeps it as its
    // own, and only a next master would take it again).
    static constexpr size_t MAX_PENDING = 8192;
    struct Take {
        int32_t slot;  // the process's books slot
        uint32_t pid;
        uint32_t token;
        uint64_t skippedPaths;  // the process's counts when they were taken
        uint64_t discarded;
        communication::EventSender::DropCounts mark;  // the sender's counted mark after the take
    };
    // configuration null: nothing is written.
    explicit LossAcknowledgements(MasterConfiguration* configuration) : configuration_(configuration) {}
    // A take whose counts a ping being written already carries is acknowledged at once.
    void add(const Take& take);
    // Writes the acknowledgement of every take whose mark the counts of a ping reached.
    void onDropCountsDelivered(uint64_t discarded, uint64_t skippedChainlet);
    size_t pending();

private:
    bool reached(const Take& take) const {
        return take.mark.skippedChainlet <= pinged_.skippedChainlet && take.mark.discarded <= pinged_.discarded;
    }
    void acknowledge(const Take& take);

    MasterConfiguration* configuration_;
    std::mutex mutex_;
    std::deque<Take> takes_;  // under mutex_, in the order taken (marks grow)
    communication::EventSender::DropCounts pinged_{0, 0};  // under mutex_: the latest ping's counts
};

class WebserverAgentImpl : public WebserverAgent {
public:
    // A new sub-agent id candidate; a candidate of -1 is drawn again.
    using IdSource = std::function<uint32_t(uint64_t slaveId)>;
    // Registered sub-agents at most; more are refused until some expire.
    static constexpr uint32_t MAX_SUB_AGENTS = 1024;

    // host and webserverConfiguration are not owned and may be null; configuration is owned (not
    // null). The agent takes the configuration's time provider when it has one. Throws as
    // agent::Agent.
    WebserverAgentImpl(MasterService* host, MasterConfiguration* webserverConfiguration,
                       WebserverAgentConfiguration* configuration, util::Log* log,
                       SubAgentRegistry::Clock registryClock = nullptr);
    ~WebserverAgentImpl() override;

    InstrumentorClient* getInstrumentorClient() override;
    InstrumentorClient* createInstrumentorClient() override;
    // A WebserverEventSender.
    communication::EventSender* createEventSender() override;
    // Timer flags of 0 become 63; the base agent's selection, then the clock mode published.
    bool calibrateTimeProvider(int32_t timerKind, int32_t value) override;
    // The configuration given at construction.
    Configuration* createConfiguration() override;
    // A WebserverController over the editor (null without configuration).
    agent::Controller* createController() override;

    MasterConfiguration* getWebserverConfiguration() override { return webserverConfiguration_; }
    util::String getConfigurationFilePath() override;
    SubAgentRegistry& getSubAgentRegistry() override { return registry_; }
    // -1 without any message to the collector for a sender whose segment name is not this
    // master's, and while MAX_SUB_AGENTS are registered; each refusal logs at most once a minute.
    int32_t registerSubAgent(uint64_t slaveId, const util::String& name, const util::Properties& properties) override;
    void takeSubAgentLosses(uint64_t slaveId, const util::Properties& properties) override;
    // The entries of the sub-agent processes; the service's listener feeds it.
    ReportBooks& getReportBooks() { return books_; }
    void processWebserverMetrics(const WebserverMetricsRecord& record) override;
    // Drops the agent's record of the sub-agent without telling the collector.
    void forgetSubAgent(int32_t subAgentId);
    void recordSkippedEvents(int64_t sharedCounterValue) override;
    int32_t expireSubAgents() override;
    // Once, when started: the channels shut down, then the configuration disabled.
    void stop() override;
    void requestRestart() override;
    bool isRestartRequested() override { return restartRequested_.load(); }
    // Started, and the host (when there is one) still running.
    virtual bool isRunning();

    // "agent.type" = "master", initialize, the clock mode published; never throws.
    void start(AbortFlag& abortFlag);
    bool isStarted() const { return started_.load(); }

    // Seam: the source of sub-agent id candidates (null: a generator seeded from the clock, the
    // slave id and the process id).
    void setIdSource(IdSource source) { idSource_ = std::move(source); }
    // What the controller changes in the web-server configuration; not owned. Before start.
    void setConfigurationEditor(WebserverConfigurationEditor* editor) { editor_ = editor; }

private:
    class RegistryCallback;
    // The loss acknowledgements and the entries counted at registrations follow the pings, the
    // entries handed over follow the channel's writes.
    class PingListener : public communication::DropCountsListener {
    public:
        explicit PingListener(WebserverAgentImpl& agent) : agent_(agent) {}
        void onPingsWriting(uint64_t discarded, uint64_t skippedChainlet) override {
            agent_.acknowledgements_.onDropCountsDelivered(discarded, skippedChainlet);
            agent_.books_.onPingsWriting(skippedChainlet);
        }
        void onLaneWriting(uint64_t lane, uint64_t records) override { agent_.books_.onLaneWriting(lane, records); }

    private:
        WebserverAgentImpl& agent_;
    };

    // The books and the acknowledgements follow the event sender's writes and pings from here on;
    // before a registration commits its records, so that their write is told too.
    void followWrites();
    // The entries that the process of properties sent and no master handled, counted as skipped
    // paths once; 0 for a registration without them.
    uint64_t bookSentEntries(const util::Properties& properties, uint32_t pid, uint32_t token, int32_t slot);

    // The new sub-agent id, never -1.
    int32_t drawSubAgentId(uint64_t slaveId);
    void publishClockMode();

    MasterService* host_;                              // not owned
    MasterConfiguration* webserverConfiguration_;      // not owned
    WebserverConfigurationEditor* editor_ = nullptr;   // not owned
    WebserverAgentConfiguration* agentConfiguration_;  // owned
    util::TimeProvider* ownTimeProvider_ = nullptr;    // the base's, while the shared one is used
    std::atomic<bool> started_{false};
    std::atomic<bool> restartRequested_{false};
    SubAgentRegistry registry_;
    IdSource idSource_;
    util::LinePeriod rejections_;
    util::LinePeriod overCapacity_;
    util::LinePeriod lossLines_;
    util::LinePeriod unbookedLines_;
    std::atomic<uint64_t> subAgentSkipped_{0};
    std::atomic<uint64_t> subAgentDiscarded_{0};
    LossAcknowledgements acknowledgements_;
    ReportBooks books_;
    PingListener pingListener_{*this};
};

}  // namespace agent::wsmaster
