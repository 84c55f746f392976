/*
 * Answers what address spaces ask of their host, mostly by passing the call to the agent, its
 * clock and metrics or the message road, and decides which address space an init message gets. An
 * init either takes up a data collector that is already known or has a new space made, after a
 * region's ASID has been checked against its collector. Data collectors are counted by holder in
 * the road's space table: hold adds one, release removes one, and the last release deletes the
 * collector. The logger space stands outside that count because this object owns it. createSpaces
 * must run before the sub-agent ids or the logger space are used.
 */
#include "technology/zagent/ZAddressSpaces.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "agent/DebugFlags.h"
#include "agent/SettingsVersion.h"
#include "technology/zagent/ZAgent.h"
#include "technology/zagent/ZAgentViews.h"
#include "technology/zagent/ZMessageRoad.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace zagent {

namespace {

// The registered regions, as the client manager finds them across the data collectors.
class ClientDirectory : public model::SubAgentDirectory {
public:
    explicit ClientDirectory(zos::ClientManager& clients) : clients_(clients) {}
    model::AddressSpace* findSubAgent(const std::string& snaId, const std::string& host, uint16_t asid,
                                      bool anyAsid) override {
        // The lookup itself is not given the ASID; the match is made afterwards. A region found by
        // name and host at another ASID therefore counts as not found, unless anyAsid is set.
        model::AddressSpace* found =
            clients_.getSubAgentBySnaId(util::String(snaId.c_str()), util::String(host.c_str()), 0);
        return found != nullptr && (anyAsid || found->getAsid() == asid) ? found : nullptr;
    }

private:
    zos::ClientManager& clients_;
};

}  // namespace

// The cast to const picks the agent's const getConfiguration, because the non-const one returns
// the base agent::Configuration pointer, which does not fit configuration_.
ZAddressSpaces::ZAddressSpaces(ZAgent& agent, ZMessageRoad& road)
    : agent_(agent),
      road_(road),
      log_(agent.getLog()),
      configuration_(static_cast<const ZAgent&>(agent).getConfiguration()) {}

ZAddressSpaces::~ZAddressSpaces() = default;

void ZAddressSpaces::createSpaces() {
    // The id manager throws from its operations until this has run, so it is set up before any
    // address space exists.
    subAgentIds_.init(this, &agent_.getClientManager());
    loggerSpace_.reset(model::AddressSpace::createAddressSpace(model::AddressSpace::DATA_COLLECTOR, this, 0));
    if (loggerSpace_ != nullptr) {
        // No init message describes the logger space, so what one would normally supply, its type,
        // code page and version, is set by hand here.
        loggerSpace_->setSubsystemType(model::AddressSpace::DATA_COLLECTOR);
        loggerSpace_->setCcsid(ZAgent::ASCII_CCSID);
        loggerSpace_->parseVersion("07.02.00");
        loggerSpace_->setSubAgentId(loggerSpace_->generateAgentId());
    }
}

void ZAddressSpaces::cleanUpLoggerSpace() {
    util::Log::logAt(log_, util::Log::INFO, "Cleaning up logger address space.");
    if (loggerSpace_ != nullptr) {
        // The space leaves its handler thread before it is cleaned up and deleted, so the worker
        // is detached from it first. Afterwards getLoggerAddressSpace answers null, and a second
        // call finds nothing to do.
        loggerSpace_->unregisterFromHandlerThread();
        loggerSpace_->cleanUp();
    }
    loggerSpace_.reset();
    util::Log::logAt(log_, util::Log::INFO, "Logger address space is cleaned up.");
}

util::Log* ZAddressSpaces::getLog() { return log_; }

// Microseconds from apr_time_now, unless the agent was built with a clock of its own; code here
// should use this rather than read the system time directly.
int64_t ZAddressSpaces::now() { return agent_.now(); }

agent::Chainlet* ZAddressSpaces::getOrCreateChainlet(const agent::ChainletId& key, int32_t subAgentId) {
    // The qualified name calls the base agent's implementation directly, without virtual dispatch,
    // here and in removeChainlet.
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

void ZAddressSpaces::setPellinPingTime(int64_t tickCount, int64_t frequency) {
    agent_.getRemoteClock().setLastPingTime(tickCount, frequency);
}

model::AddressSpace* ZAddressSpaces::createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                      const std::string& hostName) {
    // The connection the init came through; it may be null, and both places that hand it a
    // collector check for that.
    listener::AbstractClientSocketListenerThread* origin = clientOf(message);
    if (message.getSubsystemType() == model::AddressSpace::DATA_COLLECTOR) {
        // A data collector that connects again while its old connection is open takes up its
        // address space: the new connection holds it from here on, beside the old one.
        model::AddressSpace* known = agent_.getClientManager().holdDataCollectorOf(
            util::String(hostName.c_str()), message.getAsid(),
            [this](zos::ClientDataCollector& collector) { road_.getSpaceTable().hold(collector.asAddressSpace()); });
        if (known != nullptr) {
            util::Log::logAt(log_, util::Log::INFO, "Capture=%d for all subagents owned by this Osr [%s]",
                             agent_.getNotifications().isCaptureOn() ? 1 : 0, known->toString().c_str());
            if (origin != nullptr) {
                // The connection takes over the hold and lets go of it when it ends; without a
                // connection nobody would, so the other branch returns it at once.
                origin->adoptOsrAddressSpace(model::osrOf(known));
            } else {
                road_.getSpaceTable().letGo(known);
            }
            return known;
        }
    } else if (model::osrOf(model::spaceOf(message)) == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Could not create subagent[%s], since parent Osr could not be located.",
                         message.toString().c_str());
        return nullptr;
    } else if (!replaceSubAgentAt(message)) {
        return nullptr;
    }
    // Reached by a data collector not known before and by a region whose ASID is free or has just
    // been cleared.
    ClientDirectory directory(agent_.getClientManager());
    model::AddressSpace* space = model::createAddressSpace(*this, directory, message, hostName);
    // A region is not set on the connection, which speaks for a data collector; the region is
    // reached through its collector instead.
    if (space != nullptr && origin != nullptr && space->isDataCollector()) {
        origin->setOsrAddressSpace(model::osrOf(space));
    }
    return space;
}

// A region whose ASID its data collector already knows: a data collector there is reset and the
// region is made without a parent; an IMS region is refused; any other replaces the one it knows,
// which is unregistered (its uninit was missed).
bool ZAddressSpaces::replaceSubAgentAt(const protocol::osr::communication::InitMessage& message) {
    // The caller has already made sure that the message's space is a data collector, so collector
    // is not null here.
    auto* collector = model::osrOf(model::spaceOf(message));
    model::AddressSpace* existing = collector->getSubAgentAddressSpace(message.getAsid());
    if (existing == nullptr) {
        util::Log::logAt(log_, util::Log::FINER, "No address space was located in the Osr for %s:%i.",
                         collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
        return true;
    }
    util::Log::logAt(log_, util::Log::FINER, "An address space exists in the Osr for for %s:%i.",
                     collector->getHostName().c_str(), static_cast<int>(message.getAsid()));
    if (auto* osr = model::osrOf(existing)) {
        util::Log::logAt(log_, util::Log::INFO, "Trying to initialize an initialized osr address space[%d]. Resetting the osr",
                         static_cast<int>(message.getAsid()));
        osr->reset();
        // The new address space is made without a parent.
        model::setSpaceOf(const_cast<protocol::osr::communication::InitMessage&>(message), nullptr);
        return true;
    }
    // Refusing leaves the existing IMS region registered and untouched, and the init then yields
    // null.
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
    // The old region has to give up the ASID before the caller creates the new one under the same
    // number.
    collector->unregisterSubAgent(existing, true);
    return true;
}

int32_t ZAddressSpaces::getSerialNumber(context::CicsContext* context, int32_t methodId, const uint8_t* key,
                                model::AddressSpace* space) {
    // These checks come first, so a call made while capturing is off touches neither the context
    // nor its path.
    if (methodId < 0 || context == nullptr || !agent_.isCapturing()) return -1;
    const bool debug = agent_.debugFlag("debugChainletNXINative");
    try {
        int32_t serial = -1;
        agent::Chainlet* path = context->getPath();
        // A started path simply counts on. Without one, only depth 0 may begin a path; at depth 2,
        // say, neither branch runs, serial stays -1 and the caller gets -1.
        if (path != nullptr && path->isStarted()) {
            serial = path->nextSerialNumber();
        } else if (context->getMethodDepth() == 0) {
            // A path that exists but has not started is reused, and a new one needs a key. With
            // neither path nor key, path stays null and the call ends with -1.
            if (path == nullptr && key != nullptr) path = context->getOrCreateChainletId(this, key, space);
            if (path == nullptr) {
                if (debug) {
                    util::Log::logAt(log_, util::Log::INFO,
                                     "nxi.get_serial_no: failed to create Chainlet: method_id=%d", methodId);
                }
                return -1;
            }
            // The path just obtained may have been started already, since it can be an existing
            // one. It then gives its next number, because starting it again would begin a second
            // root.
            if (!path->isStarted()) {
                const util::StringParam empty{"", 0, ZAgent::ASCII_CCSID};
                util::TimeProvider* time = agent_.getTimeProvider();
                // Without a time provider the root path starts with 0 ticks rather than failing.
                serial = path->startRootPath(0, empty, empty, 0, time != nullptr ? time->getTicks() : 0);
            } else {
                serial = path->nextSerialNumber();
            }
        }
        if (debug) {
            util::Log::logAt(log_, util::Log::INFO, "nxi.get_serial_no: serial_no=%d, method_id=%d, tag_id=%d", serial,
                             methodId, path != nullptr ? path->getTagId() : -1);
        }
        // Callers see a single failure value: any negative serial, whatever its cause, becomes -1.
        return serial < 0 ? -1 : serial;
    } catch (const std::exception& error) {
        // An exception ends here as a log entry and -1, so a failing path does not unwind into the
        // handler that asked for the number.
        util::Log::logAt(log_, util::Log::SEVERE, "Exception during get_serial_no: %s - %s",
                         context->getContextPath().c_str(), error.what());
        return -1;
    }
}

void* ZAddressSpaces::appendEventDump(void* file, const std::string& bytes) {
    if (file == nullptr || bytes.empty()) return file;
    std::fwrite(bytes.data(), 1, bytes.size(), static_cast<FILE*>(file));
    // Flushing after each record hands the bytes to the operating system, so a later crash of the
    // process does not lose what was already dumped.
    std::fflush(static_cast<FILE*>(file));
    return file;
}

void* ZAddressSpaces::assignHandlerThread(model::AddressSpace* space) { return road_.assignHandlerThread(space); }

void ZAddressSpaces::releaseHandlerThread(model::AddressSpace* space, void* thread) {
    road_.releaseHandlerThread(space, thread);
}

void ZAddressSpaces::awaitReapPasses(void* thread) { road_.awaitReapPasses(thread); }

void ZAddressSpaces::publishAddressSpace(model::AddressSpace* space) { road_.publishAddressSpace(space); }

void ZAddressSpaces::logAsync(int32_t level, const std::string& text) { road_.queueLogCommand(text, level); }

bool ZAddressSpaces::getBoolean(const char* key, bool defaultValue) {
    // The default is used only without a configuration or for an unknown key; for the three known
    // keys the configured value wins, even when it is false.
    if (configuration_ == nullptr || key == nullptr) return defaultValue;
    if (std::strcmp(key, "testdb2agg") == 0) return configuration_->isTestDb2Aggregation();
    if (std::strcmp(key, "testdliagg") == 0) return configuration_->isTestDliAggregation();
    if (std::strcmp(key, "autoimsdisable") == 0) return configuration_->isAutomaticImsDisable();
    return defaultValue;
}

int32_t ZAddressSpaces::getTransactionTimeout() {
    const int64_t seconds = configuration_ != nullptr ? configuration_->getTransactionTimeout() : 60;
    // The 64-bit setting must fit the 32-bit result: 0, negative values and anything from
    // INT32_MAX up, such as 3000000000, become 60, while 120 is returned as it is.
    return seconds > 0 && seconds < INT32_MAX ? static_cast<int32_t>(seconds) : 60;
}

bool ZAddressSpaces::isDebugFlag(const char* name) { return name != nullptr && agent_.debugFlag(name); }

uint32_t ZAddressSpaces::getRoadSettings() {
    // The version is read before the settings. If they move while the bits are gathered, the
    // snapshot is stored under the older version, and the next call sees the mismatch and gathers
    // them again.
    const uint32_t version = agent::SettingsVersion::current();
    const uint64_t snapshot = roadSettings_.load(std::memory_order_relaxed);
    // Version and bits share one atomic word, so a reader cannot pair one version with another's
    // bits, and relaxed order is enough. Version 3 with bits 5 is stored as 0x0000000300000005.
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
    // Several threads may get here together; each stores a complete snapshot, so the last store
    // simply stands. Without a configuration the bits are 0, and that is remembered too.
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
    // Without a chainlet the aggregate is dropped silently. The name is passed on as a C string,
    // so it ends at its first NUL byte.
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
    // The event is created only when there is a channel to take it, so nothing is left to free
    // otherwise. The null listener means that no single client is addressed.
    if (channel != nullptr) channel->sendEvent(new protocol::osr::outbound::UnInitEvent(asid), nullptr);
}

bool ZAddressSpaces::isTestOrPlaybackMode() {
    return configuration_ != nullptr && (configuration_->isTestMode() || configuration_->isPlaybackMode());
}

zos::ClientDataCollector* ZAddressSpaces::asClientDataCollector(model::OsrAddressSpace* space) {
    return road_.getSpaceTable().viewOf(space);
}

void ZAddressSpaces::holdDataCollector(model::OsrAddressSpace* collector) {
    // The logger space belongs to loggerSpace_; counting holders for it would let the last release
    // delete it a second time.
    if (collector != nullptr && collector != loggerSpace_.get()) road_.getSpaceTable().hold(collector);
}

// A data collector ends with the last connection that speaks for it, and its sub-agents with it.
// Its entry (with the client manager's view of it) goes with it, or after the handler worker that
// served it when there is one; no client thread holds it any more.
void ZAddressSpaces::releaseDataCollector(model::OsrAddressSpace* collector) {
    // The same exceptions as in holdDataCollector, so that holds and releases stay balanced.
    if (collector == nullptr || collector == loggerSpace_.get()) return;
    // True only for the last holder; while another connection still speaks for the collector, the
    // call ends here and the collector lives on.
    if (!road_.getSpaceTable().letGo(collector)) return;
    // Off its handler worker before its destructor starts: a reap pass of that worker may be
    // calling into it, and the release waits that pass out (no lock is held here).
    collector->unregisterFromHandlerThread();
    delete collector;
    // The collector is gone by now, so its pointer can serve only to identify the entry and must
    // not be followed.
    road_.getSpaceTable().forgetDeleted(collector);
}

}  // namespace zagent
