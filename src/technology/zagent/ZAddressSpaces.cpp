#include "technology/zagent/ZAddressSpaces.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "agent/DebugFlags.h"
#include "agent/SettingsVersion.h"
#include "technology/zagent/ZAgent.h"
#include "technology/zagent/ZAgentPorts.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/handler/LaterMessageHandlers.h"
#include "technology/zagent/handler/MessageFactoryList.h"
#include "technology/zagent/handler/threading/HandlerWorkerThread.h"
#include "technology/zagent/handler/threading/events/CommandEvents.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Log.h"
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

// The reader factory lists that the threads' slots hold, as the agent sees them.
thread_local ReaderSlot readerSlot;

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

ZAddressSpaces::ZAddressSpaces(ZAgent& agent)
    : agent_(agent),
      log_(agent.getLog()),
      configuration_(static_cast<const ZAgent&>(agent).getConfiguration()),
      chainletFilter_(new handler::ChainletFilterHandler(log_)) {}

ZAddressSpaces::~ZAddressSpaces() = default;

bool ZAddressSpaces::createWorkers() {
    if (!workerThreadsWanted()) return false;
    const int64_t count = configuration_ != nullptr ? configuration_->getWorkerThreadCount() : 0;
    workers_.createWorkers(static_cast<uint16_t>(count > 0 && count < 0xFFFF ? count : 0));
    return true;
}

void ZAddressSpaces::createHandlers() {
    handlerAgent_.reset(new ZHandlerAgent(agent_));
    ports_.reset(new ZAgentPorts(agent_));
    const bool queued =
        configuration_ != nullptr &&
        handler::MessageFactoryList::chooseQueuedFamily(
            configuration_->isQueuedMessageFactory(), configuration_->isQueuedPooledMessageFactory(),
            configuration_->getWorkerThreadCount(), handler::threading::defaultWorkerThreadCount(), log_);
    handler::HandlerAgent* handlers = handlerAgent_.get();
    factories_.reset(new handler::MessageFactoryList(
        queued, [handlers](uint16_t version) { return handler::newMessageHandler(handlers, version); }));
    readerFactories_ = std::make_shared<ReaderFactoryRegistry>(ports_.get());
    subAgentIds_.init(this, &agent_.getClientManager());
    loggerSpace_.reset(model::AddressSpace::createAddressSpace(model::AddressSpace::DATA_COLLECTOR, this, 0));
    if (loggerSpace_ != nullptr) {
        loggerSpace_->setSubsystemType(model::AddressSpace::DATA_COLLECTOR);
        loggerSpace_->setCcsid(ZAgent::ASCII_CCSID);
        loggerSpace_->parseVersion("07.02.00");
        loggerSpace_->setSubAgentId(loggerSpace_->generateAgentId());
    }
}

void ZAddressSpaces::detachReaders() {
    if (readerFactories_ != nullptr) readerFactories_->detach();
}

void ZAddressSpaces::drainWorkers() {
    if (workerThreadsWanted()) {
        util::Log::logAt(log_, util::Log::INFO, "Flushing all the handler worker threads.");
        workers_.drain();
        util::Log::logAt(log_, util::Log::INFO, "Handler worker thread are flushed.");
    } else {
        util::Log::logAt(log_, util::Log::INFO, "No handler worker threads are present. Flush not required.");
    }
}

void ZAddressSpaces::cleanUpLoggerSpace() {
    util::Log::logAt(log_, util::Log::INFO, "Cleaning up logger address space.");
    if (loggerSpace_ != nullptr) {
        loggerSpace_->unregisterFromHandlerThread();
        loggerSpace_->cleanUp();
    }
    loggerSpace_.reset();
    util::Log::logAt(log_, util::Log::INFO, "Logger address space is cleaned up.");
}

util::Log* ZAddressSpaces::getLog() { return log_; }

int64_t ZAddressSpaces::now() { return agent_.now(); }

agent::Chainlet* ZAddressSpaces::getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) {
    return agent_.agent::Agent::getOrCreateChainlet(key, subAgentId);
}

void ZAddressSpaces::removeChainlet(const agent::ChainletId& key) { agent_.agent::Agent::removeChainlet(key); }

bool ZAddressSpaces::unregisterSubAgent(int32_t subAgentId) { return agent_.unregisterSubAgent(subAgentId); }

bool ZAddressSpaces::hasEventSender() { return agent_.getEventSender() != nullptr; }

bool ZAddressSpaces::sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics) {
    return agent_.getMetrics().sendMetrics(subAgentId, subsystemType, metrics);
}

bool ZAddressSpaces::sendPing(uint32_t subAgentId, int64_t time) {
    return agent_.getRemoteClock().sendPing(subAgentId, time);
}

void ZAddressSpaces::scheduleRemotePing(int64_t time, uint32_t subAgentId) {
    agent_.getRemoteClock().scheduleRemotePing(time, subAgentId);
}

bool ZAddressSpaces::isPlnSimMode() { return agent_.isPellinSimMode(); }

void ZAddressSpaces::setPellinPingTime(int64_t tickCount) { agent_.getRemoteClock().setLastPingTime(tickCount); }

bool ZAddressSpaces::workerThreadsWanted() const {
    if (configuration_ == nullptr) return false;
    const int64_t count = configuration_->getWorkerThreadCount();
    return (configuration_->isQueuedMessageFactory() &&
            (handler::threading::defaultWorkerThreadCount() > 0 || count > 1)) ||
           count > 1;
}

model::AddressSpace* ZAddressSpaces::createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                      const std::string& hostName) {
    auto* origin = dynamic_cast<listener::AbstractClientSocketListenerThread*>(
        static_cast<processor::ReaderPort*>(message.getOwner()));
    if (message.getSubsystemType() == model::AddressSpace::DATA_COLLECTOR) {
        // A data collector that connects again while its old connection is open takes up its
        // address space: the new connection holds it from here on, beside the old one.
        model::AddressSpace* known = agent_.getClientManager().holdDataCollectorOf(
            util::String(hostName.c_str()), message.getAsid(),
            [this](zos::ClientDataCollector& collector) { ports_->hold(collector.asAddressSpace()); });
        if (known != nullptr) {
            util::Log::logAt(log_, util::Log::INFO, "Capture=%d for all subagents owned by this Osr [%s]",
                             agent_.getNotifications().isCaptureOn() ? 1 : 0, known->toString().c_str());
            if (origin != nullptr) {
                origin->adoptOsrAddressSpace(ports_->portOf(known));
            } else {
                ports_->letGo(known);
            }
            return known;
        }
    } else if (dynamic_cast<model::OsrAddressSpace*>(message.getAddressSpace()) == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Could not create subagent[%s], since parent Osr could not be located.",
                         message.toString().c_str());
        return nullptr;
    } else if (!replaceSubAgentAt(message)) {
        return nullptr;
    }
    ClientDirectory directory(agent_.getClientManager());
    model::AddressSpace* space = model::createAddressSpace(*this, directory, message, hostName);
    if (space != nullptr && origin != nullptr && space->isDataCollector()) {
        origin->setOsrAddressSpace(ports_->portOf(space));
    }
    return space;
}

// A region whose ASID its data collector already knows: an IMS region is refused; any other
// replaces the one it knows, which is unregistered (its uninit was missed).
bool ZAddressSpaces::replaceSubAgentAt(const protocol::osr::communication::InitMessage& message) {
    auto* collector = dynamic_cast<model::OsrAddressSpace*>(message.getAddressSpace());
    model::AddressSpace* existing = collector->getSubAgentAddressSpace(message.getAsid());
    if (existing == nullptr) {
        util::Log::logAt(log_, util::Log::FINER, "No address space was located in the Osr for %s:%i.",
                         collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
        return true;
    }
    util::Log::logAt(log_, util::Log::FINER, "An address space exists in the Osr for for %s:%i.",
                     collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
    if (existing->isImsControlRegion() || existing->isImsApplicationRegion()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Trying to initialize a second instance of an IMS address space. This initialization is "
                         "blocked. Disable any extra OSR jobs from this IMS Address space. Address space data: %s "
                         "subAgentId=%x, OSR Address space data=%s",
                         existing->toString().c_str(), existing->getSubAgentId(), collector->toString().c_str());
        return false;
    }
    util::Log::logAt(log_, util::Log::INFO,
                     "Trying to initialize an initialized CICS address space[%d]. UnInit was missed somehow. Creating "
                     "new AddressSpace, old one will be orphaned",
                     static_cast<int>(message.getAsid()));
    collector->unregisterSubAgent(existing, true);
    return true;
}

int32_t ZAddressSpaces::getSerialNumber(context::CicsContext* context, int32_t methodId, const uint8_t* key,
                                model::AddressSpace* space) {
    if (methodId < 0 || context == nullptr || !agent_.isCapturing()) return -1;
    const bool debug = agent_.debugFlag("debugChainletNXINative");
    try {
        int32_t serial = -1;
        agent::Chainlet* path = context->getPath();
        if (path != nullptr && path->isStarted()) {
            serial = path->nextSerialNumber();
        } else if (context->getMethodDepth() == 0) {
            if (path == nullptr && key != nullptr) path = context->getOrCreateChainletId(this, key, space);
            if (path == nullptr) {
                if (debug) {
                    util::Log::logAt(log_, util::Log::INFO,
                                     "nxi.get_serial_no: failed to create Chainlet: method_id=%d", methodId);
                }
                return -1;
            }
            if (!path->isStarted()) {
                const util::StringParam empty{"", 0, ZAgent::ASCII_CCSID};
                util::TimeProvider* time = agent_.getTimeProvider();
                serial = path->startRootPath(0, empty, empty, 0, time != nullptr ? time->getTicks() : 0);
            } else {
                serial = path->nextSerialNumber();
            }
        }
        if (debug) {
            util::Log::logAt(log_, util::Log::INFO, "nxi.get_serial_no: serial_no=%d, method_id=%d, tag_id=%d", serial,
                             methodId, path != nullptr ? path->getTagId() : -1);
        }
        return serial < 0 ? -1 : serial;
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::SEVERE, "Exception during get_serial_no: %s - %s",
                         context->getContextPath().c_str(), error.what());
        return -1;
    }
}

void* ZAddressSpaces::appendEventDump(void* file, const std::string& bytes) {
    if (file == nullptr || bytes.empty()) return file;
    std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE*>(file));
    std::fflush(static_cast<FILE*>(file));
    return file;
}

void ZAddressSpaces::registerBuiltInTransformations() {
    handler::MessageFactory* factory = factories_->getDefaultFactory();
    if (factory == nullptr || factory->getHandler() == nullptr) return;
    std::unique_ptr<model::AddressSpace> space(
        model::AddressSpace::createAddressSpace(model::AddressSpace::CICS, this, 0));
    if (space == nullptr) return;
    factory->getHandler()->registerBuiltInTransformations(space.get());
    space->cleanUp();
}

handler::HandlerAgent& ZAddressSpaces::getHandlerAgent() { return *handlerAgent_; }

handler::MessageFactoryList& ZAddressSpaces::getReaderFactories() {
    if (factories_->isQueued()) return *factories_;
    if (readerSlot.registry != readerFactories_ || readerSlot.factories == nullptr) {
        readerSlot.release();
        readerSlot.factories.reset(new handler::ReaderFactories(*factories_));
        readerSlot.registry = readerFactories_;
    }
    return readerSlot.factories->get();
}

handler::MessageFactory* ZAddressSpaces::getMessageFactory(int32_t versionNumber) {
    if (factories_ == nullptr) return nullptr;
    // A reader's address spaces read through its own factories; any other through the agent's.
    const bool reader = readerSlot.registry == readerFactories_ && readerSlot.factories != nullptr;
    handler::MessageFactoryList& list = reader ? readerSlot.factories->get() : *factories_;
    handler::MessageFactory* factory =
        list.getFactory(static_cast<uint16_t>(protocol::osr::communication::servingProtocolVersion(versionNumber)));
    return factory != nullptr ? factory : list.getFactory(43);
}

void* ZAddressSpaces::assignHandlerThread(model::AddressSpace* space) {
    if (workers_.getWorkerCount() == 0 || ports_ == nullptr) return nullptr;
    auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space));
    return port == nullptr ? nullptr : workers_.assign(port);
}

void ZAddressSpaces::publishAddressSpace(model::AddressSpace* space) {
    if (ports_ == nullptr || space == nullptr || space->getHandlerThread() == nullptr) return;
    if (auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space))) port->publish();
}

void ZAddressSpaces::releaseHandlerThread(model::AddressSpace* space, void* thread) {
    if (ports_ == nullptr) return;
    if (auto* port = static_cast<ZAddressSpacePort*>(ports_->portOf(space))) workers_.release(port);
    std::unique_ptr<ZAddressSpacePort> retired = ports_->take(space);
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    if (retired == nullptr || worker == nullptr) return;
    auto* command = new RetirePortCommand(std::move(retired));
    if (!worker->post(command)) delete command;
}

void ZAddressSpaces::contextEnded(model::AddressSpace* space, context::CicsContext* context) {
    if (ports_ == nullptr) return;
    if (ZAddressSpacePort* port = ports_->find(space)) port->forgetContext(context);
}

bool ZAddressSpaces::postMessages(void* thread, std::vector<protocol::osr::communication::MessageHeader*>* messages,
                          base::PendingCount* processor) {
    auto* worker = static_cast<handler::threading::HandlerWorkerThread*>(thread);
    auto* handling = dynamic_cast<processor::AgentEventProcessor*>(processor);
    if (worker == nullptr || messages == nullptr || handling == nullptr) return false;
    std::vector<base::CommandMessage*> batch(messages->begin(), messages->end());
    auto* command = new handler::threading::events::MessageListCommandEvent(std::move(batch), handling);
    // The command owns the messages from here on; one that is refused takes them with it.
    messages->clear();
    if (worker->post(command)) {
        delete messages;
        return true;
    }
    util::Log::logAt(log_, util::Log::WARNING, "The handler thread refused %i messages; they are dropped.",
                     static_cast<int>(command->size()));
    for (size_t i = 0; i < command->size(); ++i) handling->removePending();
    delete command;
    return false;
}

void ZAddressSpaces::queueLogCommand(const std::string& text, int32_t level) {
    auto* command = new handler::threading::events::LogCommandEvent(log_, text, level);
    if (!workers_.postGeneral(command)) {
        delete command;
        util::Log::logAt(log_, level, "%s", text.c_str());
    }
}

bool ZAddressSpaces::getBoolean(const char* key, bool defaultValue) {
    if (configuration_ == nullptr || key == nullptr) return defaultValue;
    if (std::strcmp(key, "testdb2agg") == 0) return configuration_->isTestDb2Aggregation();
    if (std::strcmp(key, "testdliagg") == 0) return configuration_->isTestDliAggregation();
    if (std::strcmp(key, "autoimsdisable") == 0) return configuration_->isAutomaticImsDisable();
    return defaultValue;
}

int32_t ZAddressSpaces::getTransactionTimeout() {
    const int64_t seconds = configuration_ != nullptr ? configuration_->getTransactionTimeout() : 60;
    return seconds > 0 && seconds < INT32_MAX ? static_cast<int32_t>(seconds) : 60;
}

bool ZAddressSpaces::isDebugFlag(const char* name) { return name != nullptr && agent_.debugFlag(name); }

uint32_t ZAddressSpaces::getRoadSettings() {
    const uint32_t version = agent::SettingsVersion::current();
    const uint64_t snapshot = roadSettings_.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(snapshot >> 32) == version) return static_cast<uint32_t>(snapshot);
    const agent::DebugFlags* flags = configuration_ != nullptr ? configuration_->getDebugFlags() : nullptr;
    uint32_t bits = 0;
    if (flags != nullptr) {
        bits |= flags->debugChainletNXINative ? DEBUG_CHAINLET : 0u;
        bits |= flags->debugTaggingNXINative ? DEBUG_TAGGING : 0u;
        bits |= flags->debugTolvarSequenceNumbersNative ? DEBUG_SEQUENCE_NUMBERS : 0u;
    }
    if (configuration_ != nullptr) {
        bits |= configuration_->isTestDb2Aggregation() ? TEST_DB2_ROLLUP : 0u;
        bits |= configuration_->isTestDliAggregation() ? TEST_DLI_ROLLUP : 0u;
    }
    roadSettings_.store((static_cast<uint64_t>(version) << 32) | bits, std::memory_order_relaxed);
    return bits;
}

void ZAddressSpaces::endPath(agent::Chainlet* chainlet) {
    if (chainlet != nullptr) chainlet->endPath();
}

void ZAddressSpaces::sendDBStatementAggregate(agent::Chainlet* chainlet, const std::string& name, int32_t poolId,
                                              uint8_t kind, int32_t blockCount,
                                              const agent::Chainlet::StatisticsBlock* blocks, int32_t entryCount,
                                              const agent::Chainlet::ExtraEntry* entries) {
    if (chainlet == nullptr) return;
    chainlet->sendDBStatementAggregate(util::String(name.c_str()), poolId, kind, blockCount, blocks, entryCount,
                                       entries);
}

bool ZAddressSpaces::sendConnectionPool(agent::Chainlet* chainlet,
                                const agent::communication::event::ConnectionPoolArguments& arguments) {
    return chainlet != nullptr && chainlet->sendConnectionPool(arguments);
}

void ZAddressSpaces::queueUnInit(uint16_t asid) {
    zos::OutboundChannel* channel = agent_.getOutboundChannel();
    if (channel != nullptr) channel->sendEvent(new protocol::osr::outbound::UnInitEvent(asid), nullptr);
}

bool ZAddressSpaces::isTestOrPlaybackMode() {
    return configuration_ != nullptr && (configuration_->isTestMode() || configuration_->isPlaybackMode());
}

zos::ClientDataCollector* ZAddressSpaces::asClientDataCollector(processor::AddressSpacePort* space) {
    auto* port = dynamic_cast<ZAddressSpacePort*>(space);
    return port == nullptr ? nullptr : port->asDataCollector();
}

void ZAddressSpaces::holdDataCollector(processor::AddressSpacePort* space) {
    model::AddressSpace* collector = space == nullptr ? nullptr : space->asModel();
    if (collector != nullptr && collector != loggerSpace_.get()) ports_->hold(collector);
}

// A data collector ends with the last connection that speaks for it, and its sub-agents with it.
// Its port (with the client manager's view of it) goes with it, or after the handler worker that
// served it when there is one; no client thread holds the port any more.
void ZAddressSpaces::releaseDataCollector(processor::AddressSpacePort* space) {
    model::AddressSpace* collector = space == nullptr ? nullptr : space->asModel();
    if (collector == nullptr || collector == loggerSpace_.get()) return;
    if (!ports_->letGo(collector)) return;
    // Off its handler worker before its destructor starts: a reap pass of that worker may be
    // calling into it, and the release waits that pass out.
    collector->unregisterFromHandlerThread();
    delete collector;
    ports_->forgetDeleted(collector);
}

void ZAddressSpaces::flushHandlerQueues() {
    if (agent_.isPlaybackMode()) {
        util::Log::logAt(log_, util::Log::INFO, "playback: flushing the handler thread queues...");
        for (int i = 0; i < 3; ++i) {
            workers_.drain();
            agent_.pause(1000000);
        }
        util::Log::logAt(log_, util::Log::INFO, "playback: ...handler thread queues are flushed");
    } else {
        workers_.drain();
    }
}

}  // namespace zagent
