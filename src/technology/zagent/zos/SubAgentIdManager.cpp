/*
 * Keeps the registered sub-agent ids in a pair list and an indexed id list, plus a set of ids due
 * for another unregistration. Ids enter through addPair and addId, become due through markDue, and
 * leave through removeId or forget. A stale pass copies the lists under the mutex, then works on
 * the copies unlocked and rechecks each id before calling the agent. init must come first, as it
 * creates the mutex whose presence marks the object as ready.
 */
#include "technology/zagent/zos/SubAgentIdManager.h"

#include <iterator>

#include "technology/zagent/zos/ClientManager.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "util/Exceptions.h"

namespace zagent::zos {

void SubAgentIdManager::init(model::AddressSpaceHost* agent, ClientManager* clientManager) {
    // A repeated init keeps the existing mutex, which other threads may be holding, and only
    // replaces the two pointers.
    if (!mutex_) mutex_ = std::make_unique<std::mutex>();
    std::lock_guard<std::mutex> lock(*mutex_);
    agent_ = agent;
    clientManager_ = clientManager;
}

std::mutex& SubAgentIdManager::lockable() {
    if (!mutex_) throw util::IllegalStateException("");
    return *mutex_;
}

void SubAgentIdManager::addPair(uint32_t osrId, uint32_t plnAgentId) {
    std::lock_guard<std::mutex> lock(lockable());
    pairs_.push_back(OSR_PLN_AGENT_ID{osrId, plnAgentId});
}

void SubAgentIdManager::addId(int32_t id) {
    std::lock_guard<std::mutex> lock(lockable());
    // List iterators survive insertions and erasures of other entries, so the index can keep them
    // for direct removal.
    idIndex_[id].push_back(ids_.insert(ids_.end(), id));
}

void SubAgentIdManager::eraseIdLocked(int32_t id) {
    const auto found = idIndex_.find(id);
    if (found == idIndex_.end()) return;
    for (const auto& entry : found->second) ids_.erase(entry);
    idIndex_.erase(found);
}

void SubAgentIdManager::removeId(int32_t id) {
    std::lock_guard<std::mutex> lock(lockable());
    eraseIdLocked(id);
    // The id stays due while a pair still holds it.
    if (!trackedLocked(id)) due_.erase(id);
}

void SubAgentIdManager::markDue(int32_t id) {
    // Zero marks an emptied half of a pair, so trackedLocked(0) would match a pair such as {0, 7}.
    if (id == 0 || !mutex_) return;
    std::lock_guard<std::mutex> lock(*mutex_);
    if (trackedLocked(id)) due_.insert(id);
}

void SubAgentIdManager::forget(int32_t id) {
    if (id == 0 || !mutex_) return;
    std::lock_guard<std::mutex> lock(*mutex_);
    eraseIdLocked(id);
    due_.erase(id);
    const uint32_t value = static_cast<uint32_t>(id);
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (it->osrId == value) it->osrId = 0;
        if (it->plnAgentId == value) it->plnAgentId = 0;
        // With {5, 7}, forget(5) leaves {0, 7}; forget(7) then drops the pair.
        it = it->osrId == 0 && it->plnAgentId == 0 ? pairs_.erase(it) : std::next(it);
    }
}

bool SubAgentIdManager::trackedLocked(int32_t id) const {
    const uint32_t value = static_cast<uint32_t>(id);
    for (const OSR_PLN_AGENT_ID& pair : pairs_) {
        if (pair.osrId == value || pair.plnAgentId == value) return true;
    }
    return idIndex_.count(id) != 0;
}

bool SubAgentIdManager::isDue(int32_t id) {
    std::lock_guard<std::mutex> lock(lockable());
    return due_.count(id) != 0;
}

bool SubAgentIdManager::unregisterOnce(int32_t id) {
    // Not due: its owner unregisters it (or did, and it was forgotten).
    if (id == 0 || !isDue(id)) return true;
    // On failure the id stays listed and due, so a later pass retries it.
    if (!agent_->unregisterSubAgent(id)) return false;
    forget(id);
    return true;
}

void SubAgentIdManager::unregisterStaleIds() {
    std::lock_guard<std::mutex> pass(passMutex_);
    std::list<OSR_PLN_AGENT_ID> pairs;
    // Only a due id can be unregistered here: the others are not looked up.
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(lockable());
        if (agent_ == nullptr || clientManager_ == nullptr) throw util::IllegalStateException("");
        pairs = pairs_;
        if (!due_.empty()) {
            for (int32_t id : ids_) {
                if (due_.count(id) != 0) ids.push_back(id);
            }
        }
    }
    clientManager_->withoutDeletions([&] {
        for (const OSR_PLN_AGENT_ID& pair : pairs) {
            // An osrId of 0 skips the lookup: for {0, 7}, unregisterOnce(0) answers true and 7 is
            // tried next.
            if (pair.osrId != 0 && clientManager_->getOsrBySubAgentId(static_cast<int32_t>(pair.osrId)) != nullptr) {
                continue;
            }
            if (unregisterOnce(static_cast<int32_t>(pair.osrId))) unregisterOnce(static_cast<int32_t>(pair.plnAgentId));
        }
        for (int32_t id : ids) {
            // A duplicate of an id just unregistered is no longer due, so the agent isn't called
            // twice.
            if (clientManager_->getSubAgentBySubAgentId(id) == nullptr) unregisterOnce(id);
        }
    });
}

std::list<SubAgentIdManager::OSR_PLN_AGENT_ID> SubAgentIdManager::getPairs() {
    std::lock_guard<std::mutex> lock(lockable());
    return pairs_;
}

std::list<int32_t> SubAgentIdManager::getIds() {
    std::lock_guard<std::mutex> lock(lockable());
    return ids_;
}

}  // namespace zagent::zos
