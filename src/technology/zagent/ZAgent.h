// The remote agent: the process-side agent the mainframe agents connect to. Towards the
// collector it is an agent::Agent (technology "z/OS", type 4, sub-technology "z"): registration,
// controller, event sender, one sub-agent per mainframe address space. Towards the mainframe side
// it is an AbstractZosAgent: listeners, client manager, outbound channel. It composes the parts
// that own each concern and sequences their start and stop:
// - ZAddressSpaces: the address spaces' host, the data collectors, the sub-agent ids;
// - ZMessageRoad: the message factories, ports, handlers, Chainlet filter and handler worker
//   threads;
// - ZListenerHost: the agent as the listeners, client threads and package readers see it;
// - ZCollectorNotifications: the collector's notifications turned into outbound events;
// - ZRemoteClock: the mainframe tick count for the collector's time stamps (getTimestamp) and
//   the pings carrying it;
// - ZAgentMetricReporter: the agent's own metrics every 30 s from its MetricThread;
// - ZCrashHandling: the crash handler and its configuration;
// - ZAgentOutbound: the outbound processor and the agent library served to a bootstrap;
// - the housekeeping tasks (ZAgentTasks.h), which the server socket listener runs (runTasks)
//   whenever its accept wait times out.
//
// Threads: start and run on the service thread, terminate on the control thread; the collector
// callbacks and getTimestamp on the controller thread; the metrics on the "Metric Thread"; the
// tasks on the server socket listener's thread; the rest from client, reader and worker threads.
// The flags are atomic; the client bookkeeping is locked by the client manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/Agent.h"
#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/ZAddressSpaces.h"
#include "technology/zagent/ZAgentMetrics.h"
#include "technology/zagent/ZAgentOutbound.h"
#include "technology/zagent/ZCollectorNotifications.h"
#include "technology/zagent/ZCrashHandling.h"
#include "technology/zagent/ZListenerHost.h"
#include "technology/zagent/ZMessageRoad.h"
#include "technology/zagent/ZRemoteClock.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/zos/TaskManager.h"

namespace zagent::base {
class ZConfiguration;
}

namespace zagent {

class ZAgent : public agent::Agent, public zos::AbstractZosAgent {
public:
    static constexpr uint16_t ASCII_CCSID = 367;
    // How long a stop lets a registration whose handshake is under way finish, polled.
    static constexpr int64_t REGISTRATION_GRACE_MICROS = 2000000;
    static constexpr int64_t REGISTRATION_POLL_MICROS = 10000;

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

    // The parts.
    ZAddressSpaces& getAddressSpaces() { return spaces_; }
    ZMessageRoad& getMessageRoad() { return road_; }
    ZListenerHost& getListenerHost() { return listenerHost_; }
    ZCollectorNotifications& getNotifications() { return notifications_; }
    ZRemoteClock& getRemoteClock() { return clock_; }
    ZAgentMetricReporter& getMetrics() { return metrics_; }
    ZAgentOutbound& getOutbound() { return outbound_; }
    zos::TaskManager& getTaskManager() { return tasks_; }

    // agent::Agent.
    bool includeLogFile(const apr_finfo_t& fileInfo) override;
    // The mainframe side's tick count (ZRemoteClock::getTimestamp).
    int64_t getTimestamp() override { return clock_.getTimestamp(); }
    int32_t registerSubAgent(int32_t subAgentId, const util::Properties* properties, uint16_t charset) {
        return agent::Agent::registerSubAgent(subAgentId, properties, charset);
    }
    // An id unregistered here is not unregistered again by the sub-agent id manager; one that
    // failed is left to its stale pass.
    bool unregisterSubAgent(int32_t subAgentId);

    // AbstractZosAgent.
    FILE* writeInitMessage(FILE* file, zos::DumpedAddressSpace* space) override;
    bool start() override;
    void terminate() override;
    bool forwardsLogFileRequests() const override { return true; }
    // True on a failure: the listeners could not be made or opened, none of them could receive
    // data any more, or an exception.
    bool run() override;
    bool isServerConnected() const override { return notifications_.isServerConnected(); }
    void logClients() override { getClientManager().logClients(); }
    util::Log* getLog() const override { return zlog_; }
    util::TimeProvider* getTimeProvider() override { return agent::Agent::getTimeProvider(); }
    base::ZConfiguration* getConfiguration() const override { return zconfiguration_; }
    agent::Configuration* getConfiguration() override;
    void publishConnectEvent(void* listener) override;
    bool removeClient(zos::ManagedClient* client) override;
    // The agent's own, also kept for a stop from another thread (endCollectorWait).
    agent::InstrumentorClient* createInstrumentorClient() override;
    void runTasks() override { tasks_.runAll(); }

    // A mainframe message for the collector dropped while none is connected: one dropped event
    // at the event sender (a path start as a skipped path), so a ping or the shut-down warning
    // carries it; without an event sender counted here and logged at the end.
    void countUnsentMessage(int32_t messageType);
    // Hands event to the outbound processor for every mainframe-side agent; deleted without one.
    bool sendToAll(protocol::osr::outbound::BaseEvent* event);

    QvzAgent* getService() const { return service_; }
    bool isPlaybackMode() const;
    bool isPellinSimMode() const;
    bool isSocketMode() const { return socketMode_.load(); }
    bool debugFlag(const char* name) const;
    // The seams' clock and pause.
    int64_t now();
    void pause(int64_t micros);

private:
    void endCollectorWait(int64_t graceMicros);

    QvzAgent* service_;
    util::Log* zlog_;
    base::ZConfiguration* zconfiguration_;
    Seams seams_;
    std::atomic<bool> socketMode_{false};
    bool listenersMade_ = true;  // the service thread's only
    std::atomic<uint64_t> unsentWithoutSender_{0};
    std::atomic<agent::InstrumentorClient*> registration_{nullptr};  // not owned
    ZCrashHandling crash_;
    zos::TaskManager tasks_;
    ZRemoteClock clock_;
    ZMessageRoad road_;
    ZAddressSpaces spaces_;
    ZAgentMetricReporter metrics_;
    ZCollectorNotifications notifications_;
    ZListenerHost listenerHost_;
    ZAgentOutbound outbound_;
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
