// The master agent of the tests: a stand-in of its service, a real web-server configuration on a
// segment in the scratch directory, the master started against the collector stand-in, and
// helpers to read what the stand-in recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent/ClassicTestAgent.h"
#include "support/agent/TestChannels.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "technology/webserver/config/WebserverConfigurationHost.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "wsmaster/MasterConfiguration.h"
#include "wsmaster/MasterService.h"
#include "wsmaster/SubAgentRegistry.h"
#include "wsmaster/WebserverAgentImpl.h"
#include "wsmaster/WebserverAgentListener.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"

namespace masterscene {

using agent::wsmaster::SubAgentRegistry;
using agent::wsmaster::WebserverAgentConfiguration;
using agent::wsmaster::WebserverAgentImpl;
using technology::ws::WebserverDebugFlags;
using testsupport::CollectorStandIn;

// The web-server debug-flag word holds exactly the bits of word (the process starts with
// deregistration and the crash-dump switch on; the master's tests start from none).
inline void setWebserverFlags(uint64_t word) {
    WebserverDebugFlags::set(~uint64_t{0}, false);
    WebserverDebugFlags::set(word, true);
}

// The service the master runs in: the real one makes and starts an agent of its own.
class FakeHost : public agent::wsmaster::MasterService {
public:
    util::String getSharedMemoryName() override { return sharedMemoryName.c_str(); }
    util::String getConfigurationFilePath() override { return "/srv/qv/conf/qvwsagent.ini"; }
    bool isRunning() override { return running.load(); }
    void stop() override { running.store(false); }
    uint32_t getQueueSize() override { return 3; }
    void reportMetricsNow(int32_t subAgentId, const agent::wsmaster::WebserverMetricsRecord& record) override {
        reported.emplace_back(subAgentId, record.slaveId);
    }
    bool removePendingValue(int64_t value) override {
        const bool pending = value == 41;
        if (pending) removed.push_back(value);
        return pending;
    }
    void addNonPendingValue(int64_t value) override { nonPending.push_back(value); }
    std::string sharedMemoryName = "/srv/qv/conf/quorVanelWebServerSharedMemory";  // set before the master starts
    std::atomic<bool> running{true};
    std::vector<std::pair<int32_t, uint64_t>> reported;
    std::vector<int64_t> removed;
    std::vector<int64_t> nonPending;
};

// The published web-server configuration: a configuration host of the master role on a segment in
// a scratch directory, and the master's view of it.
class PublishedConfiguration {
public:
    explicit PublishedConfiguration(const testsupport::ScratchDirectory& scratch)
        : host(nullptr, technology::ws::config::WebserverConfigurationHost::Role::MASTER), master(host, nullptr) {
        host.attach(util::String(scratch.file("segment").c_str()));
        host.onMasterAttached();
        master.setRecoveryRevision(-1);
    }
    // The sub-agent id of slaveId's entry; -1 without an entry.
    int32_t assigned(uint64_t slaveId) {
        util::AutoLock<util::Mutex> guard(&host.getMutex());
        const auto& records = host.getConfiguration()->subAgentConfigurations.get();
        for (uint64_t i = 0; i < records.size(); ++i) {
            if (records.get(i).slaveId == static_cast<int64_t>(slaveId)) return records.get(i).subAgentId;
        }
        return -1;
    }
    bool holdsSubAgentId(int32_t subAgentId) {
        util::AutoLock<util::Mutex> guard(&host.getMutex());
        const auto& records = host.getConfiguration()->subAgentConfigurations.get();
        for (uint64_t i = 0; i < records.size(); ++i) {
            if (records.get(i).subAgentId == subAgentId) return true;
        }
        return false;
    }
    int64_t clockMode() {
        util::AutoLock<util::Mutex> guard(&host.getMutex());
        return host.getConfiguration()->clockMode.get();
    }
    int64_t clockArgument() {
        util::AutoLock<util::Mutex> guard(&host.getMutex());
        return host.getConfiguration()->clockModeArgument.get();
    }
    bool disabled() {
        util::AutoLock<util::Mutex> guard(&host.getMutex());
        return host.getConfiguration()->isDisabled();
    }
    // The PHP settings' recovery revision, set without publishing.
    void setAutosensorRevision(int32_t revision) { master.setRecoveryRevision(revision); }
    int32_t autosensorRevision() {
        int32_t revision = -1;
        master.getAutosensorRecoveryRevision(&revision);
        return revision;
    }

    technology::ws::config::WebserverConfigurationHost host;
    agent::wsmaster::MasterConfiguration master;
};

inline WebserverAgentConfiguration* masterConfiguration(const testsupport::ScratchDirectory& scratch,
                                                 util::EnvironmentVariables& environment,
                                                 const testsupport::OptionList& options) {
    setWebserverFlags(0);
    std::unique_ptr<WebserverAgentConfiguration> configuration(new WebserverAgentConfiguration(nullptr));
    configuration->setEnvironment(&environment);
    util::Properties properties(nullptr, true);
    properties.put("storage", scratch.path().c_str());
    properties.put("agentname", "wsmaster");
    // Info only: the master takes its log's thresholds instead.
    properties.put("loglevelfile", "info");
    properties.put("ctimeout", "1");
    properties.put("wait", "10");
    for (const auto& option : options) properties.put(option.first.c_str(), option.second.c_str());
    configuration->applyOptions(properties, false);
    return configuration.release();
}

// The service's log: every level to the file, nothing on the console.
inline util::Log* finestLog() {
    auto* log = new util::Log(nullptr);
    log->setFileLevel(util::Log::FINEST);
    log->setConsoleLevel(util::Log::NONE);
    return log;
}

// The master without a service, its collector the test's, on the registry clock given.
class Master : public WebserverAgentImpl {
public:
    Master(const testsupport::ScratchDirectory& scratch, util::EnvironmentVariables& environment,
           const testsupport::OptionList& options, agent::wsmaster::MasterService* host = nullptr,
           agent::wsmaster::MasterConfiguration* configuration = nullptr,
           SubAgentRegistry::Clock clock = nullptr)
        : WebserverAgentImpl(host, configuration, masterConfiguration(scratch, environment, options), finestLog(),
                             std::move(clock)) {}
    ~Master() override {
        const bool wasStarted = isStarted();
        stop();
        if (ran_ && !wasStarted) shutdownChannels();
    }
    // A test's own event sender; null: the master's.
    std::function<agent::communication::EventSender*(Master&)> senderFactory;
    agent::communication::EventSender* createEventSender() override {
        return senderFactory ? senderFactory(*this) : WebserverAgentImpl::createEventSender();
    }
    agent::InstrumentorClient* createInstrumentorClient() override {
        agent::InstrumentorClient* client = WebserverAgentImpl::createInstrumentorClient();
        // The stand-in's peer list (none) would replace the collector the test gives.
        if (client != nullptr) client->setPeerListQuery([] {});
        return client;
    }
    void run() {
        ran_ = true;
        NullAbortFlag never;
        start(never);
    }
    std::string logText() {
        log_->flush();
        return log_->hasFileName() ? testsupport::readWholeFile(log_->getFileName().c_str()) : std::string();
    }

private:
    bool ran_ = false;
};

struct Scene {
    explicit Scene(const std::string& script = "", const testsupport::OptionList& extra = {},
                   SubAgentRegistry::Clock clock = nullptr)
        : standIn(new CollectorStandIn(script)) {
        start(extra, std::move(clock));
    }
    // A stand-in of these options (a benchmark's counts only the events it receives).
    explicit Scene(const CollectorStandIn::Options& standInOptions, const testsupport::OptionList& extra = {})
        : standIn(new CollectorStandIn(standInOptions)) {
        start(extra, nullptr);
    }
    ~Scene() {
        agent.reset();
        WebserverDebugFlags::reset();
    }

    testsupport::ScratchDirectory scratch{"qvwsmaster"};
    testsupport::EmptyEnvironment environment;
    FakeHost host;
    PublishedConfiguration configuration{scratch};
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<Master> agent;

private:
    void start(const testsupport::OptionList& extra, SubAgentRegistry::Clock clock) {
        testsupport::OptionList options{{"collector", "127.0.0.1:" + std::to_string(standIn->port())}};
        options.insert(options.end(), extra.begin(), extra.end());
        agent.reset(new Master(scratch, environment, options, &host, &configuration.master, std::move(clock)));
    }
};

// The master's listener, pumped into its request visitor on a thread of its own, as the
// service's report thread does: sub-agents send their datagrams to port().
class MasterPump {
public:
    explicit MasterPump(Master& master)
        : listener_(2000, 50000, master.getLog(), 0, nullptr, ""),
          visitor_(&master),
          thread_([this] {
              while (!stop_.load()) {
                  listener_.receive();
                  while (listener_.getQueueSize() > 0) {
                      if (listener_.processNextReport(visitor_) > 0) parsed_.fetch_add(1);
                  }
              }
          }) {}
    ~MasterPump() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() { return listener_.getPort(); }
    // Records parsed so far.
    int64_t parsed() const { return parsed_.load(); }
    // Datagrams the socket dropped or that were malformed.
    uint64_t lost() const { return listener_.getSocketDropCount() + listener_.getMalformedCount(); }

private:
    agent::wsmaster::WebserverAgentListener listener_;
    agent::wsmaster::WebserverEventSenderRequestVisitorImpl visitor_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> parsed_{0};
    std::thread thread_;
};

inline std::vector<std::string> requests(const CollectorStandIn& standIn, const std::string& code) {
    std::vector<std::string> found;
    for (const std::string& line : standIn.frames("request")) {
        if (CollectorStandIn::field(line, "request") == code) found.push_back(line);
    }
    return found;
}

inline std::string field(const std::string& line, const char* key) { return CollectorStandIn::field(line, key); }
inline std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

inline uint64_t slave(int32_t technology, uint32_t low) { return static_cast<uint64_t>(technology) << 32 | low; }

}  // namespace masterscene
