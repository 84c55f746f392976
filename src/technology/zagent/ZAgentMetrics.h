// The remote agent's own metrics: the figures of one metric interval (the data collectors'
// statistics, the agent-wide channel statistics and the process figures), sent as the agent's
// metric map (group 7, sub-agent -1) every 30 s from the "Metric Thread".
//
// Threads: provideMetrics on the "Metric Thread" (or a test's); the channel statistics are
// counted from the readers and workers under getChannelStatisticsMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "technology/zagent/base/AbstractThread.h"
#include "technology/zagent/model/AddressSpaceHost.h"
#include "technology/zagent/model/ChannelStatistics.h"

namespace zagent {

class ZAgent;
class ZAgentMetricReporter;

// The agent's metric thread: provideMetrics every period (30 s).
class MetricThread : public base::AbstractThread {
public:
    static constexpr int64_t PERIOD = 30000000;

    MetricThread(ZAgentMetricReporter& metrics, int64_t period = PERIOD);
    ~MetricThread() override;

    void runOnce() override;
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return period_; }
    util::String getName() const override { return "Metric Thread"; }

private:
    ZAgentMetricReporter& metrics_;
    int64_t period_;
};

// The agent's own figures of one metric interval, as provideMetrics sends them.
struct ZAgentMetrics {
    uint64_t dataRate = 0;  // kilobytes per second
    uint64_t cpuPercent = 0;
    uint64_t memoryMiB = 0;
    uint64_t subAgents = 0;
    uint64_t startedPaths = 0;
    uint64_t enters = 0;
    uint64_t messages = 0;
    uint64_t sqlAttachments = 0;
    uint64_t dliAttachments = 0;
};

class ZAgentMetricReporter {
public:
    // The metric keys of the agent's own metric map (group 7, sub-agent -1).
    enum MetricKey : uint32_t {
        METRIC_DATA_RATE = 5,
        METRIC_CPU_PERCENT = 6,
        METRIC_MEMORY = 7,
        METRIC_SUBAGENTS = 61,
        METRIC_STARTED_PATHS = 62,
        METRIC_ENTERS = 63,
        METRIC_MESSAGES = 64,
        METRIC_SQL_ATTACHMENTS = 65,
        METRIC_DLI_ATTACHMENTS = 66,
    };
    static constexpr uint8_t METRIC_GROUP = 7;

    explicit ZAgentMetricReporter(ZAgent& agent) : agent_(agent) {}
    ~ZAgentMetricReporter();

    // One metric interval, sent as the metric map when connected; answers the map.
    model::MetricMap provideMetrics();
    static model::MetricMap buildMetricMap(const ZAgentMetrics& metrics);
    // A metric map for subAgentId at the event sender; false without one.
    bool sendMetrics(uint32_t subAgentId, uint8_t subsystemType, const model::MetricMap& metrics);
    // The figures counted into the next metric interval.
    model::ChannelStatistics& getChannelStatistics() { return channelStatistics_; }
    std::mutex& getChannelStatisticsMutex() { return channelStatisticsMutex_; }
    // The metric intervals provided so far.
    uint64_t getMetricCount() const { return metricCount_.load(); }
    util::Log* getLog() const;
    base::ZConfiguration* getConfiguration() const;

    // The metric thread, started at the period (the channel statistics' latency threshold) and
    // stopped.
    void startThread(int64_t period);
    void stopThread();

private:
    ZAgentMetrics collectMetrics(bool connected);

    ZAgent& agent_;
    std::mutex channelStatisticsMutex_;
    model::ChannelStatistics channelStatistics_;
    std::atomic<uint64_t> metricCount_{0};
    std::unique_ptr<MetricThread> metricThread_;
};

}  // namespace zagent
