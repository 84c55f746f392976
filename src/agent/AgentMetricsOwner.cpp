/*
 * Lets code written against util::MetricsOwner use an agent's resources. The calls go through to
 * the agent each time and nothing is cached here, so a debug flag changed later is seen at the
 * next query.
 */
#include "agent/AgentMetricsOwner.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"

namespace agent {

std::unique_ptr<util::MetricsOwner> AgentMetricsOwner::of(BaseAgent* agent) {
    if (agent == nullptr) return nullptr;
    return std::make_unique<AgentMetricsOwner>(agent);
}

apr_pool_t* AgentMetricsOwner::getPool() { return agent_->getPool(); }

util::Log* AgentMetricsOwner::getLog() { return agent_->getLog(); }

util::TimeProvider* AgentMetricsOwner::getTimeProvider() { return agent_->getTimeProvider(); }

bool AgentMetricsOwner::isDebugEnabled(DebugFlag flag) {
    Configuration* configuration = agent_->getConfiguration();
    DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    // Without a configuration or flags, debugging counts as off.
    if (flags == nullptr) return false;
    switch (flag) {
        case DEBUG_PROCESS_METRICS:
            return flags->debugProcessMetricsNative;
        case DEBUG_OS_PERFORMANCE_COUNTERS:
            return flags->debugOsPerformanceCountersNative;
        case DEBUG_AIX_PROCESS_METRICS:
            return flags->debugAIXProcessMetricsNative;
    }
    // Reached only by a value outside the cases above.
    return false;
}

}  // namespace agent
