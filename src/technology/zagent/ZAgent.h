// The remote agent: the process-side agent the mainframe agents connect to. Towards the
// collector it is an agent::Agent (technology "z/OS", type 4, sub-technology "z"): registration,
// controller, event sender, one sub-agent per mainframe address space. Towards the mainframe side
// it is an AbstractZosAgent: listeners, client manager, outbound channel. It turns the collector's
// notifications (capture switch, server id, disconnection, restart, chainlet percentage, log-file
// requests, sensor states) into outbound events, measures the round trip to the mainframe side
// for the collector's time stamps (getTimestamp), reports its own metrics every 30 s from its
// MetricThread and keeps its bookkeeping in order with the housekeeping tasks that the server
// socket listener runs (runTasks) whenever its accept wait times out.
//
// Threads: start and run on the service thread, terminate on the control thread; the collector
// callbacks and getTimestamp on the controller thread; provideMetrics on the "Metric Thread";
// setPellinTickCount, scheduleRemotePing and queueLogCommand on client and worker threads; the
// tasks on the server socket listener's thread. The pending tick count is handed over under
// "tickMutex"; the flags are atomic; the client bookkeeping is locked by the client manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/Agent.h"
#include "agent/CustomSensorProperty.h"
#include "agent/crashhandler/WindowsCrashHandler.h"
#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/RemotePingEventProvider.h"
#include "technology/zagent/zos/SubAgentIdManager.h"
#include "technology/zagent/zos/TaskManager.h"
#include "technology/zagent/handler/HandlerAgent.h"
#include "technology/zagent/handler/threading/HandlerWorkerThreadManager.h"
#include "technology/zagent/listener/ListenerHost.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/model/ChannelStatistics.h"
#include "util/Statistic.h"
#include "util/Runnable.h"

namespace zagent::base {
class ZConfiguration;
}
namespace zagent::protocol::osr::communication {
class InitMessage;
}
namespace zagent::context {
class CicsContext;
}
namespace zagent::handler {
class ChainletFilterHandler;
class HandlerAgent;
class MessageFactoryList;
}  // namespace zagent::handler

namespace zagent {

class ZAgent;
class ReaderFactoryRegistry;
class ZAgentPorts;
class ZHandlerAgent;

// The agent's metric thread: provideMetrics every period (30 s).
class MetricThread : public base::AbstractThread {
public:
    static constexpr int64_t PERIOD = 30000000;

    MetricThread(ZAgent& agent, int64_t period = PERIOD);
    ~MetricThread() override;

    void runOnce() override;
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return period_; }
    util::String getName() const override { return "Metric Thread"; }

private:
    ZAgent& agent_;
    int64_t period_;
};

// The agent's own figures of one metric interval, as provideMetrics sends them.
struct ZAgentMetrics {
    uint64_t dataRate = 0;  // kilobytes per second
    uint64_t cpuPercent = 0;
    uint64_t memoryMiB = 0;
    uint64_t subAgents = 0;
    uint64_t startedPaths = 0;
    uint64_t enters = 0;
    uint64_t messages = 0;
    uint64_t sqlAttachments = 0;
    uint64_t dliAttachments = 0;
};

class ZAgent : public agent::Agent,
               public zos::AbstractZosAgent,
               public agent::crashhandler::CrashHandlerConfig,
               public model::AddressSpaceHost,
               public listener::ListenerHost {
public:
    // The metric keys of the agent's own metric map (group 7, sub-agent -1).
    enum MetricKey : uint32_t {
        METRIC_DATA_RATE = 5,
        METRIC_CPU_PERCENT = 6,
        METRIC_MEMORY = 7,
        METRIC_SUBAGENTS = 61,
        METRIC_STARTED_PATHS = 62,
        METRIC_ENTERS = 63,
        METRIC_MESSAGES = 64,
        METRIC_SQL_ATTACHMENTS = 65,
        METRIC_DLI_ATTACHMENTS = 66,
    };
    static constexpr uint8_t METRIC_GROUP = 7;
    static constexpr int64_t LATENCY_WARNING_MICROS = 3000000;
    static constexpr uint16_t ASCII_CCSID = 367;
    static constexpr int64_t RESTART_PAUSE_MICROS = 5000000;
    // How long a stop lets a registration whose handshake is under way finish, polled.
    static constexpr int64_t REGISTRATION_GRACE_MICROS = 2000000;
    static constexpr int64_t REGISTRATION_POLL_MICROS = 10000;
    static constexpr int32_t COMMAND_INSTRUMENTATION_DISABLED = 82;
    static constexpr int32_t COMMAND_FAILOVER = 116;

    using MetricMap = model::MetricMap;

    // What the agent makes through others' rooms, and its clocks, replaceable by tests. A seam
    // left empty does its default: no listener, no outbound processor, the runtime's clock, a
    // real pause.
    struct Seams {
        // Adds the listeners of the configuration to the agent; false when they cannot be made.
        // Empty: the listeners the configuration asks for (listener::createListeners).
        std::function<bool(ZAgent&)> createListeners;
        // The outbound processor for the socket mode flag (null: none). Empty: in socket mode
        // the events go straight to the client threads through the client manager.
        std::function<zos::OutboundChannel*(ZAgent&, bool socketMode)> createOutboundProcessor;
        // Microseconds since 1970.
        std::function<int64_t()> clock;
        std::function<void(int64_t micros)> pause;
        int64_t metricPeriod = MetricThread::PERIOD;
        // Whether start brings the collector channels up (agent::Agent::initialize).
        bool initializeChannels = true;
    };

    // The process-wide seams of the agents made by the service entry (null: the defaults).
    static void setDefaultSeams(const Seams* seams);

    // service may be null (no restart); configuration and log are not owned and outlive the
    // agent.
    ZAgent(QvzAgent* service, base::ZConfiguration* configuration, util::Log* log);
    ZAgent(QvzAgent* service, base::ZConfiguration* configuration, util::Log* log, Seams seams);
    ~ZAgent() override;

    // agent::Agent.
    bool includeLogFile(const apr_finfo_t& fileInfo) override;
    // The mainframe side's tick count; 0 when no request can be sent, -1 when none came back
    // within plnlatencytimeout (then every client is disconnected). In playback mode the time.
    int64_t getTimestamp() override;
    int32_t registerSubAgent(int32_t subAgentId, const util::Properties* properties, uint16_t charset) {
        return agent::Agent::registerSubAgent(subAgentId, properties, charset);
    }
    // An id unregistered here is not unregistered again by the sub-agent id manager; one that
    // failed is left to its stale pass.
    bool unregisterSubAgent(int32_t subAgentId) override {
        if (!agent::Agent::unregisterSubAgent(subAgentId)) {
            subAgentIds_.markDue(subAgentId);
            return false;
        }
        subAgentIds_.forget(subAgentId);
        return true;
    }

    // AbstractZosAgent.
    FILE* writeInitMessage(FILE* file, zos::DumpedAddressSpace* space) override;
    bool start() override;
    void terminate() override;
    bool forwardsLogFileRequests() const override { return true; }
    bool run() override;
    bool isServerConnected() const override { return collectorConnected_.load(); }
    void logClients() override { getClientManager().logClients(); }
    util::Log* getLog() const override { return zlog_; }
    util::TimeProvider* getTimeProvider() override { return agent::Agent::getTimeProvider(); }
    base::ZConfiguration* getConfiguration() const override { return zconfiguration_; }
    agent::Configuration* getConfiguration() override;
    void publishConnectEvent(void* listener) override;
    bool removeClient(zos::ManagedClient* client) override;
    // The agent's own, also kept for a stop from another thread (endCollectorWait).
    agent::InstrumentorClient* createInstrumentorClient() override;
    // A mainframe message for the collector dropped while none is connected: one dropped event
    // at the event sender (a path start as a skipped path), so a ping or the shut-down warning
    // carries it; without an event sender counted here and logged at the end.
    void countUnsentMessage(int32_t messageType);
    void runTasks() override { tasks_.runAll(); }

    // CrashHandlerConfig: 4 for true, 5 for false; a crash terminates the agent.
    int32_t isCrashHandlerEnabled(bool enabled) override { return enabled ? 4 : 5; }
    void onCrash(util::Log* log) override;

    // The collector's notifications (registered at start; callable directly).
    void onCapture(bool capture);
    void onServerId();
    void onDisconnect(int32_t commandCode);
    void onRestart();
    void onChainletPercentage(int32_t thousandths);
    void onListLogFiles();
    void onSendLogFile(const char* name);
    void onSensorStatus(int32_t sensorType, int32_t state);
    // One of the four sensor-property sets ("CICS_SENSOR_PROPERTIES", "IMS_SENSOR_PROPERTIES",
    // "IMS_CONNECT_SENSOR_PROPERTIES", "IMS_CONTROL_SENSOR_PROPERTIES"): each property converted
    // to EBCDIC as one event of a list for every client; the DB2 and DL/I roll-up switches applied
    // to the sub-agents the set's integer lists name. Other names are ignored.
    void onSensorProperties(const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* properties);

    // The address space an init message registers: for a data collector the one a client of its
    // host and ASID already has (the connection the init came through then holds it too), else
    // a new one (a stale CICS or IMS Connect registration replaced, a region at an ASID its
    // data collector knows replacing the one it knows, a second IMS region refused, a region
    // without its data collector refused); null when refused.
    model::AddressSpace* createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                   const std::string& hostName);
    // The serial number of the node a method entry starts in context: the started path's next
    // one; at depth 0 a path is made for the capture record's key and space and started as a
    // root path. -1 for a negative method id, while not capturing, or when no path can be had.
    int32_t getSerialNumber(context::CicsContext* context, int32_t methodId, const uint8_t* key,
                            model::AddressSpace* space);
    // A mainframe tick count (at frequency per second) moved to now: tickCount plus the agent's
    // ticks since referenceTickCount (the agent's tick count when the mainframe reported it),
    // converted to the mainframe's frequency. A frequency of the agent's that is not known
    // answers tickCount.
    int64_t origTickCount(int64_t tickCount, int64_t referenceTickCount, int64_t frequency);
    // The mainframe side's answer to a tick-count request; kept only while none is pending.
    void setPellinTickCount(int64_t tickCount);
    // Parks a ping with the mainframe tick count time for subAgentId at the event sender.
    void scheduleRemotePing(int64_t time, uint32_t subAgentId) override;
    // The log line written on the general worker thread.
    void queueLogCommand(const std::string& text, int32_t level);

    // One metric interval: the data collectors' statistics, the agent-wide channel statistics and
    // the process figures, sent as the metric map when connected; answers the map.
    MetricMap provideMetrics();
    static MetricMap buildMetricMap(const ZAgentMetrics& metrics);
    // The figures counted into the next metric interval.
    model::ChannelStatistics& getChannelStatistics() { return channelStatistics_; }
    std::mutex& getChannelStatisticsMutex() { return channelStatisticsMutex_; }

    bool isPlaybackMode() const;
    bool isPellinSimMode() const;
    bool isCaptureOn() const { return captureFlag_.load(); }
    bool isSocketMode() const { return socketMode_.load(); }
    util::Statistic& getLatencyStatistic() { return latency_; }
    RemotePingProviders& getRemotePingProviders() { return remotePings_; }
    zos::SubAgentIdManager& getSubAgentIdManager() { return subAgentIds_; }
    handler::threading::HandlerWorkerThreadManager& getWorkerManager() { return workers_; }
    zos::TaskManager& getTaskManager() { return tasks_; }

    // AddressSpaceHost: what the address spaces of the mainframe side ask of the agent.
    util::Log* getLog() override { return zlog_; }
    int64_t now() override;
    bool getBoolean(const char* key, bool defaultValue) override;
    int32_t getTransactionTimeout() override;
    bool isDebugFlag(const char* name) override;
    // A snapshot of the bits, taken anew whenever the settings version moved.
    uint32_t getRoadSettings() override;
    agent::Chainlet* getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) override {
        return agent::Agent::getOrCreateChainlet(key, subAgentId);
    }
    void removeChainlet(const agent::ChainletId& key) override { agent::Agent::removeChainlet(key); }
    void endPath(agent::Chainlet* chainlet) override;
    void sendDBStatementAggregate(agent::Chainlet* chainlet, const std::string& name, int32_t poolId, uint8_t kind,
                                  int32_t blockCount, const agent::Chainlet::StatisticsBlock* blocks,
                                  int32_t entryCount, const agent::Chainlet::ExtraEntry* entries) override;
    bool sendConnectionPool(agent::Chainlet* chainlet,
                            const agent::communication::event::ConnectionPoolArguments& arguments) override;
    void queueUnInit(uint16_t asid) override;
    void logAsync(int32_t level, const std::string& text) override { queueLogCommand(text, level); }
    bool hasEventSender() override { return getEventSender() != nullptr; }
    bool sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics) override;
    bool sendPing(uint32_t subAgentId, int64_t time) override;
    bool isTestOrPlaybackMode() override;
    bool isPlnSimMode() override { return isPellinSimMode(); }
    void setPellinPingTime(int64_t tickCount) override { lastPingTime_.store(tickCount); }
    // Writes the bytes to the open dump file; a null file stays null.
    void* appendEventDump(void* file, const std::string& bytes) override;
    // The factory of a protocol version number: 71 for 72, 43 for one without its own.
    handler::MessageFactory* getMessageFactory(int32_t versionNumber) override;
    void* assignHandlerThread(model::AddressSpace* space) override;
    void releaseHandlerThread(model::AddressSpace* space, void* thread) override;
    void publishAddressSpace(model::AddressSpace* space) override;
    void contextEnded(model::AddressSpace* space, context::CicsContext* context) override;
    bool postMessages(void* thread, std::vector<protocol::osr::communication::MessageHeader*>* messages,
                      base::PendingCount* processor) override;

    // The message-handling pipeline: the factory list (the default factory the version-72 one),
    // the agent as its handlers see it, the ports of the address spaces and factories, and the
    // address space that stands for the agent itself.
    handler::MessageFactoryList& getMessageFactories() { return *factories_; }
    handler::HandlerAgent& getHandlerAgent();
    ZAgentPorts& getPorts() { return *ports_; }
    model::AddressSpace* getLoggerAddressSpace() const { return loggerSpace_.get(); }

    // The road back to the mainframe side (ZAgentOutbound.cpp): the outbound processor, the agent
    // library served to a mainframe-side bootstrap, and that bootstrap's client.
    //
    // Fetches the library for the operating system, architecture and API bits of a bootstrap
    // request; false when no bootstrapper could be made. The bootstrap lies above this library, so
    // the program that loads the remote agent sets the fetcher (none: false); any thread.
    using AgentLibraryFetcher = std::function<bool(uint8_t os, uint8_t arch, uint8_t apiBits,
                                                   handler::HandlerAgent::AgentLibrary& library)>;
    static void setAgentLibraryFetcher(AgentLibraryFetcher fetcher);
    bool fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, handler::HandlerAgent::AgentLibrary& library);
    // Writes blob to the bootstrap client (a BootstrapClientSocketListenerThread); throws
    // util::ConnectionError when the write fails, std::invalid_argument for another client.
    void sendBootstrapBlob(void* client, const std::string& blob);
    // Removes the bootstrap client from the client manager and terminates its thread.
    void closeBootstrapClient(void* client);
    // The outbound processor of the mode: the socket one, else the config pipe's; null (after
    // the severe line) when neither is configured. The caller owns it.
    zos::OutboundChannel* createOutboundProcessor(bool socketMode);

    // ListenerHost: what the listeners and client threads ask of the agent.
    zos::AbstractZosAgent& getZosAgent() override { return *this; }
    processor::AgentPort& getAgentPort() override { return *port_; }
    zos::ClientDataCollector* asClientDataCollector(processor::AddressSpacePort* space) override;
    void holdDataCollector(processor::AddressSpacePort* space) override;
    void releaseDataCollector(processor::AddressSpacePort* space) override;
    int64_t getLastPingTime() override { return lastPingTime_.load(); }
    void addReceivedBytes(uint64_t bytes) override { receivedBytes_.fetch_add(bytes); }
    int32_t nextProtocolDump() override { return protocolDumps_.fetch_add(1); }
    // The mainframe side's answer to a tick-count request.
    void acceptReply(base::ZEventType* reply) override;
    uint64_t getReceivedBytes() const { return receivedBytes_.load(); }
    // The metric intervals provided so far.
    uint64_t getMetricCount() const { return metricCount_.load(); }

    // The housekeeping tasks, run in the order added.
    class AbstractZAgentTask : public util::Runnable {
    public:
        explicit AbstractZAgentTask(ZAgent& agent) : agent_(agent), log_(agent.getLog()) {}
        void* run(apr_thread_t* thread, void* arg) override;

    protected:
        virtual void runTask() = 0;
        ZAgent& agent_;
        util::Log* log_;
    };
    class ReapTimedOutTransactionsTask : public AbstractZAgentTask {
    public:
        explicit ReapTimedOutTransactionsTask(ZAgent& agent);

    protected:
        void runTask() override;

    private:
        int64_t lastReap_;
        int64_t interval_;
    };
    class CheckPellinConnectionsTask : public AbstractZAgentTask {
    public:
        using AbstractZAgentTask::AbstractZAgentTask;

    protected:
        void runTask() override;
    };
    class DeleteDeadListenersTask : public AbstractZAgentTask {
    public:
        using AbstractZAgentTask::AbstractZAgentTask;

    protected:
        void runTask() override;
    };
    class DumpStatisticsTask : public AbstractZAgentTask {
    public:
        static constexpr uint64_t MINIMUM_SAMPLES = 60;
        using AbstractZAgentTask::AbstractZAgentTask;

    protected:
        void runTask() override;
    };
    class DeleteRemotePingEventProvidersTask : public AbstractZAgentTask {
    public:
        using AbstractZAgentTask::AbstractZAgentTask;

    protected:
        void runTask() override;
    };

private:
    bool debugFlag(const char* name) const;
    bool replaceSubAgentAt(const protocol::osr::communication::InitMessage& message);
    bool workerThreadsWanted() const;
    // Hands event to the outbound processor for every mainframe-side agent; deleted without one.
    bool sendToAll(protocol::osr::outbound::BaseEvent* event);
    void publishDisconnect();
    void registerCallbacks();
    // The default factory's handler registers its built-in transformations with a temporary CICS
    // address space.
    void registerBuiltInTransformations();
    void pause(int64_t micros);
    void flushHandlerQueues();
    ZAgentMetrics collectMetrics(bool connected);
    void endCollectorWait(int64_t graceMicros);

    QvzAgent* service_;
    util::Log* zlog_;
    base::ZConfiguration* zconfiguration_;
    // The settings version (high half) and the road settings of it (low half).
    std::atomic<uint64_t> roadSettings_{0};
    Seams seams_;
    std::unique_ptr<agent::crashhandler::WindowsCrashHandler> crashHandler_;
    std::mutex tickMutex_;
    std::condition_variable tickSignal_;
    int64_t pendingTickCount_ = 0;
    std::atomic<bool> collectorConnected_{false};
    std::atomic<bool> socketMode_{false};
    std::atomic<bool> captureFlag_{false};
    zos::TaskManager tasks_;
    RemotePingProviders remotePings_;
    handler::threading::HandlerWorkerThreadManager workers_;
    util::Statistic latency_;
    zos::SubAgentIdManager subAgentIds_;
    std::unique_ptr<ZHandlerAgent> handlerAgent_;
    std::unique_ptr<ZAgentPorts> ports_;
    std::unique_ptr<handler::MessageFactoryList> factories_;
    std::unique_ptr<model::AddressSpace> loggerSpace_;
    std::unique_ptr<MetricThread> metricThread_;
    std::mutex channelStatisticsMutex_;
    model::ChannelStatistics channelStatistics_;
    std::atomic<uint64_t> metricCount_{0};
    std::atomic<uint64_t> unsentWithoutSender_{0};
    std::atomic<agent::InstrumentorClient*> registration_{nullptr};  // not owned
    std::unique_ptr<processor::AgentPort> port_;
    // The last lists sent, kept as copies (controller thread only).
    std::unique_ptr<base::ZEventType> lastSensorProperties_;
    std::unique_ptr<base::ZEventType> lastSensorStatus_;
    std::atomic<int64_t> lastPingTime_{0};
    std::atomic<uint64_t> receivedBytes_{0};
    std::atomic<int32_t> protocolDumps_{0};

public:
    // The chainlet filter that every reader and worker asks before a transaction message of a
    // linked path reaches its handler.
    handler::ChainletFilterHandler& getChainletFilter() { return *chainletFilter_; }
    // The factories of the reader running on this thread. In the reused family each reader (one
    // connection) has a list of its own, made when it first asks and given up when its thread
    // ends, as a reused message object is valid only until its factory's next read; the queued
    // family's list is the agent's.
    handler::MessageFactoryList& getReaderFactories();

private:
    std::unique_ptr<handler::ChainletFilterHandler> chainletFilter_;
    std::shared_ptr<ReaderFactoryRegistry> readerFactories_;
};

// The service's maker of the remote agent (the relay is not made here).
class ZAgentFactory : public ZosAgentFactory {
public:
    zos::AbstractZosAgent* createProxyAgent(base::ZConfiguration& configuration, util::Log& log,
                                       util::AprPool& pool) override;
    zos::AbstractZosAgent* createRemoteAgent(QvzAgent& service, base::ZConfiguration& configuration,
                                        util::Log& log) override;
};

}  // namespace zagent
