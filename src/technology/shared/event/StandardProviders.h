// The periodic providers every agent starts on its event sender, in one order: the ping, then
// host, process and OS metrics, then transformation and buffer statistics. An agent says which it
// starts; the providers of its own follow (or come in between, see registerStandardProviders).
//
// Threads: the agent's initialisation thread, before the sender's timer threads start.
#pragma once

#include <cstdint>
#include <functional>

namespace agent {
class BaseAgent;
class DebugFlags;
namespace communication {
class EventSender;
}
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

// Which of the standard providers an agent starts. The defaults are the common set.
struct StandardProviders {
    enum ProcessMetrics : uint8_t {
        PROCESS_METRICS_NEVER,
        // Only while the debug flag debugEnableProcessMetricsNative is set.
        PROCESS_METRICS_ON_DEBUG_FLAG,
        PROCESS_METRICS_ALWAYS,
    };

    // Host, process and OS metrics; off, none of the three is started.
    bool machineMetrics = true;
    ProcessMetrics processMetrics = PROCESS_METRICS_ON_DEBUG_FLAG;
    bool osMetrics = true;
    bool transformationStatistics = true;
};

// Registers on sender: a PingEventProvider on the ping timer; on the timer, as chosen, host
// metrics (HostMetricEventProvider::registerWith), process metrics, OS metrics, then whatever
// beforeStatistics registers, then transformation statistics and buffer statistics. The
// providers read agent's metrics and pool; flags may be null (process metrics on the flag stay
// off). The sender owns the providers. Throws as the providers' constructors.
void registerStandardProviders(agent::communication::EventSender& sender, agent::BaseAgent& agent,
                               const agent::DebugFlags* flags, const StandardProviders& choices,
                               const std::function<void()>& beforeStatistics = nullptr);

}  // namespace event
}  // namespace shared
}  // namespace technology
