// What the CPU accounting of an agent reads from the agent: its timing switch (the debug flag
// debugLogInternalCPUMetricsNative), log, time provider and start-up time, each at every call,
// since the agent creates the accounting before these.
#pragma once

#include "util/CpuConsumption.h"

namespace agent {

class BaseAgent;

class CpuConsumptionOwner : public util::CpuConsumption::Owner {
public:
    // agent is not owned and outlives this object.
    explicit CpuConsumptionOwner(BaseAgent* agent) : agent_(agent) {}

    // False while the agent has no configuration.
    bool isTimingEnabled() override;
    util::Log* getLog() override;
    util::TimeProvider* getTimeProvider() override;
    int64_t getStartTime() override;

private:
    BaseAgent* agent_;
};

}  // namespace agent
