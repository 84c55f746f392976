/*
 * Creates the common periodic providers and hands them to the sender. The ping goes to
 * addPingRunnable, the others to the timer list, and the order of the calls is the order of
 * registration. The choices and the debug flags are looked at once, during this call.
 */
#include "technology/shared/event/StandardProviders.h"

#include "agent/BaseAgent.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/BufferStatisticsEventProvider.h"
#include "technology/shared/event/HostMetricEventProvider.h"
#include "technology/shared/event/OSMetricEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/ProcessMetricEventProvider.h"
#include "technology/shared/event/TransformationStatisticsEventProvider.h"
#include "util/ProcessMetricsImpl.h"

namespace technology {
namespace shared {
namespace event {

namespace {

// Null flags count as not set. The default branch covers PROCESS_METRICS_NEVER and any value
// outside the enum.
bool startsProcessMetrics(StandardProviders::ProcessMetrics choice, const agent::DebugFlags* flags) {
    switch (choice) {
        case StandardProviders::PROCESS_METRICS_ALWAYS:
            return true;
        case StandardProviders::PROCESS_METRICS_ON_DEBUG_FLAG:
            return flags != nullptr && flags->debugEnableProcessMetricsNative.get();
        default:
            return false;
    }
}

}  // namespace

void registerStandardProviders(agent::communication::EventSender& sender, agent::BaseAgent& agent,
                               const agent::DebugFlags* flags, const StandardProviders& choices,
                               const std::function<void()>& beforeStatistics) {
    sender.addPingRunnable(new PingEventProvider(&agent, &sender));
    // Outer switch: when it is off, processMetrics and osMetrics have no effect, whatever they
    // hold.
    if (choices.machineMetrics) {
        HostMetricEventProvider::registerWith(sender, agent.getHostMetrics(), flags, agent.getPool());
        if (startsProcessMetrics(choices.processMetrics, flags)) {
            sender.addTimerRunnable(new ProcessMetricEventProvider(&agent, agent.getProcessMetrics()));
        }
        if (choices.osMetrics) {
            sender.addTimerRunnable(new OSMetricEventProvider(&agent, agent.getOSPerformanceMetrics()));
        }
    }
    // Calling an empty std::function throws std::bad_function_call, and empty is the default,
    // hence the test.
    if (beforeStatistics) beforeStatistics();
    if (choices.transformationStatistics) {
        sender.addTimerRunnable(new TransformationStatisticsEventProvider(&agent));
    }
    // Registered whatever the choices say, and last, after anything beforeStatistics added.
    sender.addTimerRunnable(new BufferStatisticsEventProvider(&agent, sender.getBufferManager()));
}

}  // namespace event
}  // namespace shared
}  // namespace technology
