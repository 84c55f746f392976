/*
 * Stores performance-counter subscriptions by runtime id and logs changes when the native
 * performance-counter debug flag is set. Adding replaces an entry with the same id, and the
 * available flag is changed in place in the stored copy. Steps that combine a lookup with a change
 * hold the map's own mutex, so that no other map operation comes between them.
 */
#include "agent/PerfMonSubscriptionRepository.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/Log.h"

namespace agent {

PerfMonSubscriptionRepository::PerfMonSubscriptionRepository(BaseAgent* agent, apr_pool_t* pool)
    : agent_(agent), subscriptions_(pool, true, "PerfMonSubscriptionRepository_subscriptions") {}

// True implies that the agent and its log both exist, so callers use the log under this test
// without a null check.
bool PerfMonSubscriptionRepository::isDebug() const {
    if (agent_ == nullptr || agent_->getLog() == nullptr) return false;
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugPerformanceCountersNative;
}

bool PerfMonSubscriptionRepository::addSubscription(const util::PerfMonSubscription& subscription) {
    util::Log* log = agent_ != nullptr ? agent_->getLog() : nullptr;
    if (isDebug()) {
        log->log(util::Log::DEBUG, "Adding perfmon subscription: {Instance=%s,Counter=%s,Object=%s,runtimeId=%d}",
                 subscription.instance.c_str(), subscription.counter.c_str(), subscription.object.c_str(),
                 static_cast<int>(subscription.runtimeId));
    }
    // Held over the test, the removal and the put; otherwise another thread could add the same id
    // between them.
    util::AutoLock<util::Mutex> guard(subscriptions_.getMutex());
    if (subscriptions_.containsKey(subscription.runtimeId)) {
        if (util::Log::isLoggable(log, util::Log::SEVERE)) {
            log->log(util::Log::SEVERE, "PerfMonSubscriptionRepository already contained subscription with runtimeId %d",
                     static_cast<int>(subscription.runtimeId));
        }
        subscriptions_.remove(subscription.runtimeId);
    }
    subscriptions_.put(subscription.runtimeId, subscription);
    return subscriptions_.containsKey(subscription.runtimeId);
}

bool PerfMonSubscriptionRepository::removeSubscription(int32_t runtimeId) {
    if (isDebug()) {
        agent_->getLog()->log(util::Log::DEBUG, "Removing perfmon subscription: {runtimeId=%d}",
                              static_cast<int>(runtimeId));
    }
    return subscriptions_.remove(runtimeId);
}

void PerfMonSubscriptionRepository::clear() {
    if (isDebug()) agent_->getLog()->log(util::Log::DEBUG, "Clearing all perfmon subscriptions");
    subscriptions_.clear();
}

uint32_t PerfMonSubscriptionRepository::size() const { return subscriptions_.size(); }

PerfMonSubscriptionRepository::Map::Iterator PerfMonSubscriptionRepository::iterate() const {
    return subscriptions_.iterator();
}

// An unknown id is ignored. The entry pointer leads into the map, so the mutex stays held until
// the flag is written; a removal in between would leave the pointer dangling.
void PerfMonSubscriptionRepository::setValue(int32_t runtimeId, uint8_t available) {
    util::AutoLock<util::Mutex> guard(subscriptions_.getMutex());
    Map::Entry* entry = subscriptions_.getEntry(runtimeId);
    if (entry != nullptr) entry->value.available = available;
}

}  // namespace agent
