/*
 * Hands the agent's timing switch, log, clock and start time to the CPU accounting, and builds
 * that accounting. create makes the owner first, then the accounting that reads through it, and
 * finally passes ownership on.
 */
#include "agent/CpuConsumptionOwner.h"

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"

namespace agent {

bool CpuConsumptionOwner::isTimingEnabled() {
    Configuration* configuration = agent_->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugLogInternalCPUMetricsNative;
}

util::Log* CpuConsumptionOwner::getLog() { return agent_->getLog(); }

util::TimeProvider* CpuConsumptionOwner::getTimeProvider() { return agent_->getTimeProvider(); }

int64_t CpuConsumptionOwner::getStartTime() { return agent_->getStartTime(); }

}  // namespace agent

util::CpuConsumption* util::CpuConsumption::create(agent::BaseAgent* agent) {
    agent::CpuConsumptionOwner* owner = nullptr;
    try {
        owner = new agent::CpuConsumptionOwner(agent);
        CpuConsumption* consumption = new CpuConsumptionImpl(owner);
        consumption->adoptOwner(owner);
        return consumption;
    } catch (...) {
        // Reached with owner null when its own allocation failed, where delete does nothing. The
        // caller gets null instead of an exception.
        delete owner;
        return nullptr;
    }
}
