// What the host metrics of an agent read from the agent: its log, time provider, the debug flags
// debugHostMetricsNative and debugWindowsHostMetricsNative and the network-drive setting, each at
// every call, since the agent creates the metrics before its configuration exists.
#pragma once

#include "util/HostMetrics.h"

namespace agent {

class BaseAgent;

class HostMetricsOwner : public util::HostMetrics::Owner {
public:
    // agent is not owned and outlives this object.
    explicit HostMetricsOwner(BaseAgent* agent) : agent_(agent) {}

    util::Log* getLog() override;
    util::TimeProvider* getTimeProvider() override;
    // The flags and settings answer false while the agent has no configuration.
    bool isDebugEnabled() override;
    bool isPassTraceEnabled() override;
    bool isNetworkDriveMonitoringEnabled() override;
    // The configuration has no wireless setting yet: wireless interfaces are always measured.
    bool isWifiMonitoringDisabled() override;

private:
    BaseAgent* agent_;
};

}  // namespace agent
