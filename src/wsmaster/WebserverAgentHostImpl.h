// The service object of the web-server master process: the launcher program, run as
// "qvwsagent", hands it start, run and stop through the AgentService record of
// getWebserverAgentService (qvwsagent.h). It owns what lives for one service run: the log, the
// configuration host with its shared segment, the UDP listener with its report queue, the crash
// handler and the master agent; run drives the receive loop on the launcher's thread, the
// report thread and the metrics thread.
//
// Threads: initialize, start and run on the launcher's thread; stop from any thread (the
// console or service control, the crash handler, the controller through the agent). The pending
// shared-counter map is the report thread's alone; the non-pending set has its own mutex.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "agent/Agent.h"
#include "agent/crashhandler/WindowsCrashHandler.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverAgentPaths.h"
#include "util/AprPool.h"
#include "util/String.h"
#include "wsmaster/LogCreator.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/MasterService.h"
#include "wsmaster/WebserverAgentListener.h"

namespace agent::config {
class ConfigFile;
}

namespace agent::wsmaster {
class WebserverAgentImpl;
class WebserverEventSenderRequestVisitorImpl;
}  // namespace agent::wsmaster

namespace agent::wsmaster {

class WebserverAgentHostImpl : public agent::wsmaster::MasterService,
                               public agent::crashhandler::CrashHandlerConfig {
public:
    // The run's exit code that asks the launcher to start the service again.
    static constexpr int32_t EXIT_RESTART = 23;
    static constexpr int32_t AGENT_TICK_SECONDS = 5;
    // A receive loop that did not come round for longer than this was stopped or starved: the
    // sub-agents' silence it could not hear does not expire them.
    static constexpr int32_t STALL_SECONDS = 3;
    static constexpr int64_t STATISTICS_INTERVAL_MICROS = 1000000;
    static constexpr int64_t PENDING_EXPIRY_MICROS = 6000000;
    // Most counter values one scan records; the rest are taken as skipped over.
    static constexpr int32_t MAX_SCAN = 100000;

    // How the start-up treats a busy port, and whether a crash handler is installed.
    struct StartupSettings {
        int32_t listenerAttempts = 30;
        int64_t listenerRetryMicros = 1000000;
        bool installCrashHandler = true;
    };
    // Process-wide, read by the next initialize; for tests.
    static void setStartupSettings(const StartupSettings& settings);

    // logCreator is owned.
    explicit WebserverAgentHostImpl(std::unique_ptr<agent::wsmaster::LogCreatorImpl> logCreator);
    ~WebserverAgentHostImpl() override;
    WebserverAgentHostImpl(const WebserverAgentHostImpl&) = delete;
    WebserverAgentHostImpl& operator=(const WebserverAgentHostImpl&) = delete;

    // The log, the ini file, the configuration host, the crash handler, the listener (the port
    // held), then the shared segment. False with the failure logged at severe.
    bool initialize(const technology::ws::WebserverAgentPaths& paths, int32_t argc, char** argv);
    // True when an agent was created and started.
    bool start();
    // Returns when stop was called; the agent is gone after it. 23 when the agent asked to be
    // restarted, else 0.
    int32_t run();

    // MasterService.
    util::String getSharedMemoryName() override { return sharedMemoryLocation_; }
    util::String getConfigurationFilePath() override { return iniPath_; }
    bool isRunning() override { return running_.load(); }
    void stop() override;
    uint32_t getQueueSize() override;
    void reportMetricsNow(int32_t subAgentId, const agent::wsmaster::WebserverMetricsRecord& record) override;
    bool removePendingValue(int64_t value) override;
    void addNonPendingValue(int64_t value) override;

    // CrashHandlerConfig: 4 for a non-zero argument, 5 for zero; a crash stops the service.
    int32_t isCrashHandlerEnabled(bool enabled) override { return enabled ? 4 : 5; }
    void onCrash(util::Log* log) override;

    util::Log* getLog() const { return log_.get(); }
    agent::wsmaster::WebserverAgentImpl* getAgent() const { return agent_.get(); }
    technology::ws::config::WebserverConfigurationHost* getConfigurationHost() const {
        return configurationHost_.get();
    }
    bool isRestartRequested() const { return restart_; }

    // One scan of the shared counter against the pending values; report thread (and tests).
    void logQueueStatistics(bool force);
    size_t getPendingCount() const { return pending_.size(); }

private:
    class AbortFlag : public agent::AbortFlag {
    public:
        bool isAborted() override { return aborted.load(); }
        std::atomic<bool> aborted{false};
    };
    class ReportThread;

    bool readConfiguration(const technology::ws::WebserverAgentPaths& paths, util::String& logDirectory);
    void openListener(const util::String& logDirectory);
    void installCrashHandler(const util::String& directory);
    agent::wsmaster::WebserverAgentImpl* createAgent();
    void stopAgent();
    void reportLoop();

    std::atomic<bool> running_{false};
    int64_t attachedServerPid_ = 0;
    int64_t pipe_ = -1;
    std::unique_ptr<agent::wsmaster::LogCreatorImpl> logCreator_;
    std::unique_ptr<util::Log> log_;
    std::unique_ptr<technology::ws::config::WebserverConfigurationHost> configurationHost_;
    std::unique_ptr<MasterConfiguration> masterConfiguration_;
    std::unique_ptr<agent::config::ConfigFile> ini_;
    std::unique_ptr<agent::crashhandler::WindowsCrashHandler> crashHandler_;
    std::unique_ptr<agent::wsmaster::WebserverAgentListener> listener_;
    std::unique_ptr<agent::wsmaster::WebserverAgentImpl> agent_;
    std::unique_ptr<agent::wsmaster::WebserverEventSenderRequestVisitorImpl> visitor_;
    agent::wsmaster::SkippedEventReporterImpl skippedEventReporter_;
    AbortFlag abortFlag_;
    int32_t lastAgentTick_ = 0;
    int32_t lastLoop_ = 0;  // the receive loop's last round, seconds
    struct Pending {
        int64_t firstSeenMicros;
    };
    std::unordered_map<int32_t, Pending> pending_;  // report thread only
    std::mutex nonPendingMutex_;
    std::unordered_set<int32_t> nonPending_;  // under nonPendingMutex_
    int32_t lastCounter_ = 0;
    bool scanning_ = false;  // the skipped-events flag was on at the last scan
    int64_t lastStatisticsMicros_ = 0;
    util::String sharedMemoryLocation_;
    util::String iniPath_;
    int32_t agentArgc_ = 0;
    char** agentArgv_ = nullptr;
    bool restart_ = false;
};

}  // namespace agent::wsmaster
