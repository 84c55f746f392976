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
#include "agent/LinkId.h"
#include "agent/InstrumentorClient.h"
#include "agent/SettingsVersion.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "platform/ProcessSource.h"
#include "platform/ProcessTimes.h"
#include "technology/shared/event/MetricsEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/zagent/QvzAgent.h"
#include "technology/zagent/ZAgentPorts.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/handler/LaterMessageHandlers.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/handler/threading/FrameHandOver.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/listener/Listener.h"
#include "technology/zagent/processor/ProcessorPorts.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/outbound/ConnectAnnouncement.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/model/RegistrationArray.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/protocol/osr/outbound/ZEventListEvent.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace zagent {

// Between the agent and the reader threads' own factory lists: a list given up after its agent
// has gone is only deleted.
class ReaderFactoryRegistry {
public:
    explicit ReaderFactoryRegistry(ZAgentPorts* ports) : ports_(ports) {}
    void detach() {
        std::lock_guard<std::mutex> hold(mutex_);
        ports_ = nullptr;
    }
    void retire(std::unique_ptr<handler::ReaderFactories> factories) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (ports_ != nullptr && factories != nullptr) ports_->forget(factories->get());
    }

private:
    std::mutex mutex_;
    ZAgentPorts* ports_;
};

namespace {

// A thread's reader factory list and the registry of the agent it belongs to.
struct ReaderSlot {
    std::shared_ptr<ReaderFactoryRegistry> registry;
    std::unique_ptr<handler::ReaderFactories> factories;
    void release() {
        if (registry != nullptr) registry->retire(std::move(factories));
        factories.reset();
        registry.reset();
    }
    ~ReaderSlot() { release(); }
};

std::atomic<const ZAgent::Seams*> defaultSeams{nullptr};

const int32_t SENSOR_TYPES[] = {static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_CICS),
                                static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS),
                                static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONNECT),
                                static_cast<int32_t>(protocol::osr::outbound::INXI_SensorStatusEvent::SENSOR_IMS_CONTROL), 0};

// The announcement's target over the agent's outbound channel.
class ChannelTarget : public protocol::osr::outbound::OutboundEventTarget {
public:
    explicit ChannelTarget(zos::OutboundChannel* channel) : channel_(channel) {}
    void queueEvent(protocol::osr::outbound::BaseEvent* event, listener::AbstractClientSocketListenerThread* client) override {
        channel_->sendEvent(event, client);
    }

private:
    zos::OutboundChannel* channel_;
};

// The four property sets the collector sends and the group each goes to the mainframe side in.
struct PropertySet {
    const char* name;
    uint16_t group;
};
const PropertySet PROPERTY_SETS[] = {{"CICS_SENSOR_PROPERTIES", protocol::osr::outbound::CICS_GROUP},
                                     {"IMS_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_GROUP},
                                     {"IMS_CONNECT_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_CONNECT_GROUP},
                                     {"IMS_CONTROL_SENSOR_PROPERTIES", protocol::osr::outbound::IMS_CONTROL_GROUP}};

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

// A data collector as its raw event dump sees it: the ids that name the file, and the init
// records that open it.
class DumpedCollector : public zos::DumpedAddressSpace {
public:
    explicit DumpedCollector(model::OsrAddressSpace& collector) : collector_(collector) {}
    std::string getSystemIdEbcdic() const override { return collector_.getSysId(); }
    std::string getSmfIdEbcdic() const override { return collector_.getSmfId(); }
    model::OsrAddressSpace& getCollector() const { return collector_; }

private:
    model::OsrAddressSpace& collector_;
};

// The agent as the package readers and event processors see it.
class ZAgentPort : public processor::AgentPort {
public:
    explicit ZAgentPort(ZAgent& agent) : agent_(agent) {}
    util::Log* getLog() override { return static_cast<const ZAgent&>(agent_).getLog(); }
    util::LogMessageThrottler& getThrottler() override { return agent_.getThrottler(); }
    bool isServerConnected() override { return agent_.isServerConnected(); }
    bool isRunning() override { return agent_.isRunning(); }
    bool isActive() override { return agent_.isActive(); }
    bool isTerminating() override { return agent_.isTerminating(); }
    bool canSendEvents() override { return agent_.canSendEvents(); }
    bool forwardsLogFileRequests() override { return agent_.forwardsLogFileRequests(); }
    bool isDebugSequenceNumbers() override { return agent_.hasRoadSetting(model::AddressSpaceHost::DEBUG_SEQUENCE_NUMBERS); }
    void countUnsentMessage(int32_t messageType) override { agent_.countUnsentMessage(messageType); }
    bool isQueuedMode() override { return agent_.getMessageFactories().isQueued(); }
    processor::MessageFactoryPort* getDefaultMessageFactory() override {
        return agent_.getPorts().portOf(agent_.getReaderFactories().getDefaultFactory());
    }
    processor::AddressSpacePort* getLoggerAddressSpace() override {
        return agent_.getPorts().portOf(agent_.getLoggerAddressSpace());
    }
    // An address space already known under host name and ASID, across the data collectors.
    processor::AddressSpacePort* getSubAgentByHostNameAsId(const std::string& host, uint16_t asid) override {
        return agent_.getPorts().portOf(
            agent_.getClientManager().getSubAgentByHostNameAsId(util::String(host.c_str()), asid));
    }
    // linkId: as ZHandlerPort::buildLinkId makes it (empty: none; else a kind byte, 1 for a
    // standard tag, and the link's bytes).
    bool passesChainletFilter(processor::Message& message, const std::string* linkId) override {
        if (linkId == nullptr || linkId->empty()) {
            const agent::LinkId none(nullptr, 0, false, false);
            return agent_.getChainletFilter().accept(&message, linkId == nullptr ? nullptr : &none);
        }
        const agent::LinkId link(linkId->data() + 1, static_cast<int32_t>(linkId->size() - 1), (*linkId)[0] == 1,
                                 false);
        return agent_.getChainletFilter().accept(&message, &link);
    }
    int32_t getSubAgentId(processor::AddressSpacePort& space) override {
        model::AddressSpace* model = space.asModel();
        return model == nullptr ? -1 : agent_.getHandlerAgent().getSubAgentId(*model);
    }
    processor::AddressSpacePort* portOf(model::AddressSpace* space) override { return agent_.getPorts().portOf(space); }
    // Only a data collector's connection is dumped; its blocks go to the agent's dump file.
    FILE* dumpEvents(FILE* file, const uint8_t* bytes, uint32_t length, processor::AddressSpacePort* space) override {
        auto* collector = space == nullptr ? nullptr : dynamic_cast<model::OsrAddressSpace*>(space->asModel());
        if (collector == nullptr) return file;
        DumpedCollector dumped(*collector);
        return agent_.AbstractZosAgent::dumpEvents(file, bytes, length, &dumped);
    }

private:
    ZAgent& agent_;
};

// The registered regions, as the client manager finds them across the data collectors.
class ClientDirectory : public model::SubAgentDirectory {
public:
    explicit ClientDirectory(zos::ClientManager& clients) : clients_(clients) {}
    model::AddressSpace* findSubAgent(const std::string& snaId, const std::string& host, uint16_t asid,
                                      bool anyAsid) override {
        model::AddressSpace* found =
            clients_.getSubAgentBySnaId(util::String(snaId.c_str()), util::String(host.c_str()), 0);
        return found != nullptr && (anyAsid || found->getAsid() == asid) ? found : nullptr;
    }

private:
    zos::ClientManager& clients_;
};

// The reader factory lists that the threads' slots hold, as the agent sees them.
thread_local ReaderSlot readerSlot;

bool createConfiguredListeners(ZAgent& agent) {
    std::vector<std::unique_ptr<listener::Listener>> listeners;
    if (!listener::createListeners(listeners, agent)) return false;
    for (std::unique_ptr<listener::Listener>& made : listeners) agent.addListener(made.release());
    return true;
}

ZAgent::Seams seamsOrDefault() {
    const ZAgent::Seams* seams = defaultSeams.load();
    return seams != nullptr ? *seams : ZAgent::Seams();
}

std::string clockText(int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(micros % 1000000));
    return text;
}

// The process's resident memory and CPU time, from the platform.
zos::ProcessSample sampleProcess() {
    zos::ProcessSample sample;
    const platform::ProcessSource& source = platform::ProcessSource::system();
    uint64_t pages = 0;
    if (source.readResidentPages(source.currentProcessId(), pages) == 0) {
        sample.workingSetBytes = pages * static_cast<uint64_t>(source.pageSize());
    }
    const int64_t cpu = platform::ProcessTimes::system().cpuTimeNanos();
    sample.userNanos = cpu > 0 ? cpu : 0;
    sample.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    sample.physicalProcessors = static_cast<int32_t>(std::thread::hardware_concurrency());
    return sample;
}

}  // namespace

void ZAgent::setDefaultSeams(const Seams* seams) { defaultSeams.store(seams); }

// ---- MetricThread ------------------------------------------------------------------------------

MetricThread::MetricThread(ZAgent& agent, int64_t period)
    : base::AbstractThread(agent.getLog(), static_cast<const ZAgent&>(agent).getConfiguration()), agent_(agent), period_(period) {}

MetricThread::~MetricThread() { shutdown(); }

void MetricThread::runOnce() {
    try {
        agent_.provideMetrics();
    } catch (const std::exception&) {
        util::Log::logAt(getLog(), util::Log::SEVERE, "Exception taken while providing metrics");
    }
}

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
      latency_("latency from TolvarAgent<->PellinAgent", "micro seconds"),
      port_(new ZAgentPort(*this)),
      chainletFilter_(new handler::ChainletFilterHandler(log)) {
    // The log and the configuration are the service's: the agent base uses them, never deletes them.
    agent::Agent::configuration_ = configuration;
    if (workerThreadsWanted()) {
        const int64_t count = zconfiguration_ != nullptr ? zconfiguration_->getWorkerThreadCount() : 0;
        workers_.createWorkers(static_cast<uint16_t>(count > 0 && count < 0xFFFF ? count : 0));
        util::Log::logAt(zlog_, util::Log::INFO, "Enabling reaper task.");
        tasks_.addTask(new ReapTimedOutTransactionsTask(*this));
    }
    handlerAgent_.reset(new ZHandlerAgent(*this));
    ports_.reset(new ZAgentPorts(*this));
    const bool queued = zconfiguration_ != nullptr &&
                        handler::MessageFactoryList::chooseQueuedFamily(
                            zconfiguration_->isQueuedMessageFactory(), zconfiguration_->isQueuedPooledMessageFactory(),
                            zconfiguration_->getWorkerThreadCount(), handler::threading::defaultWorkerThreadCount(), zlog_);
    handler::HandlerAgent* handlers = handlerAgent_.get();
    factories_.reset(new handler::MessageFactoryList(
        queued, [handlers](uint16_t version) { return handler::newMessageHandler(handlers, version); }));
    readerFactories_ = std::make_shared<ReaderFactoryRegistry>(ports_.get());
    subAgentIds_.init(this, &getClientManager());
    loggerSpace_.reset(model::AddressSpace::createAddressSpace(model::AddressSpace::DATA_COLLECTOR, this, 0));
    if (loggerSpace_ != nullptr) {
        loggerSpace_->setSubsystemType(model::AddressSpace::DATA_COLLECTOR);
        loggerSpace_->setCcsid(ASCII_CCSID);
        loggerSpace_->parseVersion("07.02.00");
        loggerSpace_->setSubAgentId(loggerSpace_->generateAgentId());
    }
    model::RegistrationArray::createGlobal();
    tasks_.addTask(new CheckPellinConnectionsTask(*this));
    tasks_.addTask(new DeleteDeadListenersTask(*this));
    tasks_.addTask(new DumpStatisticsTask(*this));
    tasks_.addTask(new DeleteRemotePingEventProvidersTask(*this));
}

ZAgent::~ZAgent() {
    util::Log* log = zlog_;
    if (readerFactories_ != nullptr) readerFactories_->detach();
    if (latency_.getCount() >= 1) latency_.format(1, log);
    if (workerThreadsWanted()) {
        util::Log::logAt(log, util::Log::INFO, "Flushing all the handler worker threads.");
        workers_.drain();
        util::Log::logAt(log, util::Log::INFO, "Handler worker thread are flushed.");
    } else {
        util::Log::logAt(log, util::Log::INFO, "No handler worker threads are present. Flush not required.");
    }
    util::Log::logAt(log, util::Log::INFO, "Cleaning up logger address space.");
    if (loggerSpace_ != nullptr) {
        loggerSpace_->unregisterFromHandlerThread();
        loggerSpace_->cleanUp();
    }
    loggerSpace_.reset();
    util::Log::logAt(log, util::Log::INFO, "Logger address space is cleaned up.");
    util::Log::logAt(log, util::Log::INFO, "Shutting down the client manager.");
    getClientManager().disconnectAll();
    util::Log::logAt(log, util::Log::INFO, "Deleting all the listeners.");
    deleteListeners();
    util::Log::logAt(log, util::Log::INFO, "Resetting the crash dump handler.");
    crashHandler_.reset();
    util::Log::logAt(log, util::Log::INFO, "Reset the crash dump handler.");
    util::Log::logAt(log, util::Log::INFO, "Removing the db2 table.");
    model::RegistrationArray::destroyGlobal();
    util::Log::logAt(log, util::Log::INFO, "Removed the db2 table.");
    util::Log::logAt(log, util::Log::INFO, "Removing sensor data.");
    lastSensorProperties_.reset();
    lastSensorStatus_.reset();
    util::Log::logAt(log, util::Log::INFO, "Removed sensor data.");
    if (metricThread_ != nullptr) metricThread_->shutdown();
    metricThread_.reset();
    workers_.shutdown();
    util::Log::logAt(log, util::Log::INFO, "Agent termination completed successfully");
    // The agent base must neither delete nor use the service's log and configuration.
    log_ = nullptr;
    agent::Agent::configuration_ = nullptr;
}

agent::Configuration* ZAgent::getConfiguration() { return zconfiguration_; }

bool ZAgent::workerThreadsWanted() const {
    if (zconfiguration_ == nullptr) return false;
    const int64_t count = zconfiguration_->getWorkerThreadCount();
    return (zconfiguration_->isQueuedMessageFactory() &&
            (handler::threading::defaultWorkerThreadCount() > 0 || count > 1)) ||
           count > 1;
}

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

// ---- agent::Agent --------------------------------------------------------------------------------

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

int64_t ZAgent::getTimestamp() {
    util::Log* log = zlog_;
    const bool debug = debugFlag("debugPingNative");
    if (isTerminating()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is shutting down.");
        return 0;
    }
    if (!isRunning()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is not running.");
        return 0;
    }
    if (!isServerConnected()) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent is not connected to the server.");
        return 0;
    }
    if (debug && getNumberOfClients() == 0) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent does not have any clients.");
        return 0;
    }
    if (getOutboundChannel() == nullptr) {
        util::Log::logAt(log, util::Log::INFO, "Controller NOOP not sent, as agent does not have an outbound processor.");
        return 0;
    }
    if (isPlaybackMode()) {
        const int64_t time = now();
        if (debug) {
            util::Log::logAt(log, util::Log::INFO, "Sending noop event for playback agent, time=%s, tickCount=%" PRId64,
                             clockText(time).c_str(), time);
        }
        return time;
    }
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        pendingTickCount_ = 0;
    }
    const int64_t start = now();
    if (debug) {
        util::Log::logAt(log, util::Log::INFO, "[%s] requesting PellinTickCount from the Pellin...",
                         clockText(start).c_str());
    }
    sendToAll(new protocol::osr::outbound::ControllerNoopEvent());
    const int64_t timeoutSeconds = zconfiguration_->getPellinLatencyTimeout() > 0 ? zconfiguration_->getPellinLatencyTimeout() : 1;
    const int64_t timeout = timeoutSeconds * 1000000;
    const int64_t deadline = start + timeout;
    int64_t tickCount = 0;
    bool signalled = false;
    {
        std::unique_lock<std::mutex> lock(tickMutex_);
        for (;;) {
            if (pendingTickCount_ != 0) {
                signalled = true;
                break;
            }
            // A stop does not wait for the mainframe side.
            if (isTerminating() || !isRunning()) break;
            const int64_t left = deadline - now();
            if (left <= 0) break;
            const int64_t wait = left < timeout ? left : timeout;
            if (tickSignal_.wait_for(lock, std::chrono::microseconds(wait)) == std::cv_status::no_timeout &&
                pendingTickCount_ == 0 && debug) {
                util::Log::logAt(log, util::Log::INFO, "Signalled, but tick count = 0, so waiting again...");
            }
        }
        tickCount = pendingTickCount_;
    }
    if (isTerminating() || !isRunning() || !isServerConnected() || getNumberOfClients() == 0 ||
        getOutboundChannel() == nullptr) {
        return tickCount;
    }
    if (debug) {
        util::Log::logAt(log, util::Log::INFO, "[%s] .......... PellinTickCount [waitSignalled=%s]: %" PRId64,
                         clockText(now()).c_str(), signalled ? "true" : "false", tickCount);
    }
    if (signalled) {
        const int64_t roundTrip = now() - start;
        if (roundTrip > LATENCY_WARNING_MICROS) {
            util::Log::logAt(log, util::Log::WARNING,
                             "There is a roundtrip message latency of over %d seconds between the TolvarAgent and "
                             "PellinAgent.",
                             static_cast<int>(LATENCY_WARNING_MICROS / 1000000));
        }
        latency_.addSample(roundTrip);
        return tickCount;
    }
    util::Log::logAt(log, util::Log::SEVERE,
                     "There is severe latency of over %d seconds between the TolvarAgent and PellinAgent, so no drift "
                     "value was reported.",
                     static_cast<int>(timeoutSeconds));
    util::Log::logAt(log, util::Log::SEVERE, "Verify that your PellinAgent is at least version[%d.%d.%d.%d]", 7, 2, 0,
                     1697);
    util::Log::logAt(log, util::Log::SEVERE, "Verify the priority of the Osr task to ensure its responsiveness.");
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        pendingTickCount_ = -1;
    }
    markAllDisconnected();
    return -1;
}

model::AddressSpace* ZAgent::createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                      const std::string& hostName) {
    auto* origin = dynamic_cast<listener::AbstractClientSocketListenerThread*>(
        static_cast<processor::ReaderPort*>(message.getOwner()));
    if (message.getSubsystemType() == model::AddressSpace::DATA_COLLECTOR) {
        // A data collector that connects again while its old connection is open takes up its
        // address space: the new connection holds it from here on, beside the old one.
        model::AddressSpace* known = getClientManager().holdDataCollectorOf(
            util::String(hostName.c_str()), message.getAsid(),
            [this](zos::ClientDataCollector& collector) { ports_->hold(collector.asAddressSpace()); });
        if (known != nullptr) {
            util::Log::logAt(zlog_, util::Log::INFO, "Capture=%d for all subagents owned by this Osr [%s]",
                             isCaptureOn() ? 1 : 0, known->toString().c_str());
            if (origin != nullptr) {
                origin->adoptOsrAddressSpace(ports_->portOf(known));
            } else {
                ports_->letGo(known);
            }
            return known;
        }
    } else if (dynamic_cast<model::OsrAddressSpace*>(message.getAddressSpace()) == nullptr) {
        util::Log::logAt(zlog_, util::Log::WARNING, "Could not create subagent[%s], since parent Osr could not be located.",
                         message.toString().c_str());
        return nullptr;
    } else if (!replaceSubAgentAt(message)) {
        return nullptr;
    }
    ClientDirectory directory(getClientManager());
    model::AddressSpace* space = model::createAddressSpace(*this, directory, message, hostName);
    if (space != nullptr && origin != nullptr && space->isDataCollector()) {
        origin->setOsrAddressSpace(ports_->portOf(space));
    }
    return space;
}

// A region whose ASID its data collector already knows: an IMS region is refused; any other
// replaces the one it knows, which is unregistered (its uninit was missed).
bool ZAgent::replaceSubAgentAt(const protocol::osr::communication::InitMessage& message) {
    auto* collector = dynamic_cast<model::OsrAddressSpace*>(message.getAddressSpace());
    model::AddressSpace* existing = collector->getSubAgentAddressSpace(message.getAsid());
    if (existing == nullptr) {
        util::Log::logAt(zlog_, util::Log::FINER, "No address space was located in the Osr for %s:%i.",
                         collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
        return true;
    }
    util::Log::logAt(zlog_, util::Log::FINER, "An address space exists in the Osr for for %s:%i.",
                     collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
    if (existing->isImsControlRegion() || existing->isImsApplicationRegion()) {
        util::Log::logAt(zlog_, util::Log::WARNING,
                         "Trying to initialize a second instance of an IMS address space. This initialization is "
                         "blocked. Disable any extra OSR jobs from this IMS Address space. Address space data: %s "
                         "subAgentId=%x, OSR Address space data=%s",
                         existing->toString().c_str(), existing->getSubAgentId(), collector->toString().c_str());
        return false;
    }
    util::Log::logAt(zlog_, util::Log::INFO,
                     "Trying to initialize an initialized CICS address space[%d]. UnInit was missed somehow. Creating "
                     "new AddressSpace, old one will be orphaned",
                     static_cast<int>(message.getAsid()));
    collector->unregisterSubAgent(existing, true);
    return true;
}

int32_t ZAgent::getSerialNumber(context::CicsContext* context, int32_t methodId, const uint8_t* key,
                                model::AddressSpace* space) {
    if (methodId < 0 || context == nullptr || !isCapturing()) return -1;
    const bool debug = debugFlag("debugChainletNXINative");
    try {
        int32_t serial = -1;
        agent::Chainlet* path = context->getPath();
        if (path != nullptr && path->isStarted()) {
            serial = path->nextSerialNumber();
        } else if (context->getMethodDepth() == 0) {
            if (path == nullptr && key != nullptr) path = context->getOrCreateChainletId(this, key, space);
            if (path == nullptr) {
                if (debug) {
                    util::Log::logAt(zlog_, util::Log::INFO, "nxi.get_serial_no: failed to create Chainlet: method_id=%d",
                                     methodId);
                }
                return -1;
            }
            if (!path->isStarted()) {
                const util::StringParam empty{"", 0, ASCII_CCSID};
                util::TimeProvider* time = getTimeProvider();
                serial = path->startRootPath(0, empty, empty, 0, time != nullptr ? time->getTicks() : 0);
            } else {
                serial = path->nextSerialNumber();
            }
        }
        if (debug) {
            util::Log::logAt(zlog_, util::Log::INFO, "nxi.get_serial_no: serial_no=%d, method_id=%d, tag_id=%d", serial,
                             methodId, path != nullptr ? path->getTagId() : -1);
        }
        return serial < 0 ? -1 : serial;
    } catch (const std::exception& error) {
        util::Log::logAt(zlog_, util::Log::SEVERE, "Exception during get_serial_no: %s - %s",
                         context->getContextPath().c_str(), error.what());
        return -1;
    }
}

int64_t ZAgent::origTickCount(int64_t tickCount, int64_t referenceTickCount, int64_t frequency) {
    util::TimeProvider* time = getTimeProvider();
    const int64_t ownFrequency = time != nullptr ? static_cast<int64_t>(time->getFrequency()) : 0;
    if (ownFrequency <= 0) return tickCount;
    const int64_t ticks = time->getTicks();
    // In 128 bits: a mainframe frequency times a long gap overflows 64.
    const __int128 moved = static_cast<__int128>(frequency) * (ticks - referenceTickCount) / ownFrequency;
    const int64_t answer = tickCount + static_cast<int64_t>(moved);
    if (debugFlag("debugPingNative")) {
        util::Log::logAt(zlog_, util::Log::INFO,
                         "origTickCount: %" PRId64 ", PellinTickCount: %" PRId64 ", origTLVTickCount: %" PRId64
                         ", TLVTickCount: %" PRId64 ", TLVTickCountOffset: %" PRId64 ", TLVTickFrequency: %" PRId64
                         ", PellinTickFrequency: %" PRId64 ", timeProvider=0x%016" PRIxPTR
                         ", zSecondsOffsetFromLastPing: %.6f",
                         answer, tickCount, referenceTickCount, ticks, ticks - referenceTickCount, ownFrequency,
                         frequency, reinterpret_cast<uintptr_t>(time),
                         static_cast<double>(ticks - referenceTickCount) / static_cast<double>(ownFrequency));
    }
    return answer;
}

void ZAgent::setPellinTickCount(int64_t tickCount) {
    {
        std::lock_guard<std::mutex> lock(tickMutex_);
        if (pendingTickCount_ == 0) pendingTickCount_ = tickCount;
    }
    tickSignal_.notify_all();
}

// ---- AbstractZosAgent ------------------------------------------------------------------------------

FILE* ZAgent::writeInitMessage(FILE* file, zos::DumpedAddressSpace* space) {
    // The data collector writes its own init message and those of its sub-agents.
    auto* dumped = dynamic_cast<DumpedCollector*>(space);
    return dumped != nullptr ? static_cast<FILE*>(dumped->getCollector().writeInitRecords(file)) : file;
}

void* ZAgent::appendEventDump(void* file, const std::string& bytes) {
    if (file == nullptr || bytes.empty()) return file;
    std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE*>(file));
    std::fflush(static_cast<FILE*>(file));
    return file;
}

bool ZAgent::start() {
    util::Log* log = zlog_;
    try {
        const bool made = seams_.createListeners ? seams_.createListeners(*this) : createConfiguredListeners(*this);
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
        registerCallbacks();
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
            crashHandler_.reset();
            crashHandler_.reset(new agent::crashhandler::WindowsCrashHandler(log, directory.c_str(), this, nullptr));
        }
        registerBuiltInTransformations();
        return isStarted();
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s", error.what());
        return false;
    }
}

void ZAgent::registerBuiltInTransformations() {
    handler::MessageFactory* factory = factories_->getDefaultFactory();
    if (factory == nullptr || factory->getHandler() == nullptr) return;
    std::unique_ptr<model::AddressSpace> space(model::AddressSpace::createAddressSpace(model::AddressSpace::CICS, this, 0));
    if (space == nullptr) return;
    factory->getHandler()->registerBuiltInTransformations(space.get());
    space->cleanUp();
}

handler::HandlerAgent& ZAgent::getHandlerAgent() { return *handlerAgent_; }

handler::MessageFactoryList& ZAgent::getReaderFactories() {
    if (factories_->isQueued()) return *factories_;
    if (readerSlot.registry != readerFactories_ || readerSlot.factories == nullptr) {
        readerSlot.release();
        readerSlot.factories.reset(new handler::ReaderFactories(*factories_));
        readerSlot.registry = readerFactories_;
    }
    return readerSlot.factories->get();
}

handler::MessageFactory* ZAgent::getMessageFactory(int32_t versionNumber) {
    if (factories_ == nullptr) return nullptr;
    // A reader's address spaces read through its own factories; any other through the agent's.
    const bool reader = readerSlot.registry == readerFactories_ && readerSlot.factories != nullptr;
    handler::MessageFactoryList& list = reader ? readerSlot.factories->get() : *factories_;
    handler::MessageFactory* factory =
        list.getFactory(static_cast<uint16_t>(protocol::osr::communication::servingProtocolVersion(versionNumber)));
    return factory != nullptr ? factory : list.getFactory(43);
}

void* ZAgent::assignHandlerThread(model::AddressSpace* space) {
    if (workers_.getWorkerCount() == 0 || ports_ == nullptr) return nullptr;
    auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space));
    return port == nullptr ? nullptr : workers_.assign(port);
}

void ZAgent::publishAddressSpace(model::AddressSpace* space) {
    if (ports_ == nullptr || space == nullptr || space->getHandlerThread() == nullptr) return;
    if (auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space))) port->publish();
}

namespace {

// The port of a deleted address space, given up on the worker thread that handled its messages:
// after everything the worker still had of that address space.
class RetirePortCommand : public handler::threading::events::AbstractCommandEvent {
public:
    explicit RetirePortCommand(std::unique_ptr<ZAddressSpacePort> port) : port_(std::move(port)) {}
    void execute() override { port_.reset(); }

private:
    std::unique_ptr<ZAddressSpacePort> port_;
};

}  // namespace

void ZAgent::releaseHandlerThread(model::AddressSpace* space, void* thread) {
    if (ports_ == nullptr) return;
    if (auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space))) workers_.release(port);
    std::unique_ptr<ZAddressSpacePort> retired = ports_->take(space);
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    if (retired == nullptr || worker == nullptr) return;
    auto* command = new RetirePortCommand(std::move(retired));
    if (!worker->post(command)) delete command;
}

void ZAgent::contextEnded(model::AddressSpace* space, context::CicsContext* context) {
    if (ports_ == nullptr) return;
    if (ZAddressSpacePort* port = ports_->find(space)) port->forgetContext(context);
}

bool ZAgent::postMessages(void* thread, std::vector<protocol::osr::communication::MessageHeader*>* messages,
                          base::PendingCount* processor) {
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    auto* handling = dynamic_cast<processor::AgentEventProcessor*>(processor);
    if (worker == nullptr || messages == nullptr || handling == nullptr) return false;
    if (auto* frame = handler::threading::FrameHandOver::openFor(handling)) {
        frame->hold(worker, messages->begin(), messages->end());
        delete messages;
        return true;
    }
    std::vector<base::CommandMessage*> batch(messages->begin(), messages->end());
    auto* command = new handler::threading::events::MessageListCommandEvent(std::move(batch), handling);
    // The command owns the messages from here on; one that is refused takes them with it.
    messages->clear();
    if (worker->post(command)) {
        delete messages;
        return true;
    }
    util::Log::logAt(zlog_, util::Log::WARNING, "The handler thread refused %i messages; they are dropped.",
                     static_cast<int>(command->size()));
    for (size_t i = 0; i < command->size(); ++i) handling->removePending();
    delete command;
    return false;
}

void ZAgent::registerCallbacks() {
    setCaptureCallback([](bool capture, void* self) { static_cast<ZAgent*>(self)->onCapture(capture); }, this);
    setServerIdCallback([](void* self) { static_cast<ZAgent*>(self)->onServerId(); }, this);
    setDisconnectCallback([](void* self, int32_t code) { static_cast<ZAgent*>(self)->onDisconnect(code); }, this);
    setRestartCallback([](void* self) { static_cast<ZAgent*>(self)->onRestart(); }, this);
    setChainletPercentageCallback(
        [](int32_t percentage, void* self) { static_cast<ZAgent*>(self)->onChainletPercentage(percentage); }, this);
    setLogFileRequestCallback([](const char* name, void* self) { static_cast<ZAgent*>(self)->onSendLogFile(name); },
                              this);
    setLogFileListCallback([](void* self) { static_cast<ZAgent*>(self)->onListLogFiles(); }, this);
    for (const PropertySet& set : PROPERTY_SETS) {
        registerPropertyCallback(
            util::String(set.name),
            [](const util::String& name, util::TypedLinkedList<agent::CustomSensorProperty>* properties, void* self) {
                static_cast<ZAgent*>(self)->onSensorProperties(name, properties);
            },
            this);
    }
    registerSensorStateCallbacks(
        SENSOR_TYPES, [](int32_t type, int32_t state, void* self) { static_cast<ZAgent*>(self)->onSensorStatus(type, state); },
        this);
}

bool ZAgent::run() {
    util::Log* log = zlog_;
    bool failed = false;
    setRunning(true);
    util::Log::logAt(log, util::Log::INFO, "%i handler worker threads created.", static_cast<int>(workers_.getWorkerCount()));
    waitForOperatorStart();
    try {
        startListeners();
        if (getListenerCount() > 0 && allListenersStarted()) {
            metricThread_.reset(new MetricThread(*this, seams_.metricPeriod));
            metricThread_->start();
            {
                std::lock_guard<std::mutex> lock(channelStatisticsMutex_);
                channelStatistics_.setLatencyThreshold(metricThread_->getPeriod());
            }
            if (isPlaybackMode() && hasDataPipe()) {
                waitForPlaybackPipeListener();
                flushHandlerQueues();
            }
        } else {
            terminate();
        }
        joinListeners();
    } catch (const std::exception& error) {
        util::Log::logAt(log, util::Log::SEVERE, "%s", error.what());
        failed = true;
    }
    if (metricThread_ != nullptr) metricThread_->shutdown();
    metricThread_.reset();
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

void ZAgent::flushHandlerQueues() {
    if (isPlaybackMode()) {
        util::Log::logAt(zlog_, util::Log::INFO, "playback: flushing the handler thread queues...");
        for (int i = 0; i < 3; ++i) {
            workers_.drain();
            pause(1000000);
        }
        util::Log::logAt(zlog_, util::Log::INFO, "playback: ...handler thread queues are flushed");
    } else {
        workers_.drain();
    }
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
    endCollectorWait(REGISTRATION_GRACE_MICROS);
    // A getTimestamp waiting for the mainframe side gives up at once.
    tickSignal_.notify_all();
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
    protocol::osr::outbound::publishConnectEvent(&target, client, nullptr, static_cast<uint32_t>(getServerId()), zlog_);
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

void ZAgent::onCrash(util::Log* /*log*/) { terminate(); }

bool ZAgent::sendToAll(protocol::osr::outbound::BaseEvent* event) {
    zos::OutboundChannel* channel = getOutboundChannel();
    if (channel == nullptr) {
        delete event;
        return false;
    }
    channel->sendEvent(event, nullptr);
    return true;
}

// ---- collector notifications ------------------------------------------------------------------------

void ZAgent::publishDisconnect() {
    if (getOutboundChannel() != nullptr) {
        util::Log::logAt(zlog_, util::Log::INFO, "Publishing disconnect message to all the Pellin Agents, ServerID[%x], ",
                         static_cast<unsigned>(getServerId()));
        sendToAll(new protocol::osr::outbound::DisconnectEvent());
    }
    markAllDisconnected();
    getClientManager().deleteDisconnectedThreads();
}

void ZAgent::onCapture(bool capture) {
    util::Log::logAt(zlog_, util::Log::CONFIG, "ZAgent capturing ............ %s", capture ? "enabled" : "disabled");
    const bool was = captureFlag_.exchange(capture);
    if (capture && !was) {
        publishConnectEvent(nullptr);
    } else if (!capture && was) {
        publishDisconnect();
    }
}

void ZAgent::onServerId() {
    collectorConnected_.store(true);
    publishConnectEvent(nullptr);
}

void ZAgent::onDisconnect(int32_t commandCode) {
    util::Log::logAt(zlog_, util::Log::INFO, "Agent disconnected by command: %d", commandCode);
    collectorConnected_.store(false);
    const char* reason = commandCode == COMMAND_INSTRUMENTATION_DISABLED ? "instrumentation disabled."
                         : commandCode == COMMAND_FAILOVER                ? "a collector failover"
                                                                          : "a collector disconnection";
    util::Log::logAt(zlog_, util::Log::INFO, "The TolvarAgent was disconnected from the collector due to %s.", reason);
    publishDisconnect();
}

void ZAgent::onRestart() {
    util::Log::logAt(zlog_, util::Log::INFO, "Sending a restart event to the PellinAgent.");
    sendToAll(new protocol::osr::outbound::TerminationEvent(protocol::osr::outbound::TerminationEvent::RESTART_REQUESTED));
    pause(RESTART_PAUSE_MICROS);
    util::Log::logAt(zlog_, util::Log::INFO, "Agent restart is requested, restarting TolvarAgent");
    if (service_ != nullptr) service_->requestRestart();
}

void ZAgent::onChainletPercentage(int32_t thousandths) {
    // A negative value would wrap to a huge one, which the filter refuses as above 100 %.
    const uint16_t old = handler::setKeepPercentage(static_cast<uint32_t>(thousandths));
    const uint16_t now = handler::getKeepPercentage();
    if (now != old) {
        util::Log::logAt(zlog_, util::Log::INFO, "Chainlet (keep) percentage changed from %d%% to %d%%", old, now);
    }
}

void ZAgent::onListLogFiles() {
    util::Log::logAt(zlog_, util::Log::FINE, "Handling list log files message to be sent to the PellinAgent.");
    if (getOutboundChannel() == nullptr) return;
    util::Log::logAt(zlog_, util::Log::FINE, "Publishing list log files message to PellinAgent.");
    sendToAll(new protocol::osr::outbound::ListLogFilesEvent(ASCII_CCSID));
}

void ZAgent::onSendLogFile(const char* name) {
    util::Log::logAt(zlog_, util::Log::FINE, "Handling send log file message to be sent to the PellinAgent.");
    if (getOutboundChannel() == nullptr || name == nullptr) return;
    const char* bang = std::strchr(name, '!');
    if (bang == nullptr) return;
    const util::String hostNamePid(std::string(name, static_cast<size_t>(bang - name)).c_str());
    const std::string fileName(bang + 1);
    zos::ManagedClient* client = getClientByHostNamePid(hostNamePid);
    if (client == nullptr) {
        util::Log::logAt(zlog_, util::Log::WARNING, "No mainframe-side agent %s for the log file request.",
                         hostNamePid.c_str());
        return;
    }
    if (util::Log::isLoggable(zlog_, util::Log::FINEST)) {
        util::Log::logAt(zlog_, util::Log::FINEST,
                         "Publishing send log file message to Proxy Agent[%s], listener=0x%" PRIxPTR ", localfName=%s",
                         hostNamePid.c_str(), reinterpret_cast<uintptr_t>(client), fileName.c_str());
    } else {
        util::Log::logAt(zlog_, util::Log::FINE, "Publishing send log file message to Proxy Agent.");
    }
    sendEventToClient(client, new protocol::osr::outbound::SendLogFileEvent(fileName, ASCII_CCSID));
}

void ZAgent::onSensorStatus(int32_t sensorType, int32_t state) {
    if (getOutboundChannel() == nullptr) return;
    const uint32_t type = static_cast<uint32_t>(sensorType);
    using Status = protocol::osr::outbound::INXI_SensorStatusEvent;
    switch (type) {
        case Status::SENSOR_CICS:
            util::Log::logAt(zlog_, util::Log::CONFIG, "SENSOR_CICS ................. %02x", state);
            break;
        case Status::SENSOR_IMS_CONNECT:
            util::Log::logAt(zlog_, util::Log::CONFIG, "SENSOR_IMS_CONNECT .......... %02x", state);
            break;
        case Status::SENSOR_IMS_CONTROL:
            util::Log::logAt(zlog_, util::Log::CONFIG, "SENSOR_IMS_CONTROL  ......... %02x", state);
            break;
        case Status::SENSOR_IMS:
            util::Log::logAt(zlog_, util::Log::CONFIG, "SENSOR_IMS .................. %02x", state);
            break;
        default:
            util::Log::logAt(zlog_, util::Log::WARNING, "Sensor state for unknown sensorType received: %d, state: %02x",
                             sensorType, state);
            break;
    }
    auto* list = new protocol::osr::outbound::ZEventListEvent();
    list->addEvent(new Status(type, static_cast<uint32_t>(state)));
    lastSensorStatus_.reset(list->newInstance());
    sendToAll(list);
}

void ZAgent::onSensorProperties(const util::String& name,
                                util::TypedLinkedList<agent::CustomSensorProperty>* properties) {
    const PropertySet* set = nullptr;
    for (const PropertySet& candidate : PROPERTY_SETS) {
        if (name == candidate.name) set = &candidate;
    }
    if (set == nullptr || properties == nullptr) return;
    using Property = protocol::osr::outbound::SensorProperty;
    using protocol::osr::StringConv;
    std::unique_ptr<protocol::osr::outbound::ZEventListEvent> list(new protocol::osr::outbound::ZEventListEvent());
    std::vector<int32_t> subAgents;
    uint32_t rollup = 0;
    for (util::TypedLinkedList<agent::CustomSensorProperty>::Iterator walk(*properties); walk.hasNext();) {
        const agent::CustomSensorProperty& received = walk.next();
        const char* propertyName = received.name.c_str();
        Property converted;
        converted.name = StringConv::toEbcdic(propertyName);
        switch (received.type) {
            case agent::CustomSensorProperty::TYPE_BOOL:
                converted.kind = Property::BOOLEAN;
                converted.boolValue = received.getBool();
                util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s = %s [%s]", propertyName,
                                 converted.boolValue ? "true" : "false", "bool");
                if (std::strcmp(propertyName, "DB2.RollupEnabled") == 0 && converted.boolValue) rollup |= 1;
                if (std::strcmp(propertyName, "DLI.RollupEnabled") == 0 && converted.boolValue) rollup |= 2;
                break;
            case agent::CustomSensorProperty::TYPE_INT:
                converted.kind = Property::INTEGER;
                converted.intValue = received.value;
                util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s = %d [%s]", propertyName, received.value,
                                 "int32");
                break;
            case agent::CustomSensorProperty::TYPE_STRING: {
                converted.kind = Property::TEXT;
                const char* text = received.strings.size() > 0 ? received.strings.get(0).c_str() : "";
                converted.text = StringConv::toEbcdic(text);
                if (*text != '\0') {
                    util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s = %s [%s]", propertyName, text,
                                     "string");
                }
                break;
            }
            case agent::CustomSensorProperty::TYPE_STRING_LIST:
                converted.kind = Property::TEXT_LIST;
                if (received.strings.size() == 0) {
                    util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s contains an empty list.", propertyName);
                }
                for (uint32_t i = 0; i < received.strings.size(); ++i) {
                    const char* text = received.strings.get(i).c_str();
                    converted.texts.push_back(StringConv::toEbcdic(text));
                    util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s[%d] = %s [%s]", propertyName,
                                     static_cast<int>(i), text, "string from string list");
                }
                break;
            case agent::CustomSensorProperty::TYPE_INT_LIST:
                converted.kind = Property::INTEGER_LIST;
                if (received.ints.size() == 0) {
                    util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s contains an empty list.", propertyName);
                }
                for (uint32_t i = 0; i < received.ints.size(); ++i) {
                    const int32_t value = received.ints.get(i);
                    converted.ints.push_back(value);
                    subAgents.push_back(value);
                    util::Log::logAt(zlog_, util::Log::CONFIG, "SensorProperty: %s[%i] = %08X [%s]", propertyName,
                                     static_cast<int>(i), static_cast<unsigned>(value), "integer from integer list");
                }
                break;
            default:
                // A property of a type the mainframe side does not know is not sent.
                continue;
        }
        list->addEvent(new protocol::osr::outbound::SensorPropertyEvent(set->group, converted));
    }
    lastSensorProperties_.reset(list->newInstance());
    sendToAll(list.release());
    for (int32_t id : subAgents) {
        auto* space = dynamic_cast<model::AbstractSubAgentAddressSpace*>(getClientManager().getSubAgentBySubAgentId(id));
        if (space == nullptr) continue;
        space->setDb2RollupEnabled((rollup & 1) != 0);
        space->setDliRollupEnabled((rollup & 2) != 0);
        const std::string description = space->toString();
        util::Log::logAt(zlog_, util::Log::FINE, "DB2AggEnabled=%s for %s", (rollup & 1) != 0 ? "true" : "false",
                         description.c_str());
        util::Log::logAt(zlog_, util::Log::FINE, "DLIAggEnabled=%s for %s", (rollup & 2) != 0 ? "true" : "false",
                         description.c_str());
    }
}

// ---- pings, log commands, metrics ---------------------------------------------------------------

void ZAgent::scheduleRemotePing(int64_t time, uint32_t subAgentId) {
    agent::communication::EventSender* sender = getEventSender();
    if (sender == nullptr) {
        util::Log::logAt(zlog_, util::Log::SEVERE, "Remote ping event sending later failed, due to no eventSender.");
        return;
    }
    RemotePingEventProvider* provider = remotePings_.add(this, static_cast<uint64_t>(time), sender);
    if (provider == nullptr) {
        util::Log::logAt(zlog_, util::Log::SEVERE,
                         "Remote ping event sending later failed, due to no RemotePingEventProvider.");
        return;
    }
    // A hand-over the sender refuses leaves nobody holding the provider: it counts as done, so that
    // the clean-up deletes it, and the lost ping is told.
    if (!sender->addPendingEvent(provider, static_cast<int32_t>(subAgentId))) {
        provider->setPending(false);
        provider->setTickCount(0);
        util::Log::logAt(zlog_, util::Log::WARNING, "Remote ping event for sub-agent %x not sent: the event sender is full.",
                         static_cast<unsigned>(subAgentId));
    }
}

void ZAgent::queueLogCommand(const std::string& text, int32_t level) {
    if (!util::Log::isLoggable(zlog_, level)) return;
    auto* command = new handler::threading::events::LogCommandEvent(zlog_, text, level);
    if (!workers_.postGeneral(command)) {
        delete command;
        util::Log::logAt(zlog_, level, "%s", text.c_str());
    }
}

ZAgent::MetricMap ZAgent::buildMetricMap(const ZAgentMetrics& metrics) {
    return MetricMap{{METRIC_DATA_RATE, metrics.dataRate},
                     {METRIC_CPU_PERCENT, metrics.cpuPercent},
                     {METRIC_MEMORY, metrics.memoryMiB},
                     {METRIC_SUBAGENTS, metrics.subAgents},
                     {METRIC_STARTED_PATHS, metrics.startedPaths},
                     {METRIC_ENTERS, metrics.enters},
                     {METRIC_MESSAGES, metrics.messages},
                     {METRIC_SQL_ATTACHMENTS, metrics.sqlAttachments},
                     {METRIC_DLI_ATTACHMENTS, metrics.dliAttachments}};
}

ZAgentMetrics ZAgent::collectMetrics(bool connected) {
    uint32_t subAgents = 0;
    model::ChannelStatistics sum = getClientManager().collectStatistics(connected, subAgents);
    model::ChannelStatistics copy;
    {
        std::lock_guard<std::mutex> lock(channelStatisticsMutex_);
        copy = channelStatistics_;
        channelStatistics_.reset();
    }
    copy.add(sum);
    ZAgentMetrics metrics;
    metrics.dataRate = model::ChannelStatistics::computeRate(copy.getByteCount(), copy.getInterval());
    if (connected) {
        zos::ProcessUsage usage;
        collectProcessMetrics(sampleProcess(), usage);
        metrics.cpuPercent = static_cast<uint64_t>(usage.cpuPercent + 0.5);
        metrics.memoryMiB = usage.memoryMiB;
    }
    metrics.subAgents = subAgents;
    metrics.startedPaths = copy.getCounter(model::ChannelStatistics::STARTED_PATHS);
    metrics.enters = copy.getCounter(model::ChannelStatistics::METHOD_ENTRIES);
    metrics.messages = copy.getCounter(model::ChannelStatistics::MESSAGING);
    metrics.sqlAttachments = copy.getCounter(model::ChannelStatistics::STATIC_SQL);
    metrics.dliAttachments = copy.getCounter(model::ChannelStatistics::DLI);
    return metrics;
}

ZAgent::MetricMap ZAgent::provideMetrics() {
    const bool connected = isServerConnected();
    const ZAgentMetrics metrics = collectMetrics(connected);
    const MetricMap map = buildMetricMap(metrics);
    if (connected && getEventSender() != nullptr) sendMetrics(static_cast<uint32_t>(-1), METRIC_GROUP, map);
    if (debugFlag("debugHostMetricsNative")) {
        util::Log::logAt(zlog_, util::Log::INFO,
                         "Subagents metrics: numSubagents=%i numStartPaths=%i numEnters=%i numMessages=%i numSqlAtts=%i "
                         "numDliAtts=%i",
                         static_cast<int>(metrics.subAgents), static_cast<int>(metrics.startedPaths),
                         static_cast<int>(metrics.enters), static_cast<int>(metrics.messages),
                         static_cast<int>(metrics.sqlAttachments), static_cast<int>(metrics.dliAttachments));
    }
    metricCount_.fetch_add(1);
    return map;
}

// ---- AddressSpaceHost -------------------------------------------------------------------------------

bool ZAgent::getBoolean(const char* key, bool defaultValue) {
    if (zconfiguration_ == nullptr || key == nullptr) return defaultValue;
    if (std::strcmp(key, "testdb2agg") == 0) return zconfiguration_->isTestDb2Aggregation();
    if (std::strcmp(key, "testdliagg") == 0) return zconfiguration_->isTestDliAggregation();
    if (std::strcmp(key, "autoimsdisable") == 0) return zconfiguration_->isAutomaticImsDisable();
    return defaultValue;
}

int32_t ZAgent::getTransactionTimeout() {
    const int64_t seconds = zconfiguration_ != nullptr ? zconfiguration_->getTransactionTimeout() : 60;
    return seconds > 0 && seconds < INT32_MAX ? static_cast<int32_t>(seconds) : 60;
}

bool ZAgent::isDebugFlag(const char* name) { return name != nullptr && debugFlag(name); }

uint32_t ZAgent::getRoadSettings() {
    const uint32_t version = agent::SettingsVersion::current();
    const uint64_t snapshot = roadSettings_.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(snapshot >> 32) == version) return static_cast<uint32_t>(snapshot);
    const agent::DebugFlags* flags = zconfiguration_ != nullptr ? zconfiguration_->getDebugFlags() : nullptr;
    uint32_t bits = 0;
    if (flags != nullptr) {
        bits |= flags->debugChainletNXINative ? DEBUG_CHAINLET : 0u;
        bits |= flags->debugTaggingNXINative ? DEBUG_TAGGING : 0u;
        bits |= flags->debugTolvarSequenceNumbersNative ? DEBUG_SEQUENCE_NUMBERS : 0u;
    }
    if (zconfiguration_ != nullptr) {
        bits |= zconfiguration_->isTestDb2Aggregation() ? TEST_DB2_ROLLUP : 0u;
        bits |= zconfiguration_->isTestDliAggregation() ? TEST_DLI_ROLLUP : 0u;
    }
    roadSettings_.store((static_cast<uint64_t>(version) << 32) | bits, std::memory_order_relaxed);
    return bits;
}

void ZAgent::endPath(agent::Chainlet* chainlet) {
    if (chainlet != nullptr) chainlet->endPath();
}

void ZAgent::sendDBStatementAggregate(agent::Chainlet* chainlet, const std::string& name, int32_t poolId, uint8_t kind,
                                      int32_t blockCount, const agent::Chainlet::StatisticsBlock* blocks,
                                      int32_t entryCount, const agent::Chainlet::ExtraEntry* entries) {
    if (chainlet == nullptr) return;
    chainlet->sendDBStatementAggregate(util::String(name.c_str()), poolId, kind, blockCount, blocks, entryCount,
                                       entries);
}

bool ZAgent::sendConnectionPool(agent::Chainlet* chainlet,
                                const agent::communication::event::ConnectionPoolArguments& arguments) {
    return chainlet != nullptr && chainlet->sendConnectionPool(arguments);
}

void ZAgent::queueUnInit(uint16_t asid) {
    zos::OutboundChannel* channel = getOutboundChannel();
    if (channel != nullptr) channel->sendEvent(new protocol::osr::outbound::UnInitEvent(asid), nullptr);
}

bool ZAgent::sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics) {
    agent::communication::EventSender* sender = getEventSender();
    if (sender == nullptr) return false;
    agent::communication::event::MetricsArguments::Map map(agent::Agent::getPool(), false, "ZAgent_metrics");
    for (const auto& entry : metrics) map.put(static_cast<int32_t>(entry.first), static_cast<int64_t>(entry.second));
    agent::communication::event::MetricsArguments arguments;
    arguments.subAgentId = static_cast<int32_t>(subAgentId);
    arguments.flag = subsystemType;
    arguments.metrics = &map;
    technology::shared::event::MetricsEventProvider provider;
    return sender->sendEvent(provider, arguments);
}

bool ZAgent::sendPing(uint32_t subAgentId, int64_t time) {
    agent::communication::EventSender* sender = getEventSender();
    if (sender == nullptr) return false;
    RemotePingEventProvider provider(this, sender);
    provider.setTickCount(static_cast<uint64_t>(time));
    const technology::shared::event::PingEventProvider::Arguments arguments(static_cast<int32_t>(subAgentId));
    return sender->sendEvent(provider, arguments);
}

bool ZAgent::isTestOrPlaybackMode() {
    return zconfiguration_ != nullptr && (zconfiguration_->isTestMode() || zconfiguration_->isPlaybackMode());
}

// ---- ListenerHost -------------------------------------------------------------------------------------

zos::ClientDataCollector* ZAgent::asClientDataCollector(processor::AddressSpacePort* space) {
    auto* port = dynamic_cast<ZAddressSpacePort*>(space);
    return port == nullptr ? nullptr : port->asDataCollector();
}

void ZAgent::holdDataCollector(processor::AddressSpacePort* space) {
    model::AddressSpace* collector = space == nullptr ? nullptr : space->asModel();
    if (collector != nullptr && collector != loggerSpace_.get()) ports_->hold(collector);
}

// A data collector ends with the last connection that speaks for it, and its sub-agents with it.
// Its port (with the client manager's view of it) goes with it, or after the handler worker that
// served it when there is one; no client thread holds the port any more.
void ZAgent::releaseDataCollector(processor::AddressSpacePort* space) {
    model::AddressSpace* collector = space == nullptr ? nullptr : space->asModel();
    if (collector == nullptr || collector == loggerSpace_.get()) return;
    if (!ports_->letGo(collector)) return;
    // Off its handler worker before its destructor starts: a reap pass of that worker may be
    // calling into it, and the release waits that pass out.
    collector->unregisterFromHandlerThread();
    delete collector;
    ports_->forgetDeleted(collector);
}

void ZAgent::acceptReply(base::ZEventType* reply) {
    auto* noop = dynamic_cast<protocol::osr::outbound::ControllerNoopEvent*>(reply);
    if (noop != nullptr) setPellinTickCount(static_cast<int64_t>(noop->getReply()));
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
