#include "technology/zagent/ZAgent.h"

#include <apr_file_info.h>
#include <apr_time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/ZAgentTasks.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/listener/ConnectAnnouncement.h"
#include "technology/zagent/listener/Listener.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace zagent {

namespace {

std::atomic<const ZAgent::Seams*> defaultSeams{nullptr};

// The announcement's target over the agent's outbound channel.
class ChannelTarget : public listener::OutboundEventTarget {
public:
    explicit ChannelTarget(zos::OutboundChannel* channel) : channel_(channel) {}
    void queueEvent(protocol::osr::outbound::BaseEvent* event,
                    listener::AbstractClientSocketListenerThread* client) override {
        channel_->sendEvent(event, client);
    }

private:
    zos::OutboundChannel* channel_;
};

// Until the outbound processor is there: events go to the client threads of the mainframe-side
// agents (a null listener: to all of them).
class ClientsOutboundChannel : public zos::OutboundChannel {
public:
    explicit ClientsOutboundChannel(ZAgent& agent) : agent_(agent) {}
    void sendEvent(protocol::osr::outbound::BaseEvent* event, void* listener) override {
        if (listener == nullptr) {
            agent_.sendEventToAll(event);
        } else {
            agent_.sendEventToClient(static_cast<listener::AbstractClientSocketListenerThread*>(listener), event);
        }
    }

private:
    ZAgent& agent_;
};

bool createConfiguredListeners(ZAgent& agent) {
    std::vector<std::unique_ptr<listener::Listener>> listeners;
    if (!listener::createListeners(listeners, agent.getListenerHost())) return false;
    for (std::unique_ptr<listener::Listener>& made : listeners) agent.addListener(made.release());
    return true;
}

ZAgent::Seams seamsOrDefault() {
    const ZAgent::Seams* seams = defaultSeams.load();
    return seams != nullptr ? *seams : ZAgent::Seams();
}

}  // namespace

void ZAgent::setDefaultSeams(const Seams* seams) { defaultSeams.store(seams); }

// ---- construction and shut-down ------------------------------------------------------------------

ZAgent::ZAgent(QvzAgent* service, base::ZConfiguration* configuration, util::Log* log)
    : ZAgent(service, configuration, log, seamsOrDefault()) {}

ZAgent::ZAgent(QvzAgent* service, base::ZConfiguration* configuration, util::Log* log, Seams seams)
    : agent::Agent("z/OS", 4, "z", log),
      zos::AbstractZosAgent(configuration, log),
      service_(service),
      zlog_(log),
      zconfiguration_(configuration),
      seams_(std::move(seams)),
      crash_(*this),
      clock_(*this),
      road_(*this),
      spaces_(*this, road_),
      metrics_(*this),
      notifications_(*this),
      listenerHost_(*this),
      outbound_(*this) {
    // The log and the configuration are the service's: the agent base uses them, never deletes them.
    agent::Agent::configuration_ = configuration;
    if (road_.createWorkers()) {
        util::Log::logAt(zlog_, util::Log::INFO, "Enabling reaper task.");
        tasks_.addTask(new ReapTimedOutTransactionsTask(*this));
    }
    road_.createHandlers();
    spaces_.createSpaces();
    model::RegistrationArray::createGlobal();
    tasks_.addTask(new CheckPellinConnectionsTask(*this));
    tasks_.addTask(new DeleteDeadListenersTask(*this));
    tasks_.addTask(new DumpStatisticsTask(*this));
    tasks_.addTask(new DeleteRemotePingEventProvidersTask(*this));
}

ZAgent::~ZAgent() {
    util::Log* log = zlog_;
    if (clock_.getLatencyStatistic().getCount() >= 1) clock_.getLatencyStatistic().format(1, log);
    road_.drainWorkers();
    spaces_.cleanUpLoggerSpace();
    util::Log::logAt(log, util::Log::INFO, "Shutting down the client manager.");
    getClientManager().disconnectAll();
    util::Log::logAt(log, util::Log::INFO, "Deleting all the listeners.");
    deleteListeners();
    util::Log::logAt(log, util::Log::INFO, "Resetting the crash dump handler.");
    crash_.reset();
    util::Log::logAt(log, util::Log::INFO, "Reset the crash dump handler.");
    util::Log::logAt(log, util::Log::INFO, "Removing the db2 table.");
    model::RegistrationArray::destroyGlobal();
    util::Log::logAt(log, util::Log::INFO, "Removed the db2 table.");
    util::Log::logAt(log, util::Log::INFO, "Removing sensor data.");
    notifications_.forgetSensorData();
    util::Log::logAt(log, util::Log::INFO, "Removed sensor data.");
    metrics_.stopThread();
    road_.shutdownWorkers();
    util::Log::logAt(log, util::Log::INFO, "Agent termination completed successfully");
    // The agent base must neither delete nor use the service's log and configuration.
    log_ = nullptr;
    agent::Agent::configuration_ = nullptr;
}

agent::Configuration* ZAgent::getConfiguration() { return zconfiguration_; }

bool ZAgent::debugFlag(const char* name) const {
    if (zconfiguration_ == nullptr || zconfiguration_->getDebugFlags() == nullptr) return false;
    const agent::DebugFlag* flag = zconfiguration_->getDebugFlags()->findFlag(name);
    return flag != nullptr && flag->get();
}

int64_t ZAgent::now() { return seams_.clock ? seams_.clock() : apr_time_now(); }

void ZAgent::pause(int64_t micros) {
    if (seams_.pause) {
        seams_.pause(micros);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
}

bool ZAgent::isPlaybackMode() const { return zconfiguration_ != nullptr && zconfiguration_->isPlaybackMode(); }

bool ZAgent::isPellinSimMode() const {
    return zconfiguration_ != nullptr && zconfiguration_->isPellinSimulationMode();
}

bool ZAgent::includeLogFile(const apr_finfo_t& fileInfo) {
    if (agent::Agent::includeLogFile(fileInfo)) return true;
    const char* name = fileInfo.name;
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    auto endsWith = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return length >= n && std::strcmp(name + length - n, suffix) == 0;
    };
    if (endsWith(".prtdmp")) return true;
    if (std::strncmp(name, "zosevent", 8) == 0 && endsWith(".dmp")) {
        util::Log::logAt(zlog_, util::Log::FINE, "Include log file: %s", name);
        return true;
    }
    return false;
}

bool ZAgent::unregisterSubAgent(int32_t subAgentId) {
    if (!agent::Agent::unregisterSubAgent(subAgentId)) {
        spaces_.getSubAgentIdManager().markDue(subAgentId);
        return false;
    }
    spaces_.getSubAgentIdManager().forget(subAgentId);
    return true;
}

// ---- AbstractZosAgent ------------------------------------------------------------------------------

FILE* ZAgent::writeInitMessage(FILE* file, zos::DumpedAddressSpace* space) {
    // The data collector writes its own init message and those of its sub-agents; the dump names
    // it through the agent base's interface, which this agent implements with DumpedCollector.
    auto* dumped = dynamic_cast<DumpedCollector*>(space);
    return dumped != nullptr ? static_cast<FILE*>(dumped->getCollector().writeInitRecords(file)) : file;
}

bool ZAgent::start() {
    util::Log* log = zlog_;
    try {
        const bool made = seams_.createListeners ? seams_.createListeners(*this) : createConfiguredListeners(*this);
        listenersMade_ = made;
        if (!made) {
            util::Log::logAt(log, util::Log::SEVERE, "The listeners could not be created.");
            logStartup();
            return false;
        }
        if (zconfiguration_->getOsrListenerPort() != 0 && !zconfiguration_->hasRemoteAgent()) {
            socketMode_.store(true);
            if (getProperties() != nullptr) getProperties()->put("mainframe.type", "TolvarAgent");
        }
        if (seams_.createOutboundProcessor) {
            setOutboundChannel(seams_.createOutboundProcessor(*this, socketMode_.load()));
        } else if (socketMode_.load()) {
            setOutboundChannel(new ClientsOutboundChannel(*this));
        }
        notifications_.registerCallbacks();
        if (getProperties() != nullptr) getProperties()->put("agent.type", "master");
        if (seams_.initializeChannels) {
            // A stop during the registration ends it.
            class TerminatingFlag : public agent::AbortFlag {
            public:
                explicit TerminatingFlag(const ZAgent& agent) : agent_(agent) {}
                bool isAborted() override { return agent_.isTerminating(); }

            private:
                const ZAgent& agent_;
            } abort(*this);
            // The listeners open after this, so no read or write of the road to the collector
            // outlasts the bound the agent logs; without a collector the agent serves the
            // mainframe side and reconnects in the background.
            setStartsWithoutCollector(true);
            int64_t budget = zconfiguration_->getConnectionWait();
            if (util::isWaitConsumed()) budget -= util::getConsumedWait();
            zconfiguration_->setStartupDeadline(apr_time_now() + (budget > 0 ? budget : 0));
            const bool initialized = initialize(abort);
            zconfiguration_->setStartupDeadline(0);
            if (initialized) zos::AbstractZosAgent::start();
        } else {
            zos::AbstractZosAgent::start();
        }
        if (!zconfiguration_->isSuppressCrashDump()) {
            const util::String directory = zconfiguration_->getLogDirectory(agent::Agent::getPool());
            util::Log::logAt(log, util::Log::INFO, "Initializing crash dump handler to: %s.", directory.c_str());
            crash_.install(log, directory.c_str());
        }
        road_.registerBuiltInTransformations(&spaces_);
        return isStarted();
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s", error.what());
        return false;
    }
}

bool ZAgent::run() {
    util::Log* log = zlog_;
    bool failed = false;
    // After a terminate that came while start ran, the listeners, which it could not end, are not
    // opened.
    beginRunning();
    util::Log::logAt(log, util::Log::INFO, "%i handler worker threads created.",
                     static_cast<int>(road_.getWorkerManager().getWorkerCount()));
    waitForOperatorStart();
    try {
        if (isRunning()) startListeners();
        if (isRunning() && getListenerCount() > 0 && allListenersStarted()) {
            metrics_.startThread(seams_.metricPeriod);
            if (isPlaybackMode() && hasDataPipe()) {
                waitForPlaybackPipeListener();
                road_.flushHandlerQueues();
            }
        } else {
            // Listeners that could not be made or opened are a failure, not an orderly end.
            if (isRunning() && (!listenersMade_ || getListenerCount() > 0)) failed = true;
            terminate();
        }
        joinListeners();
        if (!isTerminating() && allListenersFailed()) {
            util::Log::logAt(log, util::Log::SEVERE,
                             "No listener can receive data from the mainframe side; the agent ends with a failure.");
            failed = true;
            terminate();
        }
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s", error.what());
        failed = true;
    }
    metrics_.stopThread();
    waitForOperatorStop();
    getClientManager().deleteDisconnectedThreads();
    util::Log::logAt(log, util::Log::FINE, "All listeners are shutdown, now terminating the event processor...");
    util::Log::logAt(log, util::Log::FINE, "Terminating the outbound processor...");
    if (getOutboundChannel() != nullptr) {
        setOutboundChannel(nullptr);
        util::Log::logAt(log, util::Log::FINE, "...Outbound processor has been terminated.");
    } else {
        util::Log::logAt(log, util::Log::FINE, "...Found no Outbound processor to terminate.");
    }
    util::Log::logAt(log, util::Log::INFO, "Shutting down agent's main thread...");
    setCommunicationEnabled(false);
    endCollectorWait(0);
    shutdownChannels();
    const uint64_t unsent = unsentWithoutSender_.exchange(0);
    if (unsent != 0) {
        util::Log::logAt(log, util::Log::WARNING,
                         "%" PRIu64 " mainframe messages were dropped: the agent had no event sender", unsent);
    }
    return failed;
}

// A registration or reconnect waiting on a collector that does not answer ends now, not at its
// time-out: the start and the event sender's shut-down wait for the channel it holds. One whose
// handshake is under way first gets graceMicros to finish, so that a stop while a collector
// answers still ends with a registered agent's final ping and end of its event stream.
void ZAgent::endCollectorWait(int64_t graceMicros) {
    agent::InstrumentorClient* instrumentation = registration_.load();
    if (instrumentation == nullptr) return;
    const int64_t deadline = apr_time_now() + graceMicros;
    while (!instrumentation->isConnected() && instrumentation->getConnection() != nullptr &&
           instrumentation->getConnection()->isConnected() && apr_time_now() < deadline) {
        apr_sleep(REGISTRATION_POLL_MICROS);
    }
    if (!instrumentation->isConnected()) instrumentation->shutdownConnection();
}

agent::InstrumentorClient* ZAgent::createInstrumentorClient() {
    agent::InstrumentorClient* client = agent::Agent::createInstrumentorClient();
    registration_.store(client);
    return client;
}

void ZAgent::terminate() {
    zos::AbstractZosAgent::terminate();
    // A start still on its road to the collector ends it within the grace: every read, write and
    // connect of the road from now on ends by then (one already blocked is ended just below).
    zconfiguration_->shortenStartupDeadline(static_cast<int64_t>(apr_time_now()) + REGISTRATION_GRACE_MICROS);
    endCollectorWait(REGISTRATION_GRACE_MICROS);
    // A getTimestamp waiting for the mainframe side gives up at once.
    clock_.wakeUp();
}

bool ZAgent::removeClient(zos::ManagedClient* client) {
    const bool removed = zos::AbstractZosAgent::removeClient(client);
    util::Log::logAt(zlog_, util::Log::FINE, "Removed a client listener, remaining=%i",
                     static_cast<int>(getNumberOfClients()));
    return removed;
}

void ZAgent::publishConnectEvent(void* listener) {
    if (getOutboundChannel() == nullptr) return;
    ChannelTarget target(getOutboundChannel());
    // The listener is a client as ManagedClient*; one that is no client thread gets nothing
    // (never the announcement meant for every client).
    auto* client = listener == nullptr ? nullptr
                                       : dynamic_cast<listener::AbstractClientSocketListenerThread*>(
                                             static_cast<zos::ManagedClient*>(listener));
    if (listener != nullptr && client == nullptr) return;
    listener::publishConnectEvent(&target, client, nullptr, static_cast<uint32_t>(getServerId()), zlog_);
}

void ZAgent::countUnsentMessage(int32_t messageType) {
    agent::communication::EventSender* sender = getEventSender();
    if (sender == nullptr) {
        unsentWithoutSender_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool pathStart = messageType == protocol::osr::communication::StartPathMessage::EVENT_ID ||
                           messageType == protocol::osr::communication::StartLinkedPathMessage::EVENT_ID;
    sender->countDiscardedEvent(pathStart ? agent::communication::event::EVENT_START_PATH
                                          : agent::communication::event::EVENT_METHOD_ENTRY);
}

bool ZAgent::sendToAll(protocol::osr::outbound::BaseEvent* event) {
    zos::OutboundChannel* channel = getOutboundChannel();
    if (channel == nullptr) {
        delete event;
        return false;
    }
    channel->sendEvent(event, nullptr);
    return true;
}

// ---- the factory -------------------------------------------------------------------------------------

zos::AbstractZosAgent* ZAgentFactory::createProxyAgent(base::ZConfiguration&, util::Log&, util::AprPool&) {
    return nullptr;
}

zos::AbstractZosAgent* ZAgentFactory::createRemoteAgent(QvzAgent& service, base::ZConfiguration& configuration,
                                                   util::Log& log) {
    return new ZAgent(&service, &configuration, &log);
}

}  // namespace zagent
