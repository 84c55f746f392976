/*
 * Samples the process, merges it with the channel counters and sends the result to the collector
 * as one metric map per interval. The metric thread's runOnce calls provideMetrics, which runs
 * collectMetrics, buildMetricMap and, when connected, sendMetrics. The channel statistics are
 * shared with the threads that count into them, so they are read and reset under their mutex.
 * startThread must come first for periodic reports, and stopThread also runs from the reporter's
 * destructor.
 */
#include "technology/zagent/ZAgentMetrics.h"

#include <chrono>
#include <exception>
#include <thread>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "platform/ProcessSource.h"
#include "platform/ProcessTimes.h"
#include "technology/shared/event/MetricsEventProvider.h"
#include "technology/zagent/ZAgent.h"
#include "util/Log.h"

namespace zagent {

namespace {

// The process's resident memory and CPU time, from the platform.
zos::ProcessSample sampleProcess() {
    zos::ProcessSample sample;
    const platform::ProcessSource& source = platform::ProcessSource::system();
    uint64_t pages = 0;
    // Zero means the read succeeded; otherwise workingSetBytes keeps its initial value. With
    // 4096-byte pages, 2560 pages give 10485760 bytes, or 10 MiB.
    if (source.readResidentPages(source.currentProcessId(), pages) == 0) {
        sample.workingSetBytes = pages * static_cast<uint64_t>(source.pageSize());
    }
    const int64_t cpu = platform::ProcessTimes::system().cpuTimeNanos();
    sample.userNanos = cpu > 0 ? cpu : 0;
    // A steady clock reading, not a duration: only the difference between two samples has a
    // meaning, and changes of the wall clock do not disturb it.
    sample.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    sample.physicalProcessors = static_cast<int32_t>(std::thread::hardware_concurrency());
    return sample;
}

}  // namespace

MetricThread::MetricThread(ZAgentMetricReporter& metrics, int64_t period)
    : base::AbstractThread(metrics.getLog(), metrics.getConfiguration()), metrics_(metrics), period_(period) {}

// Shuts down while the object is still a MetricThread; once the base destructor runs, virtual
// calls no longer reach this class's runOnce.
MetricThread::~MetricThread() { shutdown(); }

void MetricThread::runOnce() {
    try {
        metrics_.provideMetrics();
    } catch (const std::exception&) {
        // The exception ends here, so a failed interval costs one report and does not leave
        // runOnce.
        util::Log::logAt(getLog(), util::Log::SEVERE, "Exception taken while providing metrics");
    }
}

// Runs before the members are destroyed, so the mutex and the statistics still exist while the
// thread is being stopped.
ZAgentMetricReporter::~ZAgentMetricReporter() { stopThread(); }

util::Log* ZAgentMetricReporter::getLog() const { return agent_.getLog(); }

base::ZConfiguration* ZAgentMetricReporter::getConfiguration() const {
    // The const cast selects the overload that returns the ZConfiguration; on a non-const agent
    // the call would pick the one returning agent::Configuration.
    return static_cast<const ZAgent&>(agent_).getConfiguration();
}

void ZAgentMetricReporter::startThread(int64_t period) {
    metricThread_.reset(new MetricThread(*this, period));
    metricThread_->start();
    std::lock_guard<std::mutex> lock(channelStatisticsMutex_);
    channelStatistics_.setLatencyThreshold(metricThread_->getPeriod());
}

void ZAgentMetricReporter::stopThread() {
    // The null check allows a stop without a start, and a second stop from the destructor.
    if (metricThread_ != nullptr) metricThread_->shutdown();
    metricThread_.reset();
}

model::MetricMap ZAgentMetricReporter::buildMetricMap(const ZAgentMetrics& metrics) {
    return model::MetricMap{{METRIC_DATA_RATE, metrics.dataRate},
                            {METRIC_CPU_PERCENT, metrics.cpuPercent},
                            {METRIC_MEMORY, metrics.memoryMiB},
                            {METRIC_SUBAGENTS, metrics.subAgents},
                            {METRIC_STARTED_PATHS, metrics.startedPaths},
                            {METRIC_ENTERS, metrics.enters},
                            {METRIC_MESSAGES, metrics.messages},
                            {METRIC_SQL_ATTACHMENTS, metrics.sqlAttachments},
                            {METRIC_DLI_ATTACHMENTS, metrics.dliAttachments}};
}

ZAgentMetrics ZAgentMetricReporter::collectMetrics(bool connected) {
    uint32_t subAgents = 0;
    model::ChannelStatistics sum = agent_.getClientManager().collectStatistics(connected, subAgents);
    model::ChannelStatistics copy;
    {
        // Copy and reset share one lock, so a count arriving between them cannot be lost; it lands
        // in this interval or the next.
        std::lock_guard<std::mutex> lock(channelStatisticsMutex_);
        copy = channelStatistics_;
        channelStatistics_.reset();
    }
    copy.add(sum);
    ZAgentMetrics metrics;
    metrics.dataRate = model::ChannelStatistics::computeRate(copy.getByteCount(), copy.getInterval());
    if (connected) {
        zos::ProcessUsage usage;
        agent_.collectProcessMetrics(sampleProcess(), usage);
        // Adding 0.5 before the cast rounds to the nearest whole percent: 12.4 becomes 12 and 12.5
        // becomes 13.
        metrics.cpuPercent = static_cast<uint64_t>(usage.cpuPercent + 0.5);
        metrics.memoryMiB = usage.memoryMiB;
    }
    metrics.subAgents = subAgents;
    metrics.startedPaths = copy.getCounter(model::ChannelStatistics::STARTED_PATHS);
    metrics.enters = copy.getCounter(model::ChannelStatistics::METHOD_ENTRIES);
    metrics.messages = copy.getCounter(model::ChannelStatistics::MESSAGING);
    metrics.sqlAttachments = copy.getCounter(model::ChannelStatistics::STATIC_SQL);
    metrics.dliAttachments = copy.getCounter(model::ChannelStatistics::DLI);
    return metrics;
}

model::MetricMap ZAgentMetricReporter::provideMetrics() {
    // Read once, so that collecting and sending agree even if the connection changes meanwhile.
    // Without a connection the channel statistics are still drained, and CPU and memory stay 0.
    const bool connected = agent_.isServerConnected();
    const ZAgentMetrics metrics = collectMetrics(connected);
    const model::MetricMap map = buildMetricMap(metrics);
    if (connected && agent_.getEventSender() != nullptr) sendMetrics(static_cast<uint32_t>(-1), METRIC_GROUP, map);
    if (agent_.debugFlag("debugHostMetricsNative")) {
        util::Log::logAt(
            getLog(), util::Log::INFO,
            "Subagents metrics: numSubagents=%i numStartPaths=%i numEnters=%i numMessages=%i numSqlAtts=%i "
            "numDliAtts=%i",
            static_cast<int>(metrics.subAgents), static_cast<int>(metrics.startedPaths),
            static_cast<int>(metrics.enters), static_cast<int>(metrics.messages),
            static_cast<int>(metrics.sqlAttachments), static_cast<int>(metrics.dliAttachments));
    }
    metricCount_.fetch_add(1);
    return map;
}

bool ZAgentMetricReporter::sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics) {
    agent::communication::EventSender* sender = agent_.getEventSender();
    if (sender == nullptr) return false;
    agent::communication::event::MetricsArguments::Map map(agent_.agent::Agent::getPool(), false, "ZAgent_metrics");
    for (const auto& entry : metrics) map.put(static_cast<int32_t>(entry.first), static_cast<int64_t>(entry.second));
    agent::communication::event::MetricsArguments arguments;
    // Turns the unsigned 4294967295 passed by provideMetrics back into -1, the agent's own id.
    arguments.subAgentId = static_cast<int32_t>(subAgentId);
    arguments.flag = subsystemType;
    // Only a pointer is stored, so map has to live until sendEvent returns.
    arguments.metrics = &map;
    technology::shared::event::MetricsEventProvider provider;
    return sender->sendEvent(provider, arguments);
}

}  // namespace zagent
