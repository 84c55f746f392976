// The agent's performance-counter subscriptions, keyed by the collector's runtime id. A
// subscription whose id is already present replaces the earlier one.
//
// Threads: callers hold the agent's "PerfMonSubscriptionMutex" while they use the repository
// (entries reached through iterate() stay valid only while it is held); the map additionally
// guards each of its own operations.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "util/HashFunctions.h"
#include "util/HashMap.h"
#include "util/PerfMonSubscription.h"

namespace agent {

class BaseAgent;

class PerfMonSubscriptionRepository {
public:
    using Map = util::HashMap<int32_t, util::PerfMonSubscription, util::intHashFunc>;

    // agent (not owned, may be null: no log) gives the log and the debug flags; the map lives
    // in a child pool of pool. Throws std::bad_alloc or util::AprException.
    PerfMonSubscriptionRepository(BaseAgent* agent, apr_pool_t* pool);

    PerfMonSubscriptionRepository(const PerfMonSubscriptionRepository&) = delete;
    PerfMonSubscriptionRepository& operator=(const PerfMonSubscriptionRepository&) = delete;

    // Stores a copy; an earlier subscription with the same runtime id is logged (severe) and
    // replaced. True when stored.
    bool addSubscription(const util::PerfMonSubscription& subscription);
    // False when there was none.
    bool removeSubscription(int32_t runtimeId);
    void clear();
    uint32_t size() const;
    // A walk from the first subscription; the repository must not change during it.
    Map::Iterator iterate() const;
    // Sets the available flag of the subscription, if there is one.
    void setValue(int32_t runtimeId, uint8_t available);
    // The value the collector sends when a bulk subscription ends; 0 until then. Any thread.
    int64_t getCompletion() const { return completion_.load(std::memory_order_relaxed); }
    void setCompletion(int64_t value) { completion_.store(value, std::memory_order_relaxed); }

private:
    bool isDebug() const;

    BaseAgent* agent_;
    Map subscriptions_;
    std::atomic<int64_t> completion_{0};
};

}  // namespace agent
