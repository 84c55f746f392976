// The master agent of the tests: a fake host and web-server configuration, the master started
// against the collector stand-in, and helpers to read what the stand-in recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/wsmaster/SubAgentRegistry.h"
#include "agent/wsmaster/WebserverAgentListener.h"
#include "agent/wsmaster/WebserverEventSenderRequestVisitor.h"
#include "agent/wsmaster/WebserverAgentHost.h"
#include "agent/wsmaster/WebserverAgentImpl.h"
#include "support/agent/ClassicTestAgent.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestChannels.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace masterscene {

using agent::wsmaster::SubAgentRegistry;
using agent::wsmaster::WebserverAgentConfiguration;
using agent::wsmaster::WebserverAgentImpl;
using agent::wsmaster::WebserverDebugFlagAccess;
using testsupport::CollectorStandIn;

// These flags are shared by the whole process, and each Master built here reads them through
// webserverFlagSet, so a value set by one test stays for the next until it is put back.
inline std::atomic<bool> deregistrationFlag{false};
inline std::atomic<bool> skippedEventsFlag{false};
// Any further web-server flags a test turns on.
inline std::atomic<uint64_t> otherFlags{0};
// otherFlags matches when any bit of the mask is set in it, while the two named flags need a mask
// equal to their constant. With only deregistrationFlag on, that constant alone gives true, but
// the constant combined with another bit gives false.
inline bool webserverFlagSet(uint64_t mask) {
    return (otherFlags.load() & mask) != 0 ||
           (mask == WebserverDebugFlagAccess::DEBUG_ENABLE_SUBAGENT_DEREGISTRATION && deregistrationFlag.load()) ||
           (mask == WebserverDebugFlagAccess::DEBUG_SKIPPED_EVENTS && skippedEventsFlag.load());
}

class FakeHost : public agent::wsmaster::WebserverAgentHost {
public:
    util::String getSharedMemoryName() override { return sharedMemoryName.c_str(); }
    util::String getConfigurationFilePath() override { return "/srv/qv/conf/qvwsagent.ini"; }
    bool isRunning() override { return running.load(); }
    void stop() override { running.store(false); }
    uint32_t getQueueSize() override { return 3; }
    // Keeps the sub-agent id and the record's slave id; the metrics themselves are dropped.
    void reportMetricsNow(int32_t subAgentId, const agent::wsmaster::WebserverMetricsRecord& record) override {
        reported.emplace_back(subAgentId, record.slaveId);
    }
    // Only 41 counts as pending and is noted in removed. For 40 the answer is false and the list
    // stays as it was.
    bool removePendingValue(int64_t value) override {
        const bool pending = value == 41;
        if (pending) removed.push_back(value);
        return pending;
    }
    void addNonPendingValue(int64_t value) override { nonPending.push_back(value); }
    std::string sharedMemoryName = "/srv/qv/conf/quorVanelWebServerSharedMemory";  // set before the master starts
    std::atomic<bool> running{true};
    // These three lists have no lock, so read them when the master is not calling the host.
    std::vector<std::pair<int32_t, uint64_t>> reported;
    std::vector<int64_t> removed;
    std::vector<int64_t> nonPending;
};

// Notes what the master tells the configuration. The map, the list and the clock values are
// written under the mutex, so a test should hold it to read them while the master runs.
class FakeConfiguration : public agent::wsmaster::WebserverConfigurationAccess {
public:
    void assignSubAgentId(uint64_t slaveId, int32_t subAgentId) override {
        std::lock_guard<std::mutex> guard(mutex);
        assigned[slaveId] = subAgentId;
    }
    void removeSubAgent(int32_t subAgentId) override {
        std::lock_guard<std::mutex> guard(mutex);
        removed.push_back(subAgentId);
    }
    void setClockMode(int64_t mode, int64_t argument) override {
        std::lock_guard<std::mutex> guard(mutex);
        clockMode = mode;
        clockArgument = argument;
    }
    void disable() override { disabled = true; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }
    // PHP settings exist once a test gives a revision (>= 0).
    bool getAutosensorRecoveryRevision(int32_t* revision) override {
        // Loaded once, so the value tested is the value returned. While it is negative the
        // caller's variable stays untouched and the setter below is ignored; after a test stores
        // 3, the getter gives 3 and the setter can replace it.
        const int32_t current = autosensorRevision.load();
        if (current < 0) return false;
        *revision = current;
        return true;
    }
    void setAutosensorRecoveryRevision(int32_t revision) override {
        if (autosensorRevision.load() >= 0) autosensorRevision.store(revision);
    }

    std::atomic<int32_t> autosensorRevision{-1};
    std::mutex mutex;
    std::map<uint64_t, int32_t> assigned;
    std::vector<int32_t> removed;
    // Both clock values stay at -99 until setClockMode is called.
    int64_t clockMode = -99;
    int64_t clockArgument = -99;
    std::atomic<bool> disabled{false};
};

// The caller owns the result; until the end a unique_ptr holds it, so an exception from
// applyOptions would not leak it. The environment is passed by address and set before the options
// are applied, and the test's own options are put in last.
inline WebserverAgentConfiguration* masterConfiguration(const testsupport::ScratchDirectory& scratch,
                                                 util::EnvironmentVariables& environment,
                                                 const testsupport::OptionList& options) {
    WebserverDebugFlagAccess flags;
    flags.isSet = &webserverFlagSet;
    std::unique_ptr<WebserverAgentConfiguration> configuration(new WebserverAgentConfiguration(nullptr, flags));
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
           const testsupport::OptionList& options, agent::wsmaster::WebserverAgentHost* host = nullptr,
           agent::wsmaster::WebserverConfigurationAccess* configuration = nullptr,
           SubAgentRegistry::Clock clock = nullptr)
        : WebserverAgentImpl(host, configuration, masterConfiguration(scratch, environment, options), finestLog(),
                             std::move(clock)) {}
    // Whether the master was started is read before stop(), which may change the answer. If run()
    // was called but the start did not complete, the channels are shut down here. Doing this in
    // the derived destructor means senderFactory and the overrides still exist while the master
    // stops.
    ~Master() override {
        const bool wasStarted = isStarted();
        stop();
        if (ran_ && !wasStarted) shutdownChannels();
    }
    // A test's own event sender; null: the master's.
    std::function<agent::communication::EventSender*(Master&)> senderFactory;
    // Reached when the master starts, so a test can build the master, set senderFactory and then
    // call run().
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
        // Set before start(), so that the destructor also cleans up after a start that fails or
        // throws.
        ran_ = true;
        NullAbortFlag never;
        start(never);
    }
    // Flushes first, so that lines still buffered are in the file when it is read. Without a log
    // file the text is empty.
    std::string logText() {
        log_->flush();
        return log_->hasFileName() ? testsupport::readWholeFile(log_->getFileName().c_str()) : std::string();
    }

private:
    bool ran_ = false;
};

// Holds everything one master needs. Construction only builds the master; the test calls
// agent->run() when its own preparations are done.
struct Scene {
    explicit Scene(const std::string& script = "", const testsupport::OptionList& extra = {},
                   SubAgentRegistry::Clock clock = nullptr)
        : standIn(new CollectorStandIn(script)) {
        start(extra, std::move(clock));
    }
    // A stand-in of these options (a benchmark's counts only the events it receives).
    explicit Scene(const CollectorStandIn::Options& standInOptions) : standIn(new CollectorStandIn(standInOptions)) {
        start({}, nullptr);
    }
    ~Scene() { agent.reset(); }

    testsupport::ScratchDirectory scratch{"qvwsmaster"};
    testsupport::EmptyEnvironment environment;
    FakeHost host;
    FakeConfiguration configuration;
    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<Master> agent;

private:
    void start(const testsupport::OptionList& extra, SubAgentRegistry::Clock clock) {
        testsupport::OptionList options{{"collector", "127.0.0.1:" + std::to_string(standIn->port())}};
        options.insert(options.end(), extra.begin(), extra.end());
        agent.reset(new Master(scratch, environment, options, &host, &configuration, std::move(clock)));
    }
};

// The master's listener, pumped into its request visitor on a thread of its own, as the
// service's report thread does: sub-agents send their datagrams to port().
class MasterPump {
public:
    explicit MasterPump(Master& master)
        : listener_(2000, 50000, master.getLog(), 0, nullptr, "", master.getWebserverDebugFlags()),
          visitor_(&master),
          thread_([this] {
              while (!stop_.load()) {
                  // The stop flag is looked at only between rounds, so a stop takes effect once
                  // the current receive() has returned and the queue is empty.
                  listener_.receive();
                  while (listener_.getQueueSize() > 0) listener_.processNextReport(visitor_);
              }
          }) {}
    // The join must come before the listener and visitor are destroyed, since the thread uses
    // both; destroying a std::thread that is still joinable would end the program.
    ~MasterPump() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() { return listener_.getPort(); }

private:
    agent::wsmaster::WebserverAgentListener listener_;
    agent::wsmaster::WebserverEventSenderRequestVisitorImpl visitor_;
    std::atomic<bool> stop_{false};
    // Must stay the last member: the thread starts while the object is being constructed and at
    // once reads the listener, the visitor and the stop flag.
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

// Technology in the upper 32 bits, low in the lower: slave(2, 5) is 8589934597. The cast has to
// come before the shift, as shifting a 32-bit value by 32 is undefined.
inline uint64_t slave(int32_t technology, uint32_t low) { return static_cast<uint64_t>(technology) << 32 | low; }

}  // namespace masterscene
