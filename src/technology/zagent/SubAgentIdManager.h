// The sub-agent ids the remote agent registered with the collector: the data collector's and the
// mainframe-side agent's of each mainframe system (a pair), and those of the monitored regions.
// unregisterStaleIds unregisters the ids whose owners the client manager no longer knows.
//
// Threads: handler workers add and remove ids while the housekeeping task unregisters stale
// ones; every operation holds the manager's mutex, which comes before the client manager's lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace model {
class AddressSpaceHost;
}

namespace qvzagent {

class ClientManager;

namespace zagent {

class SubAgentIdManager {
public:
    struct OSR_PLN_AGENT_ID {
        uint32_t osrId = 0;
        uint32_t plnAgentId = 0;
        bool operator==(const OSR_PLN_AGENT_ID& other) const {
            return osrId == other.osrId && plnAgentId == other.plnAgentId;
        }
    };

    SubAgentIdManager() = default;
    virtual ~SubAgentIdManager() = default;

    SubAgentIdManager(const SubAgentIdManager&) = delete;
    SubAgentIdManager& operator=(const SubAgentIdManager&) = delete;

    // Neither is owned. Until init, every operation throws util::IllegalStateException.
    void init(model::AddressSpaceHost* agent, ClientManager* clientManager);

    void addPair(uint32_t osrId, uint32_t plnAgentId);
    void addId(int32_t id);
    // Removes every entry equal to id.
    void removeId(int32_t id);
    // Unregisters the pairs whose data collector and the ids whose region the client manager no
    // longer finds; what fails to unregister stays for the next run. Throws also without an
    // agent or a client manager.
    void unregisterStaleIds();

    // Copies, for inspection.
    std::list<OSR_PLN_AGENT_ID> getPairs();
    std::list<int32_t> getIds();

private:
    std::mutex& lockable();

    model::AddressSpaceHost* agent_ = nullptr;
    ClientManager* clientManager_ = nullptr;
    std::list<OSR_PLN_AGENT_ID> pairs_;
    std::list<int32_t> ids_;
    std::unique_ptr<std::mutex> mutex_;
};

}  // namespace zagent
}  // namespace qvzagent
