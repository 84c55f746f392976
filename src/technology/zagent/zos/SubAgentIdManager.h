// The sub-agent ids the remote agent registered with the collector: the data collector's and the
// mainframe-side agent's of each mainframe system (a pair), and those of the monitored regions.
// An address space unregisters its own ids as it goes; an id unregistered anywhere is forgotten
// here, so that each id is unregistered once. An id whose unregistration failed is due:
// unregisterStaleIds unregisters the due ids whose owners the client manager no longer knows.
//
// Threads: handler workers add and remove ids while the housekeeping task unregisters stale
// ones; the lists are under the manager's mutex, never held while the client manager or the
// agent is called. One pass of unregisterStaleIds runs at a time, while the client manager
// deletes no client (a client whose address spaces are going unregisters them itself).
// The region ids are indexed by value, so that removing or forgetting one costs the same at
// thousands of regions as at one, and the pass asks the client manager only about the due ids.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace zagent::model {
class AddressSpaceHost;
}

namespace zagent::zos {

class ClientManager;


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
    // An id that was unregistered: out of the ids and out of its pair (a pair goes once both of
    // its ids are out). Does nothing before init.
    void forget(int32_t id);
    // An id whose unregistration failed (ignored unless tracked). Does nothing before init.
    void markDue(int32_t id);
    // Unregisters the due ids of the pairs whose data collector and of the regions that the client
    // manager no longer finds; what fails to unregister stays for the next run (of a pair, the
    // second id is tried once the first went). Throws also without an agent or a client manager.
    void unregisterStaleIds();

    // Copies, for inspection.
    std::list<OSR_PLN_AGENT_ID> getPairs();
    std::list<int32_t> getIds();

private:
    std::mutex& lockable();
    bool trackedLocked(int32_t id) const;
    void eraseIdLocked(int32_t id);
    bool isDue(int32_t id);
    // Unregisters a tracked id and forgets it; false when it failed.
    bool unregisterOnce(int32_t id);

    model::AddressSpaceHost* agent_ = nullptr;
    ClientManager* clientManager_ = nullptr;
    std::list<OSR_PLN_AGENT_ID> pairs_;
    // In the order added, duplicates kept; idIndex_ holds the entries of each value.
    std::list<int32_t> ids_;
    std::unordered_map<int32_t, std::vector<std::list<int32_t>::iterator>> idIndex_;
    std::set<int32_t> due_;
    std::unique_ptr<std::mutex> mutex_;
    std::mutex passMutex_;
};

}  // namespace zagent::zos
