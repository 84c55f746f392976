/*
 * Keeps two lists of registered sub-agent ids, pairs and single ids, and drops an entry once its
 * owner is gone and the agent has unregistered it. init supplies the mutex along with the agent
 * and the client manager, so it must come before the other calls. Handlers then add and remove
 * entries, and unregisterStaleIds sweeps both lists under the same lock.
 */
#include "technology/zagent/SubAgentIdManager.h"

#include "technology/zagent/ClientManager.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "util/Exceptions.h"

namespace qvzagent::zagent {

void SubAgentIdManager::init(model::AddressSpaceHost* agent, ClientManager* clientManager) {
    // A repeated init keeps the existing mutex, which another thread may be holding, and swaps
    // just the two pointers under it.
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
    ids_.push_back(id);
}

void SubAgentIdManager::removeId(int32_t id) {
    std::lock_guard<std::mutex> lock(lockable());
    ids_.remove(id);
}

void SubAgentIdManager::unregisterStaleIds() {
    std::lock_guard<std::mutex> lock(lockable());
    if (agent_ == nullptr || clientManager_ == nullptr) throw util::IllegalStateException("");
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        const bool known = clientManager_->getOsrBySubAgentId(static_cast<int32_t>(it->osrId)) != nullptr;
        // Both halves must unregister before the pair goes: if the first fails, && leaves the
        // second untried and the pair waits for another run.
        if (!known && agent_->unregisterSubAgent(static_cast<int32_t>(it->osrId)) &&
            agent_->unregisterSubAgent(static_cast<int32_t>(it->plnAgentId))) {
            it = pairs_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (clientManager_->getSubAgentBySubAgentId(*it) == nullptr && agent_->unregisterSubAgent(*it)) {
            it = ids_.erase(it);
        } else {
            ++it;
        }
    }
}

std::list<SubAgentIdManager::OSR_PLN_AGENT_ID> SubAgentIdManager::getPairs() {
    std::lock_guard<std::mutex> lock(lockable());
    return pairs_;
}

std::list<int32_t> SubAgentIdManager::getIds() {
    std::lock_guard<std::mutex> lock(lockable());
    return ids_;
}

}  // namespace qvzagent::zagent
