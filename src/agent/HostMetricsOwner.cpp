/*
 * Answers the questions of the host metrics from the agent's present state and builds the metrics
 * object. Nothing is cached, so a configuration that appears after create takes effect at the next
 * call.
 */
#include "agent/HostMetricsOwner.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/HostMetricsImpl.h"

#include <memory>
#include <utility>

namespace agent {

util::Log* HostMetricsOwner::getLog() { return agent_->getLog(); }

util::TimeProvider* HostMetricsOwner::getTimeProvider() { return agent_->getTimeProvider(); }

bool HostMetricsOwner::isDebugEnabled() {
    // Fetched anew and tested for null, since the metrics may ask before the agent has a
    // configuration.
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugHostMetricsNative;
}

bool HostMetricsOwner::isPassTraceEnabled() {
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugWindowsHostMetricsNative;
}

bool HostMetricsOwner::isNetworkDriveMonitoringEnabled() {
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->isMonitorNetworkDrives();
}

bool HostMetricsOwner::isWifiMonitoringDisabled() { return false; }

}  // namespace agent

util::HostMetrics* util::HostMetrics::create(agent::BaseAgent* agent) {
    if (agent == nullptr) return nullptr;
    try {
        // Until the move the smart pointer holds the owner, so a failed allocation of the metrics
        // frees it before null is returned.
        std::unique_ptr<Owner> owner(new agent::HostMetricsOwner(agent));
        return new HostMetricsImpl(std::move(owner), agent->getPool());
    } catch (...) {
        return nullptr;
    }
}
