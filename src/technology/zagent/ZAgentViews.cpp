/*
 * These adapters let the client manager and the message handlers work with the agent without
 * knowing its classes. An init message leads through its reader to the client thread, and from
 * there to the data collector under which a sub-agent's address space is created. The table keeps
 * one entry per address space and, apart from it, a count of the client threads that hold a data
 * collector; one mutex guards both maps. An entry makes its collector view once and owns it, so a
 * view lasts no longer than its entry. The handler side mostly forwards to the agent and supplies
 * plain defaults where a log, configuration or time provider is absent.
 */
#include "technology/zagent/ZAgentViews.h"

#include <apr_time.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "technology/zagent/ZAgent.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/context/CicsContext.h"
#include "technology/zagent/handler/Message43Handler.h"
#include "technology/zagent/listener/ClientSocketListenerThread.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/model/MessageSide.h"
#include "technology/zagent/model/OsrAddressSpace.h"
#include "technology/zagent/processor/ZEventProcessor.h"
#include "technology/zagent/protocol/osr/communication/PathMessages.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/zos/SubAgentProperties.h"
#include "util/BuildInfo.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace zagent {

listener::AbstractClientSocketListenerThread* clientOf(const protocol::osr::communication::InitMessage& message) {
    // The message names its reader only as the codec may (an opaque owner); a reader is a client
    // thread or a pipe listener's, which has none.
    auto* reader = static_cast<processor::ReaderPort*>(message.getOwner());
    // A null owner gives null as well. The owner must have been stored as a ReaderPort pointer,
    // because the cast from void* adjusts no address; only the dynamic_cast after it can check the
    // class.
    return dynamic_cast<listener::AbstractClientSocketListenerThread*>(reader);
}

// ---- an address space's entry -------------------------------------------------------------------

void ZAddressSpaceEntry::reap(int64_t now) {
    // The worker takes the entry while the address space's constructors still run.
    if (published_.load(std::memory_order_acquire)) space_->reap(now);
}

// Callers may keep the returned pointer only while the entry exists, since the entry owns the
// view.
zos::ClientDataCollector* ZAddressSpaceEntry::asDataCollector() {
    auto* collector = model::osrOf(space_);
    if (collector == nullptr) return nullptr;
    // The table's mutex is already released when viewOf gets here, so the once flag is what keeps
    // two threads from each making a view.
    std::call_once(collectorOnce_, [&] { collector_.reset(new ZDataCollectorView(collector)); });
    return collector_.get();
}

// ---- a data collector as the client manager sees it ------------------------------------------

util::String ZDataCollectorView::getHostName() const { return util::String(collector_->getHostName().c_str()); }
uint16_t ZDataCollectorView::getAsid() const { return collector_->getAsid(); }
// The cast keeps the bits: an unsigned id of 4294967295 shows as -1, and getSubAgentBySubAgentId
// turns -1 back into 4294967295 for the lookup.
int32_t ZDataCollectorView::getSubAgentId() const { return static_cast<int32_t>(collector_->getSubAgentId()); }
// Judged by the remote-time watch alone. The mark set by markDead is separate and is read through
// isDead, so a caller that needs both must ask both.
bool ZDataCollectorView::isAlive(int64_t now) const { return !collector_->getRemoteTimeWatch().hasTimedOut(now); }
bool ZDataCollectorView::isBootstrapChannel() const { return collector_->isBootstrapConnection(); }
int64_t ZDataCollectorView::getLastMessageTime() const { return collector_->getRemoteTimeWatch().getLastTime(); }
int64_t ZDataCollectorView::getPingInterval() const { return collector_->getRemoteTimeWatch().getTimeout(); }
void ZDataCollectorView::setDisconnected() { collector_->setDisconnected(true); }

model::AddressSpace* ZDataCollectorView::getSubAgentBySnaId(const util::String& snaId) {
    // The length goes along with the pointer, so the id is taken whole and does not end at a zero
    // byte inside it.
    return collector_->findSubAgentBySnaId(std::string(snaId.c_str(), static_cast<size_t>(snaId.length())));
}

model::AddressSpace* ZDataCollectorView::getSubAgentBySubAgentId(int32_t subAgentId) {
    return collector_->findSubAgentById(static_cast<uint32_t>(subAgentId));
}

model::AddressSpace* ZDataCollectorView::getSubAgentByHostNameAsid(const util::String& hostName, uint16_t asid) {
    const std::string host(hostName.c_str(), static_cast<size_t>(hostName.length()));
    // The collector answers for its own host and ASID before its sub-agents are searched. Both
    // must match, as the same ASID can occur on different hosts.
    if (collector_->getAsid() == asid && collector_->getHostName() == host) return collector_;
    return collector_->findSubAgentByHostAndAsid(host, asid);
}

model::AddressSpace* ZDataCollectorView::asAddressSpace() { return collector_; }
void ZDataCollectorView::logSubAgents() { collector_->dumpSubAgents(); }

// Adds to sum without clearing it, so one sum can run over several collectors. The result is the
// number of sub-agents, not a number of statistics.
uint32_t ZDataCollectorView::addStatistics(model::ChannelStatistics& sum, bool sendEvents) {
    sum.add(collector_->sendMetrics(sendEvents));
    return static_cast<uint32_t>(collector_->getSubAgentCount());
}

// ---- the agent's entries ------------------------------------------------------------------------

ZAddressSpaceEntry* ZAddressSpaceTable::entryOf(model::AddressSpace* space) {
    if (space == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    // Indexing inserts an empty slot when the space is new, and the next line fills it. Lookup and
    // insertion stay under one lock, so two threads asking for the same space get the same entry.
    std::unique_ptr<ZAddressSpaceEntry>& entry = spaces_[space];
    if (entry == nullptr) entry.reset(new ZAddressSpaceEntry(space));
    // The pointer outlives the lock: the entry lives on the heap and stays put while the map
    // changes, until take moves it out. A new entry is unpublished, so its reaps do nothing before
    // publish is called.
    return entry.get();
}

ZAddressSpaceEntry* ZAddressSpaceTable::find(model::AddressSpace* space) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = spaces_.find(space);
    return found == spaces_.end() ? nullptr : found->second.get();
}

zos::ClientDataCollector* ZAddressSpaceTable::viewOf(model::OsrAddressSpace* collector) {
    ZAddressSpaceEntry* entry = entryOf(collector);
    // The view is made outside the table's lock, which entryOf has released by now. A space that
    // is no data collector yields null here too.
    return entry == nullptr ? nullptr : entry->asDataCollector();
}

// Ownership passes to the caller, so the entry and its view are destroyed after the lock is
// released. The holder count is not touched; letGo alone lowers it.
std::unique_ptr<ZAddressSpaceEntry> ZAddressSpaceTable::take(model::AddressSpace* space) {
    std::unique_ptr<ZAddressSpaceEntry> entry;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = spaces_.find(space);
    if (found == spaces_.end()) return entry;
    entry = std::move(found->second);
    spaces_.erase(found);
    return entry;
}

void ZAddressSpaceTable::hold(model::AddressSpace* collector) {
    if (collector == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A collector not yet in the map starts at 0, so its first holder makes the count 1.
    ++holders_[collector];
}

// Each hold needs exactly one letGo. When a data collector reconnects, its old and new client
// threads make the count 2: the first letGo leaves 1 and returns false, the second reaches 0 and
// returns true.
bool ZAddressSpaceTable::letGo(model::AddressSpace* collector) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = holders_.find(collector);
    // An unknown collector also gives true, so a surplus call would tell its caller to delete the
    // collector again.
    if (found == holders_.end()) return true;
    if (--found->second > 0) return false;
    // The key is a bare address. Erasing it lets a later address space at the same address start
    // counting from 0.
    holders_.erase(found);
    return true;
}

// The number is a snapshot and may change once the lock is released; a decision to delete belongs
// to letGo, which counts down and tests under one lock.
int32_t ZAddressSpaceTable::holders(model::AddressSpace* collector) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = holders_.find(collector);
    return found == holders_.end() ? 0 : found->second;
}

// ---- the agent as its handlers see it ----------------------------------------------------------

agent::Agent* ZHandlerAgent::getAgent() { return &agent_; }
model::AddressSpaceHost* ZHandlerAgent::getHost() { return &agent_.getAddressSpaces(); }
util::LogMessageThrottler& ZHandlerAgent::getThrottler() { return agent_.getThrottler(); }
// The qualified name calls the base class's own isTestMode without virtual dispatch.
bool ZHandlerAgent::isTestMode() { return agent_.AbstractZosAgent::isTestMode(); }
bool ZHandlerAgent::isPlaybackMode() { return agent_.isPlaybackMode(); }
bool ZHandlerAgent::isDebugFlag(const char* name) { return agent_.getAddressSpaces().isDebugFlag(name); }
uint32_t ZHandlerAgent::getRoadSettings() { return agent_.getAddressSpaces().getRoadSettings(); }
bool ZHandlerAgent::writesLog(int32_t level) { return util::Log::isLoggable(getLog(), level); }

handler::HandlerAgent::InitOrigin ZHandlerAgent::getInitOrigin(const protocol::osr::communication::InitMessage& message) {
    InitOrigin origin;
    listener::AbstractClientSocketListenerThread* client = clientOf(message);
    // An init that came through no client thread gets the origin as constructed, with none of the
    // three fields filled in.
    if (client == nullptr) return origin;
    origin.connection = client;
    origin.hostName = client->getHostName().c_str();
    origin.dataCollector = client->getDataCollector();
    return origin;
}

// The collector link has to be in the message before the address space is created, because the
// message is what the creation is given to work from. A link that is already there is kept, and a
// data collector's own init gets none.
model::AddressSpace* ZHandlerAgent::createAddressSpaceForInit(const protocol::osr::communication::InitMessage& message,
                                                              const std::string& hostName, uint16_t& collectorAsid) {
    // A sub-agent's init names its data collector: the one of the connection it came through.
    if (model::spaceOf(message) == nullptr && message.getSubsystemType() != model::AddressSpace::DATA_COLLECTOR) {
        // With no client thread, or a client without a data collector yet, the message stays
        // unlinked and creation goes on all the same.
        if (model::OsrAddressSpace* collector = getInitOrigin(message).dataCollector) {
            // The message is const to the handlers but is changed here, so the caller sees the
            // link afterwards. buildSubAgentProperties works from the same connection.
            model::setSpaceOf(const_cast<protocol::osr::communication::InitMessage&>(message), collector);
        }
    }
    model::AddressSpace* space = agent_.getAddressSpaces().createAddressSpaceForInit(message, hostName);
    // This is the ASID the message itself carries, and it is set whatever the creation returned.
    collectorAsid = message.getAsid();
    return space;
}

int32_t ZHandlerAgent::getSubAgentId(model::AddressSpace& space) { return space.makeSubAgentId(); }

int32_t ZHandlerAgent::registerSubAgent(int32_t subAgentId, const util::Properties& properties) {
    return agent_.registerSubAgent(subAgentId, &properties, 0);
}

zos::SubAgentIdManager& ZHandlerAgent::getSubAgentIdManager() { return agent_.getAddressSpaces().getSubAgentIdManager(); }

void ZHandlerAgent::buildSubAgentProperties(util::Properties& properties, model::AddressSpace& space,
                                            const protocol::osr::communication::InitMessage& message) {
    const InitOrigin origin = getInitOrigin(message);
    // Passes this object as the property host, so the private functions below, such as findClient,
    // origTickCount and getStartTime, are the ones called back. The zos qualifier is needed, as
    // the bare name would find this member function.
    zos::buildSubAgentProperties(*this, properties, space, message, origin.hostName, origin.dataCollector);
}

// The cast to const selects the const getLog of the agent.
util::Log* ZHandlerAgent::getLog() { return static_cast<const ZAgent&>(agent_).getLog(); }

// The client manager answers its own interface (zos::ManagedClient) for an ASID, a data client
// thread or another kind; the casts below test for the data client's class.
bool ZHandlerAgent::findClient(const std::string& host, uint16_t asid, zos::SubAgentClient& client) {
    // The cast gives null both when no client matches and when the match is of another kind.
    // Either way the result is false and client stays as the caller left it.
    auto* found = dynamic_cast<listener::DataClientSocketListenerThread*>(
        agent_.getClientByAsid(util::String(host.c_str()), asid));
    if (found == nullptr) return false;
    found->describe(client);
    return true;
}

int64_t ZHandlerAgent::origTickCount(const zos::SubAgentClient& client, int64_t frequency) {
    // The mainframe side's tick count goes first and the agent's second; both are plain 64-bit
    // integers, so the compiler would not notice a swap.
    return agent_.getRemoteClock().origTickCount(static_cast<int64_t>(client.pellinTickCount), static_cast<int64_t>(client.agentTickCount),
                                frequency);
}

int64_t ZHandlerAgent::getStartTime() {
    util::TimeProvider* time = agent_.getTimeProvider();
    return time == nullptr ? 0 : time->getStartTime();
}

int64_t ZHandlerAgent::getTimeFrequency() {
    util::TimeProvider* time = agent_.getTimeProvider();
    // Without a time provider the frequency is 0, so a caller must test it before dividing by it.
    return time == nullptr ? 0 : static_cast<int64_t>(time->getFrequency());
}

int64_t ZHandlerAgent::now() { return agent_.now(); }

int32_t ZHandlerAgent::getBuildNumber() { return util::BuildInfo::getBuildNumber(); }

bool ZHandlerAgent::hasOutboundProcessor() { return agent_.getOutboundChannel() != nullptr; }

// The connection is the client thread an init came through (null: every client).
void ZHandlerAgent::queueEvent(protocol::osr::outbound::BaseEvent* event, void* connection) {
    // The channel is read once, so the null test and the send use the same pointer even if an
    // outbound processor comes or goes in between.
    zos::OutboundChannel* channel = agent_.getOutboundChannel();
    if (channel == nullptr) {
        // The event is given up by the caller in this call: with no channel to take it, it is
        // deleted here. It must come from new and must not be used afterwards.
        delete event;
        return;
    }
    channel->sendEvent(event, connection);
}

bool ZHandlerAgent::getClientByAsid(const std::string& host, uint16_t asid, ClientInfo& client) {
    auto* found = dynamic_cast<listener::DataClientSocketListenerThread*>(
        agent_.getClientByAsid(util::String(host.c_str()), asid));
    // client is filled in only on success; its ASID is then the one asked for.
    if (found == nullptr) return false;
    client.version = found->getPeerVersion().toString().c_str();
    client.asid = asid;
    client.tickFrequency = found->getTickFrequency();
    return true;
}

void ZHandlerAgent::stop() { agent_.terminate(); }

void ZHandlerAgent::logClients() { agent_.logClients(); }

// Feeds the same remote clock that origTickCount consults.
void ZHandlerAgent::setPellinTickCount(int64_t tickCount) { agent_.getRemoteClock().setTickCount(tickCount); }

bool ZHandlerAgent::fetchAgentLibrary(uint8_t os, uint8_t arch, uint8_t apiBits, AgentLibrary& library) {
    return agent_.getOutbound().fetchAgentLibrary(os, arch, apiBits, library);
}

// client must be the opaque reader pointer of the bootstrap request, since the outbound side casts
// it back to a reader before testing its class. On false, error holds the reason.
bool ZHandlerAgent::sendBootstrapBlob(void* client, const std::string& blob, std::string& error) {
    return agent_.getOutbound().sendBootstrapBlob(client, blob, error);
}

// Send any blob before this call, which takes the client out of the client manager and then
// terminates its thread. Any other kind of client is ignored.
void ZHandlerAgent::closeBootstrapClient(void* client) { agent_.getOutbound().closeBootstrapClient(client); }

std::string ZHandlerAgent::getLogFileName() {
    util::Log* log = static_cast<const ZAgent&>(agent_).getLog();
    return log == nullptr ? std::string() : std::string(log->getFileName().c_str());
}

std::string ZHandlerAgent::getAgentName() {
    const base::ZConfiguration* configuration = static_cast<const ZAgent&>(agent_).getConfiguration();
    return configuration == nullptr ? std::string() : std::string(configuration->getAgentName().c_str());
}

std::string ZHandlerAgent::getLogTimeStamp() {
    const apr_time_t now = apr_time_now();
    apr_time_exp_t parts;
    // Breaks the time down in the local time zone, not in UTC.
    apr_time_exp_lt(&parts, now);
    char text[64];
    // The year counts from 1900 and the month from 0, so a tm_year of 100 with a tm_mon of 0
    // prints as 2000-01. The usual text takes 19 characters, and snprintf cuts anything beyond the
    // buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string ZHandlerAgent::getAgentVersion() { return util::BuildInfo::getVersionString(); }

int32_t ZHandlerAgent::getSerialNumber(agent::Chainlet* chainlet, context::CicsContext* context, int32_t methodId) {
    (void)chainlet;
    return agent_.getAddressSpaces().getSerialNumber(context, methodId, nullptr, nullptr);
}

void ZHandlerAgent::logCapturedArgument(int32_t serial, const agent::CapturedArgument& argument,
                                        const std::string& messageContext) {
    (void)messageContext;
    // The road setting is read on each call, so a change takes effect with the next argument. The
    // value is formatted even when the setting is off, because arguments are evaluated before the
    // call.
    model::logCapturedArgument(getLog(), agent_.getAddressSpaces().hasRoadSetting(model::AddressSpaceHost::DEBUG_CHAINLET), serial, argument,
                               handler::Message43Handler::formatCapturedValue(argument),
                               handler::Message43Handler::AGENT_CCSID);
}

}  // namespace zagent
