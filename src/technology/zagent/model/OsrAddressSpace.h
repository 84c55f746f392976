// The data collector's address space: the registry of the sub-agent address spaces that announce
// themselves through it (by ASID), the sub-agent ids of the collector itself and of the
// mainframe-side agent, the pings and metrics it forwards, the reaping of silent sub-agents, the
// tracking of IMS control regions with their application regions, and the init records at the
// head of an event dump.
//
// Threads: handler workers, event processors, the client manager and listeners call in
// concurrently. subAgentPoolMutex (re-entrant) guards the registry and the deletable list and
// every walk over them; it is taken before the IMS maps' mutex, never after, and after the client
// manager's map mutex. Under it nothing is sent to the mainframe side, no handler worker is left
// or waited for and no address space is deleted. The metric maps and the collector's statistics
// have a mutex of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "technology/zagent/base/ZAgentThreadMapper.h"
#include "technology/zagent/model/AddressSpace.h"
#include "technology/zagent/model/AsidTable.h"

namespace zagent::model {

class OsrAddressSpace : public AddressSpace {
public:
    OsrAddressSpace* asOsrAddressSpace() override { return this; }
    static constexpr int64_t REMOTE_TIME_TIMEOUT = 62000000;

    OsrAddressSpace(AddressSpaceHost* host, uint16_t asid);
    // cleanUp, then the released line by ASID.
    ~OsrAddressSpace() override;

    protocol::osr::communication::MutableInit63Message* createInitMessage() override;
    void cleanUp() override;
    // What cleanUp does, and the address space stays usable: its sub-agents unregistered and
    // deleted, its IMS tracking emptied, its own and its PellinAgent's ids unregistered.
    void reset();
    bool isAlive() override { return !isExpired(host_->now()); }
    // While the mainframe side reported its clock within 62 seconds.
    bool isRemoteTimeCurrent();
    void setSubAgentId(uint32_t id) override;
    void onSubAgentRegistered(AddressSpace* space);
    void onSubAgentUnregistered(AddressSpace* space);

    // False for null or for an ASID already registered (the first entry stays).
    bool registerSubAgent(AddressSpace* space);
    // With takeLock false the caller holds the pool mutex, and the space leaves its handler thread
    // once the caller lets the mutex go.
    bool unregisterSubAgent(AddressSpace* space, bool takeLock);
    // The registered sub-agent of asid, read without the pool mutex.
    AddressSpace* getSubAgentAddressSpace(uint16_t asid);
    AddressSpace* findSubAgentById(uint32_t subAgentId);
    // Both by index, under the pool mutex: registering n sub-agents stays linear.
    AddressSpace* findSubAgentBySnaId(const std::string& snaId);
    AddressSpace* findSubAgentByHostAndAsid(const std::string& host, uint16_t asid);
    void dumpSubAgents();
    void setOsrSubAgentId(uint32_t id) { setSubAgentId(id); }
    void setPellinSubAgentId(uint32_t id);
    uint32_t getPellinSubAgentId() const { return pellinSubAgentId_; }
    void unregisterOsrSubAgentId();
    void unregisterPellinSubAgentId();
    // A mainframe-side clock report: tickCount in the ticks of its clock, frequency a second of
    // them (0: not known).
    void pingSubAgents(int64_t tickCount, int64_t frequency = 0);
    void storeMetric(uint32_t metricId, uint64_t value, bool fromPellin);
    // The summed channel statistics of the collector and all its sub-agents.
    ChannelStatistics sendMetrics(bool sendEvents);
    void* writeInitRecords(void* file);
    // Unregisters the sub-agents that fell silent; reaps the contexts of those without a handler
    // worker thread.
    void reapSubAgents(int64_t now, int64_t interval);
    void unregisterAll();
    // Deletes the sub-agents listed for deletion (none while disconnected, keeping them for the
    // next pass), without the pool mutex held.
    void deleteMarkedSubAgents() { deleteMarked(false); }

    void setDisconnected(bool value) { disconnected_ = value; }
    bool isDisconnected() const { return disconnected_; }
    util::LastMessageTime& getRemoteTimeWatch() { return remoteTimeWatch_; }
    // The mainframe's CPU identity as received (EBCDIC). Every init of the collector sets it, on
    // the thread of the connection it came through, while the others read it: copies, under
    // cpuMutex_.
    void setCpuModel(const std::string& text) { setCpuText(cpuModel_, text); }
    void setCpuSerialNumber(const std::string& text) { setCpuText(cpuSerialNumber_, text); }
    void setLparName(const std::string& text) { setCpuText(lparName_, text); }
    std::string getCpuModel() const { return getCpuText(cpuModel_); }
    std::string getCpuSerialNumber() const { return getCpuText(cpuSerialNumber_); }
    std::string getLparName() const { return getCpuText(lparName_); }
    size_t getSubAgentCount();
    size_t getDeletableCount();
    size_t getPendingImsCount();
    bool isImsControlTracked(const std::string& key);
    // "%s.%s@%s" of the SMF id, the system id (both converted) and the host.
    static std::string imsKey(const AddressSpace& space);
    MetricMap getOsrMetrics();
    // The thread-id pairs the mainframe side reported, replaced as a whole; a mapped id, 0 for none.
    void setThreadMappings(const base::AbstractThreadMapper& mappings);
    uint32_t lookupThread(uint32_t identifier);
    // The size of the data collector's buffer in bytes, and whether it is an SMO (else a data space).
    void setBufferSize(int64_t size) { bufferSize_ = size; }
    int64_t getBufferSize() const { return bufferSize_; }
    void setSmo(bool smo) { smo_ = smo; }
    bool isSmo() const { return smo_; }

private:
    // The caller holds the pool mutex; the uninits go out and the spaces leave their handler
    // threads on releaseLeaving.
    void unregisterSubAgents(const std::vector<AddressSpace*>& spaces);
    // Without the pool mutex held: the uninits due are queued (an outbound channel may send them
    // to the client threads at once, through the client manager, which asks the registry under
    // its own mutex), and the unregistered sub-agents leave their handler threads and become
    // deletable.
    void releaseLeaving();
    void removeAllSubAgents();
    void deleteMarked(bool all);
    void trackImsRegion(AddressSpace* space, bool registering);
    void pingSubAgent(int64_t time, uint32_t subAgentId);
    void* writeInitRecord(void* file, AddressSpace& space);
    std::string ascii(const std::string& text) const;
    void setCpuText(std::string& field, const std::string& text) {
        std::lock_guard<std::mutex> lock(cpuMutex_);
        field = text;
    }
    std::string getCpuText(const std::string& field) const {
        std::lock_guard<std::mutex> lock(cpuMutex_);
        return field;
    }

    int64_t bufferSize_ = 0;
    bool smo_ = true;
    std::recursive_mutex subAgentPoolMutex_;
    std::map<uint16_t, AddressSpace*> subAgents_;
    // subAgents_ by ASID, for the readers' look-up of every package.
    AsidTable byAsid_;
    // subAgents_ by the sub-agent id they registered with: the housekeeping pass asks for every
    // id the agent registered, which walking the registry made quadratic.
    std::unordered_map<uint32_t, AddressSpace*> byId_;
    // subAgents_ by SNA id and ASID, so that a lookup by SNA id answers the lowest ASID as a walk
    // of subAgents_ would. The SNA id is set before registration and never changes after.
    std::map<std::pair<std::string, uint16_t>, AddressSpace*> bySnaId_;
    std::vector<AddressSpace*> deletableSubAgents_;
    // Unregistered, still to leave their handler threads, then leaving them; in no list above.
    std::vector<AddressSpace*> leavingSubAgents_;
    std::vector<AddressSpace*> releasingSubAgents_;
    // The ASIDs whose uninit releaseLeaving sends.
    std::vector<uint16_t> unInitsDue_;
    util::LastMessageTime remoteTimeWatch_;
    mutable std::mutex cpuMutex_;
    std::string cpuModel_;
    std::string cpuSerialNumber_;
    std::string lparName_;
    uint32_t pellinSubAgentId_ = 0;
    std::atomic<bool> disconnected_{false};
    std::mutex metricsMutex_;
    MetricMap osrMetrics_;
    MetricMap plnMetrics_;
    ChannelStatistics osrStatistics_;
    std::mutex threadMapperMutex_;
    base::ZAgentThreadMapper threadMapper_;
    std::mutex imsMutex_;
    std::map<std::string, AddressSpace*> imsControlRegions_;
    std::map<std::string, std::unique_ptr<AddressSpace::Dependents>> pendingImsApplications_;
    bool imsTracking_;
    bool cleanedUp_ = false;
};

}  // namespace zagent::model
