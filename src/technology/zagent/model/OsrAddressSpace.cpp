/*
 * Keeps the sub-agents registered through one Osr connection, indexed by ASID, id and SNA id, and
 * carries each from registration to deletion. Leaving is staged: unregisterSubAgent takes a space
 * out of the tables and lists it as leaving, releaseLeaving takes it off its handler thread, and
 * deleteMarked frees it. The ping, metrics, dump and reap passes walk the same table under the
 * pool mutex; IMS pairing, metrics and thread mappings have mutexes of their own. Where two of
 * these locks nest here, the pool mutex is the outer one. The destructor runs the whole shutdown
 * through cleanUp.
 */
#include "technology/zagent/model/OsrAddressSpace.h"

#include "platform/HeapMemory.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "agent/communication/ByteBuffer.h"
#include "technology/zagent/model/AbstractSubAgentAddressSpace.h"
#include "technology/zagent/protocol/osr/StringConv.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace zagent::model {

namespace {

const char* const QVAX_HINT = "Verify that the QVAX transaction is enabled and installed correctly.";

}  // namespace

// The host is used in the initialisers already, so it must not be null. The IMS switch is read
// once here, so that registering and unregistering a region are tracked under the same setting.
OsrAddressSpace::OsrAddressSpace(AddressSpaceHost* host, uint16_t asid)
    : AddressSpace(host, asid, DATA_COLLECTOR), remoteTimeWatch_(host->now(), REMOTE_TIME_TIMEOUT),
      imsTracking_(host->getBoolean("autoimsdisable", true)) {
    touch();
}

OsrAddressSpace::~OsrAddressSpace() {
    cleanUp();
    const uint16_t asid = getAsid();
    if (asid == 0) {
        util::Log::logAt(log_, util::Log::INFO, "Released the internal connection from the Pellin agent.");
    } else if (asid == 1) {
        util::Log::logAt(log_, util::Log::INFO, "Released the bootstrap connection from the Pellin agent.");
    } else {
        util::Log::logAt(log_, util::Log::INFO, "Released the osr connection[%i]", static_cast<int>(asid));
    }
}

std::string OsrAddressSpace::ascii(const std::string& text) const { return protocol::osr::StringConv::toAscii(text); }

// Builds the key that pairs an IMS control region with its application regions, for example
// "SYSA.IMS1@host1". Two regions belong together only when SMF id, system id and host name are all
// equal.
std::string OsrAddressSpace::imsKey(const AddressSpace& space) {
    return protocol::osr::StringConv::toAscii(space.getSmfId()) + "." + protocol::osr::StringConv::toAscii(space.getSysId()) + "@" +
           space.getHostName();
}

// Extends the base message with the CPU and LPAR fields; a null from the base is passed on. The
// caller owns the result, as writeInitRecord shows by putting it into a unique_ptr.
protocol::osr::communication::MutableInit63Message* OsrAddressSpace::createInitMessage() {
    protocol::osr::communication::MutableInit63Message* message = AddressSpace::createInitMessage();
    if (message == nullptr) return nullptr;
    message->setCpuModel(getCpuModel());
    message->setCpuSerialNumber(getCpuSerialNumber());
    message->setLparName(getLparName());
    return message;
}

// The watch is restarted by pingSubAgents, so the remote time counts as current until
// REMOTE_TIME_TIMEOUT passes without a ping taken while connected.
bool OsrAddressSpace::isRemoteTimeCurrent() { return !remoteTimeWatch_.hasTimedOut(host_->now()); }

// The old id is unregistered at the host before the new one replaces it. With ASID 5, going from
// id 0x10 to 0x20 unregisters 0x10, sets the id to 0 and then stores 0x20; setting the same id
// again does nothing.
void OsrAddressSpace::setSubAgentId(uint32_t id) {
    if (id == getSubAgentId()) return;
    unregisterOsrSubAgentId();
    AddressSpace::setSubAgentId(id);
}

void OsrAddressSpace::setPellinSubAgentId(uint32_t id) {
    if (id == pellinSubAgentId_) return;
    unregisterPellinSubAgentId();
    pellinSubAgentId_ = id;
}

// ASIDs 0 and 1 are the internal and bootstrap connections, whose ids are not unregistered at the
// host. Zeroing the id afterwards makes a repeated call harmless, which the shutdown relies on:
// both unregisterAll and removeAllSubAgents call this.
void OsrAddressSpace::unregisterOsrSubAgentId() {
    if (getAsid() < 2 || getSubAgentId() == 0) return;
    util::Log::logAt(log_, util::Log::INFO, "Unregistering the osr subagent[%x]", getSubAgentId());
    host_->unregisterSubAgent(static_cast<int32_t>(getSubAgentId()));
    AddressSpace::setSubAgentId(0);
}

void OsrAddressSpace::unregisterPellinSubAgentId() {
    if (getAsid() < 2 || pellinSubAgentId_ == 0) return;
    util::Log::logAt(log_, util::Log::INFO, "Unregistering the PellinAgent subagent[%x]", pellinSubAgentId_);
    host_->unregisterSubAgent(static_cast<int32_t>(pellinSubAgentId_));
    pellinSubAgentId_ = 0;
}

void OsrAddressSpace::onSubAgentRegistered(AddressSpace* space) {
    if (imsTracking_ && space->isImsRegion()) trackImsRegion(space, true);
}

void OsrAddressSpace::onSubAgentUnregistered(AddressSpace* space) {
    if (imsTracking_ && space->isImsRegion()) trackImsRegion(space, false);
}

// The ASID is the registry's key: a second space with an ASID already present is refused with
// false, and neither the indexes nor the IMS tracking change. The registry does not take over a
// refused space.
bool OsrAddressSpace::registerSubAgent(AddressSpace* space) {
    if (space == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "Attempting to register a NULL subagent");
        return false;
    }
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    const bool added = subAgents_.emplace(space->getAsid(), space).second;
    if (added) {
        byAsid_.set(space->getAsid(), space);
        // Id 0 means no id yet, so such a space is left out of the index and is found by the walk
        // in findSubAgentById.
        if (space->getSubAgentId() != 0) byId_[space->getSubAgentId()] = space;
        bySnaId_.emplace(std::make_pair(space->getSnaId(), space->getAsid()), space);
    }
    util::Log::logAt(log_, util::Log::FINE, "Registered sub Agent[%s,%i] with Osr[%s,%i], rc=%s",
                     ascii(space->getSysId()).c_str(), static_cast<int>(space->getAsid()),
                     ascii(getSysId()).c_str(), static_cast<int>(getAsid()), added ? "true" : "false");
    // Runs with the pool mutex still held, so trackImsRegion takes the IMS mutex inside it. Code
    // holding the IMS mutex must therefore not ask for the pool mutex.
    if (added) onSubAgentRegistered(space);
    return added;
}

// With takeLock false the caller must already hold the pool mutex and must call releaseLeaving
// once it has let go of it; otherwise the space stays on the leaving list and is never freed by
// deleteMarked. The call erases from subAgents_, so callers walk a copy of the table, not the
// table itself.
bool OsrAddressSpace::unregisterSubAgent(AddressSpace* space, bool takeLock) {
    if (space == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE, "Attempting to unregister a NULL subagent");
        return false;
    }
    std::unique_lock<std::recursive_mutex> hold(subAgentPoolMutex_, std::defer_lock);
    if (takeLock) hold.lock();
    {
        // The leaving space will no longer be visited by sendMetrics, so its channel statistics
        // are added to those of the Osr and still count in the next total.
        std::lock_guard<std::mutex> metrics(metricsMutex_);
        osrStatistics_.add(space->copyChannelStatistics());
    }
    util::Log::logAt(log_, util::Log::FINE, "Unregistering subagent[%s,%i] from Osr[%s,%i].",
                     ascii(space->getSysId()).c_str(), static_cast<int>(space->getAsid()),
                     ascii(getSysId()).c_str(), static_cast<int>(getAsid()));
    if (imsTracking_ && space->isImsRegion()) {
        // A control region that announced its end takes its application regions with it. They go
        // first, while the control region is still tracked, so that trackImsRegion finds it and
        // reports each one's departure to it. Without an un-init the applications stay registered.
        if (space->isUnInitReceived() && space->isImsControlRegion()) {
            const AddressSpace::Dependents dependents = space->getDependents();
            if (!dependents.empty()) {
                const std::vector<AddressSpace*> list(dependents.begin(), dependents.end());
                util::Log::logAt(log_, util::Log::INFO, "IMS Control asID[%i] unregistering %i applications ...",
                                 static_cast<int>(space->getAsid()), static_cast<int>(list.size()));
                unregisterSubAgents(list);
            }
        }
        onSubAgentUnregistered(space);
    }
    bool outcome = false;
    // The host is told only for a space not yet deletable, so an id is not withdrawn again after
    // its release has finished. Without an instrumentor client the host is not told, yet the local
    // removal below still takes place.
    if (host_->hasInstrumentorClient()) {
        if (!space->isDeletable()) host_->unregisterSubAgent(static_cast<int32_t>(space->getSubAgentId()));
        outcome = true;
    } else {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Attempting to unregister a subagent failed, due to the lack of an instrumentor client.");
    }
    auto entry = subAgents_.find(space->getAsid());
    bool removed = false;
    // The pointer is compared as well as the ASID, so a different space now registered under the
    // same ASID keeps its entries.
    if (entry != subAgents_.end() && entry->second == space) {
        subAgents_.erase(entry);
        byAsid_.set(space->getAsid(), nullptr);
        auto indexed = byId_.find(space->getSubAgentId());
        if (indexed != byId_.end() && indexed->second == space) byId_.erase(indexed);
        bySnaId_.erase(std::make_pair(space->getSnaId(), space->getAsid()));
        removed = true;
    }
    space->setUnregistered(true);
    // A space may be on only one of the three lists, since deleteMarked deletes whatever it finds
    // on the deletable one. This check keeps a second unregister call from listing it twice and so
    // from deleting it twice.
    const auto known = [space](const std::vector<AddressSpace*>& list) {
        return std::find(list.begin(), list.end(), space) != list.end();
    };
    if (!known(deletableSubAgents_) && !known(leavingSubAgents_) && !known(releasingSubAgents_)) {
        util::Log::logAt(log_, util::Log::INFO,
                         "Marking subagent[%x] with asid[%d] as deleteable, and unregistering it from its handler.",
                         space->getSubAgentId(), static_cast<int>(space->getAsid()));
        leavingSubAgents_.push_back(space);
    }
    if (takeLock) {
        // The mutex is released first because releaseLeaving takes the space off its handler
        // thread, where a reap pass may be waiting for that same mutex.
        hold.unlock();
        releaseLeaving();
    }
    // True when the space left the tables or when an instrumentor client was present, so true does
    // not prove that the space had been registered.
    return removed || outcome;
}

// Moves the leaving spaces to the deletable list in three steps: swap the lists out under the
// mutex, do the slow work without it, then take it again to publish the result. Must be called
// without the pool mutex held.
void OsrAddressSpace::releaseLeaving() {
    std::vector<AddressSpace*> leaving;
    std::vector<uint16_t> unInits;
    {
        std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
        leaving.swap(leavingSubAgents_);
        unInits.swap(unInitsDue_);
        // While the mutex is free the spaces are parked here, so an unregisterSubAgent call from
        // another thread still recognises them and does not list them anew.
        releasingSubAgents_.insert(releasingSubAgents_.end(), leaving.begin(), leaving.end());
    }
    for (uint16_t asid : unInits) host_->queueUnInit(asid);
    // Nobody deletes a space before it is deletable, so these stay valid until moved below.
    for (AddressSpace* space : leaving) space->unregisterFromHandlerThread();
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    for (AddressSpace* space : leaving) {
        releasingSubAgents_.erase(std::find(releasingSubAgents_.begin(), releasingSubAgents_.end(), space));
        deletableSubAgents_.push_back(space);
        // Set last and under the mutex, after the space is off its handler thread; from here on
        // deleteMarked may free it.
        space->setDeletable();
    }
}

// Needs the pool mutex held by the caller, since it changes the pending un-init list without
// locking. The un-init itself is only noted here; releaseLeaving hands the ASID to the host
// afterwards.
void OsrAddressSpace::unregisterSubAgents(const std::vector<AddressSpace*>& spaces) {
    for (AddressSpace* space : spaces) {
        util::Log::logAt(log_, util::Log::INFO, "Sending the unregister message for subagent[%x] to the Osr.",
                         space->getSubAgentId());
        unInitsDue_.push_back(space->getAsid());
        unregisterSubAgent(space, false);
    }
}

// Reads the ASID table without taking the pool mutex, unlike the other finders.
AddressSpace* OsrAddressSpace::getSubAgentAddressSpace(uint16_t asid) { return byAsid_.get(asid); }

AddressSpace* OsrAddressSpace::findSubAgentById(uint32_t subAgentId) {
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    // The index has the id a sub-agent had when it registered; one whose id came later is
    // found by the walk.
    auto indexed = byId_.find(subAgentId);
    if (indexed != byId_.end() && indexed->second->getSubAgentId() == subAgentId) return indexed->second;
    for (auto& [asid, space] : subAgents_) {
        if (space->getSubAgentId() == subAgentId) return space;
    }
    return nullptr;
}

AddressSpace* OsrAddressSpace::findSubAgentBySnaId(const std::string& snaId) {
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    // The index is ordered by SNA id and then ASID, so searching from ASID 0 yields the lowest
    // ASID of that SNA id: with entries ("A", 5) and ("A", 9), "A" gives the space with ASID 5.
    // The name must be compared afterwards, because lower_bound may land on the next SNA id.
    auto entry = bySnaId_.lower_bound(std::make_pair(snaId, uint16_t{0}));
    return entry != bySnaId_.end() && entry->first.first == snaId ? entry->second : nullptr;
}

AddressSpace* OsrAddressSpace::findSubAgentByHostAndAsid(const std::string& host, uint16_t asid) {
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    // One sub-agent per ASID: the registry's own key.
    auto entry = subAgents_.find(asid);
    return entry != subAgents_.end() && entry->second->matchesHostAndAsid(host, asid) ? entry->second : nullptr;
}

size_t OsrAddressSpace::getSubAgentCount() {
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    return subAgents_.size();
}

size_t OsrAddressSpace::getDeletableCount() {
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    return deletableSubAgents_.size();
}

size_t OsrAddressSpace::getPendingImsCount() {
    std::lock_guard<std::mutex> hold(imsMutex_);
    return pendingImsApplications_.size();
}

bool OsrAddressSpace::isImsControlTracked(const std::string& key) {
    std::lock_guard<std::mutex> hold(imsMutex_);
    return imsControlRegions_.count(key) != 0;
}

MetricMap OsrAddressSpace::getOsrMetrics() {
    std::lock_guard<std::mutex> hold(metricsMutex_);
    return osrMetrics_;
}

void OsrAddressSpace::setThreadMappings(const base::AbstractThreadMapper& mappings) {
    std::lock_guard<std::mutex> hold(threadMapperMutex_);
    threadMapper_.assignFrom(mappings);
}

uint32_t OsrAddressSpace::lookupThread(uint32_t identifier) {
    std::lock_guard<std::mutex> hold(threadMapperMutex_);
    return threadMapper_.lookup(identifier);
}

void OsrAddressSpace::dumpSubAgents() {
    if (getAsid() == 0 || !util::Log::isLoggable(log_, util::Log::INFO)) return;
    log_->logText(util::Log::INFO, getStatistics().c_str());
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    for (auto& [asid, space] : subAgents_) log_->logText(util::Log::INFO, space->getStatistics().c_str());
}

void OsrAddressSpace::deleteMarked(bool all) {
    std::vector<AddressSpace*> deleting;
    {
        std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
        // While disconnected nothing is deleted; what is not deleted waits for the next pass.
        if (!all && disconnected_) return;
        // The swap makes this call the sole owner of the listed spaces, so two passes cannot
        // delete the same one.
        deleting.swap(deletableSubAgents_);
    }
    // Without the pool mutex: a reap pass still in one of them may be waiting for it.
    for (AddressSpace* space : deleting) {
        util::Log::logAt(log_, util::Log::INFO, "Deleting subagent[%x]", space->getSubAgentId());
        // A reap pass may still be running inside the space; deleting before it ends would pull
        // the object from under it.
        space->awaitReapPasses();
        delete space;
    }
    // The pools and tables of the deleted address spaces go back to the system.
    if (!deleting.empty()) platform::returnFreeHeapMemory();
}

// The host gets the ping time even while disconnected, but nothing else happens then. The remote
// time watch is restarted before the sender is checked, so a missing event sender does not make
// the remote time look stale.
void OsrAddressSpace::pingSubAgents(int64_t tickCount, int64_t frequency) {
    host_->setPellinPingTime(tickCount, frequency);
    if (disconnected_) return;
    deleteMarkedSubAgents();
    remoteTimeWatch_.setLastTime(host_->now());
    if (!host_->hasEventSender()) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Sending ping event for sub Agents failed. There is no eventSender available.");
        return;
    }
    int64_t time = tickCount;
    const bool debug = host_->isDebugFlag("debugPingNative");
    std::string shown;
    if (host_->isPlnSimMode()) {
        if (debug) shown = protocol::osr::StringConv::formatTickCount(time).c_str();
    } else if (!host_->isTestOrPlaybackMode()) {
        if (debug) {
            const util::String stck = protocol::osr::StringConv::formatStck(static_cast<uint64_t>(tickCount));
            shown = protocol::osr::StringConv::formatTickCount(
                        protocol::osr::StringConv::parseStck(reinterpret_cast<const uint8_t*>(stck.c_str())))
                        .c_str();
        }
    } else {
        // Only in test or playback mode outside simulation does the agent's own time replace the
        // tick count. In the other modes the tick count is sent as it came, and the conversions
        // serve the debug line alone.
        time = host_->getAgentTime();
        if (debug) shown = protocol::osr::StringConv::formatTickCount(time).c_str();
    }
    if (debug) {
        util::Log::logAt(log_, util::Log::INFO, "Sending ping event for sub Agents, time=%s, PellinTickCount=%" PRId64,
                         shown.c_str(), tickCount);
    }
    pingSubAgent(time, getSubAgentId());
    pingSubAgent(time, pellinSubAgentId_);
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    for (auto& [asid, space] : subAgents_) {
        // Checked again for each sub-agent, so a disconnect during the walk stops the remaining
        // pings.
        if (disconnected_) break;
        pingSubAgent(time, space->getSubAgentId());
    }
}

void OsrAddressSpace::pingSubAgent(int64_t time, uint32_t subAgentId) {
    // A ping that cannot be sent at once is scheduled instead of dropped. The two calls take id
    // and time in opposite order.
    if (!host_->sendPing(subAgentId, time)) host_->scheduleRemotePing(time, subAgentId);
}

// A metric the statistics reject is not stored. The converted value starts as the raw one, so it
// is kept unchanged unless addMetric rewrites it, and a later value for the same id overwrites the
// earlier one until it is sent.
void OsrAddressSpace::storeMetric(uint32_t metricId, uint64_t value, bool fromPellin) {
    std::lock_guard<std::mutex> hold(metricsMutex_);
    uint64_t converted = value;
    if (!osrStatistics_.addMetric(metricId, value, fromPellin, converted, host_->now())) return;
    (fromPellin ? plnMetrics_ : osrMetrics_)[metricId] = converted;
}

// Takes and resets the statistics in one locked step, so a metric stored meanwhile counts for the
// next interval. Sending happens after the metrics mutex is released; getOsrMetrics in the debug
// line locks it again and would deadlock otherwise. The result sums this connection and its
// sub-agents.
ChannelStatistics OsrAddressSpace::sendMetrics(bool sendEvents) {
    ChannelStatistics copy;
    MetricMap osrSend;
    MetricMap plnSend;
    bool send = false;
    {
        std::lock_guard<std::mutex> hold(metricsMutex_);
        copy = osrStatistics_;
        osrStatistics_.reset();
        if (copy.isDirty() && sendEvents) {
            send = true;
            osrSend = osrMetrics_;
            plnSend = plnMetrics_;
            // Only the Pellin metrics are emptied after a send; the Osr metrics stay and go out
            // again next time unless overwritten. When nothing is sent, both are emptied.
            plnMetrics_.clear();
        } else {
            osrMetrics_.clear();
            plnMetrics_.clear();
        }
    }
    if (send) {
        const double cpuPercent = copy.rate();
        // Adding 0.5 before the cut rounds to the nearest whole percent: 12.4 becomes 12 and 12.5
        // becomes 13.
        osrSend[6] = static_cast<uint64_t>(cpuPercent + 0.5);
        osrSend[67] = copy.getLostBufferCount();
        if (host_->isDebugFlag("debugHostMetricsNative")) {
            util::Log::logAt(log_, util::Log::INFO,
                             "Sending %i Osr metrics ... remaining=%i osrCpuPercent=%f osrBufferLostCount=%i",
                             static_cast<int>(osrSend.size()), static_cast<int>(getOsrMetrics().size()), cpuPercent,
                             static_cast<int>(copy.getLostBufferCount()));
        }
        host_->sendMetrics(getSubAgentId(), DATA_COLLECTOR, osrSend);
        plnSend[5] = ChannelStatistics::computeRate(copy.getByteCount(), copy.getInterval());
        if (host_->isDebugFlag("debugHostMetricsNative")) {
            util::Log::logAt(log_, util::Log::INFO, "Sending %i PLN metrics ... remaining=%i",
                             static_cast<int>(plnSend.size()), 0);
        }
        host_->sendMetrics(pellinSubAgentId_, PELLIN_AGENT, plnSend);
    }
    ChannelStatistics result;
    result.add(copy);
    if (getAsid() != 0) {
        std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
        for (auto& [asid, space] : subAgents_) {
            ChannelStatistics own;
            // The sub-agents get the same decision as the Osr, so they are told to send only when
            // it had fresh statistics and events were wanted.
            space->provideMetrics(own, send);
            result.add(own);
        }
    }
    return result;
}

void* OsrAddressSpace::writeInitRecord(void* file, AddressSpace& space) {
    std::unique_ptr<protocol::osr::communication::MutableInit63Message> message(space.createInitMessage());
    if (message == nullptr) return file;
    // The size counts the header too. The header written below takes 4 + 2 + 2 + 8 = 16 bytes:
    // size, ASID, a zero short and an eight-byte zero path, followed by the message.
    const uint32_t size = static_cast<uint32_t>(message->getWireSize()) + protocol::osr::communication::PACKAGE_HEADER_SIZE;
    agent::communication::ByteBuffer buffer(size);
    buffer.putInt(static_cast<int32_t>(size));
    buffer.putShort(static_cast<int16_t>(space.getAsid()));
    buffer.putShort(0);
    const uint8_t path[8] = {};
    buffer.put(path, sizeof path);
    message->serialize(buffer);
    return host_->appendEventDump(file, std::string(reinterpret_cast<const char*>(buffer.array()), buffer.position()));
}

// The Osr's own record comes first, then each sub-agent's with its connection pools. Each write
// may return a different file handle, so the returned one must be carried into the next call.
void* OsrAddressSpace::writeInitRecords(void* file) {
    util::Log::logAt(log_, util::Log::FINE, "writing INIT Message for Osr=%s-%s", ascii(getSmfId()).c_str(),
                     ascii(getSysId()).c_str());
    file = writeInitRecord(file, *this);
    std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
    for (auto& [asid, space] : subAgents_) {
        const char* type = getSubsystemTypeName(space->getSubsystemType());
        util::Log::logAt(log_, util::Log::FINE, "writing INIT Message for %s=%s-%s", type,
                         ascii(space->getSmfId()).c_str(), ascii(space->getSysId()).c_str());
        file = writeInitRecord(file, *space);
        util::Log::logAt(log_, util::Log::FINE, "writing Connection Pools for %s=%s-%s", type,
                         ascii(space->getSmfId()).c_str(), ascii(space->getSysId()).c_str());
        if (auto* subAgent = subAgentOf(space)) {
            file = subAgent->writeConnectionPoolRecords(file);
        }
    }
    return file;
}

void OsrAddressSpace::reapSubAgents(int64_t now, int64_t interval) {
    if (disconnected_) return;
    std::unique_lock<std::recursive_mutex> hold(subAgentPoolMutex_);
    try {
        // Silent spaces are collected first and unregistered after the loop, because unregistering
        // erases from the map being walked.
        std::vector<AddressSpace*> silent;
        for (auto& [asid, space] : subAgents_) {
            if (space->isExpired(now)) {
                silent.push_back(space);
                util::Log::logAt(log_, util::Log::WARNING,
                                 "The subagent[%s] is unresponsive for at least %i minutes so it is being "
                                 "unregistered by the asid cleanup. %s",
                                 space->toString().c_str(), static_cast<int>(space->getTimeout() / 60000000),
                                 space->isCics() ? QVAX_HINT : "");
            }
            // A sub-agent with a handler worker thread reaps its contexts there (its own reap);
            // the contexts are never walked from two threads.
            if (space->getHandlerThread() == nullptr) space->reapContexts(now, interval);
        }
        // An out-of-range error during the walk skips this step for the current pass, but spaces
        // already on the leaving list are still released below.
        unregisterSubAgents(silent);
    } catch (const util::OutOfRangeException& error) {
        util::Log::logAt(log_, util::Log::WARNING, "Failed to complete cleanup step: %s", error.what());
    }
    hold.unlock();
    releaseLeaving();
}

// Pairs application regions with their control region in whichever order they register. An
// application whose control region is unknown is parked under the shared key, and the control
// region collects the parked set when it arrives.
void OsrAddressSpace::trackImsRegion(AddressSpace* space, bool registering) {
    const std::string key = imsKey(*space);
    util::Log::logAt(log_, util::Log::FINE, "Checking IMS AddressSpace asID[%i] key[%s]",
                     static_cast<int>(space->getAsid()), key.c_str());
    std::lock_guard<std::mutex> hold(imsMutex_);
    if (space->isImsControlRegion()) {
        if (!registering) {
            imsControlRegions_.erase(key);
            util::Log::logAt(log_, util::Log::INFO, "Stop tracking IMS Control key[%s] mapSize[%i]", key.c_str(),
                             static_cast<int>(imsControlRegions_.size()));
            return;
        }
        auto existing = imsControlRegions_.find(key);
        if (existing != imsControlRegions_.end()) {
            util::Log::logAt(log_, util::Log::WARNING, "Existing entry key[%s] unexpected - ignored the old entry",
                             key.c_str());
            // The replaced control region is emptied, so it no longer refers to applications that
            // may be deleted before it.
            existing->second->clearDependents();
            imsControlRegions_.erase(existing);
        }
        imsControlRegions_[key] = space;
        auto pending = pendingImsApplications_.find(key);
        if (pending != pendingImsApplications_.end()) {
            util::Log::logAt(log_, util::Log::INFO, "Merging IMS Control key[%s] tmpMapSize[%i] imsdCount[%i]",
                             key.c_str(), static_cast<int>(pendingImsApplications_.size()),
                             static_cast<int>(pending->second->size()));
            // The parked set is destroyed right after the merge, so the control region must not
            // keep a pointer to the set itself.
            space->mergeDependents(pending->second.get());
            pendingImsApplications_.erase(pending);
        }
        util::Log::logAt(log_, util::Log::INFO, "Tracking IMS Control key[%s] mapSize[%i]", key.c_str(),
                         static_cast<int>(imsControlRegions_.size()));
        return;
    }
    if (!space->isImsApplicationRegion()) return;
    auto control = imsControlRegions_.find(key);
    if (control != imsControlRegions_.end()) {
        if (registering) {
            control->second->subAgentRegistered(space);
        } else {
            control->second->subAgentUnregistered(space);
        }
        return;
    }
    if (registering) {
        std::unique_ptr<AddressSpace::Dependents>& set = pendingImsApplications_[key];
        if (set == nullptr) set.reset(new AddressSpace::Dependents());
        set->insert(space);
        util::Log::logAt(log_, util::Log::INFO,
                         "The owning IMS Control key[%s] not yet registered - tmpMapSize[%i] imsdCount[%i]",
                         key.c_str(), static_cast<int>(pendingImsApplications_.size()),
                         static_cast<int>(set->size()));
    } else {
        // A parked application region that goes before its control region leaves the parked set,
        // so no pointer to it outlives it.
        auto pending = pendingImsApplications_.find(key);
        if (pending != pendingImsApplications_.end()) {
            pending->second->erase(space);
            if (pending->second->empty()) pendingImsApplications_.erase(pending);
        }
    }
}

// Deletes directly, without the leaving and deletable lists, so a space must not be on one of them
// as well. After unregisterAll it finds only what was registered in between.
void OsrAddressSpace::removeAllSubAgents() {
    std::map<uint16_t, AddressSpace*> removing;
    {
        std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
        byAsid_.clear();
        byId_.clear();
        bySnaId_.clear();
        removing.swap(subAgents_);
    }
    // Without the pool mutex, each off its worker before its destructor starts: a reap pass in
    // one of them may be waiting for the mutex.
    for (auto& [asid, space] : removing) {
        util::Log::logAt(log_, util::Log::INFO, "Removing the subagent[%i] with agentId=%x", static_cast<int>(asid),
                         space->getSubAgentId());
        space->unregisterFromHandlerThread();
        delete space;
    }
    unregisterOsrSubAgentId();
    unregisterPellinSubAgentId();
}

void OsrAddressSpace::unregisterAll() {
    {
        std::lock_guard<std::recursive_mutex> hold(subAgentPoolMutex_);
        // A copy is walked because unregisterSubAgent erases from the table, and an IMS control
        // region can remove several entries at once. Spaces already taken out that way are met
        // again, and the list check keeps them from being marked twice.
        std::vector<AddressSpace*> all;
        for (auto& [asid, space] : subAgents_) all.push_back(space);
        for (AddressSpace* space : all) unregisterSubAgent(space, false);
    }
    releaseLeaving();
    unregisterOsrSubAgentId();
    unregisterPellinSubAgentId();
}

void OsrAddressSpace::cleanUp() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    reset();
}

// The order matters: the dump needs the table still filled, and the IMS maps drop their plain
// pointers before the spaces they point to are deleted.
void OsrAddressSpace::reset() {
    dumpSubAgents();
    unregisterAll();
    {
        std::lock_guard<std::mutex> hold(imsMutex_);
        imsControlRegions_.clear();
        pendingImsApplications_.clear();
    }
    removeAllSubAgents();
    // Every sub-agent is on the deletable list now; the clean-up deletes them all, disconnected
    // or not, so none is left behind.
    deleteMarked(true);
}

}  // namespace zagent::model
