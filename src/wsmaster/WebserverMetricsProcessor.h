// The web servers' metrics: every period the processor raises the shared trigger word, so that
// each sub-agent reports its server's counters, and sends one WebserverMetrics event (80) per
// sub-agent from what arrived since the last pass. The cumulative counters of the Apache (6, 7,
// 8) and Nginx (13) sub-agents go out as differences after a first visit that only takes the
// baseline (Nginx traffic, which the registry adds up per record, goes out as that sum); the
// other technologies' values go out as reported.
//
// Threads: run on the metrics thread; stop from any thread. The visits run under the registry's
// lock (the registry calls them); the event sender is thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "util/AprPool.h"
#include "util/Condition.h"
#include "util/Runnable.h"
#include "wsmaster/SubAgentRegistry.h"

namespace util {
class Log;
}

namespace agent::wsmaster {

// Turns one sub-agent's stored metrics into its event, then resets them.
class WebserverMetricsProcessorVisitor : public SubAgentRegistry::SubAgentVisitor {
public:
    using Ticks = std::function<int64_t()>;

    // sender may be null (nothing is sent, the values are still reset); defaultInterval goes into
    // events whose caller gives -1.
    WebserverMetricsProcessorVisitor(util::Log* log, communication::EventSender* sender, int32_t defaultInterval,
                                     Ticks ticks);
    void visit(uint64_t slaveId, int32_t subAgentId, SubAgentMetrics& metrics, int32_t interval) override;

private:
    void logMetrics(int32_t subAgentId, int32_t technology, const SubAgentMetrics& metrics, int64_t requests,
                    int64_t traffic, int32_t accepted, int32_t handled);

    util::Log* log_;
    communication::EventSender* sender_;
    int32_t defaultInterval_;
    Ticks ticks_;
};

class WebserverMetricsProcessor : public util::Runnable {
public:
    static constexpr int32_t PERIOD_SECONDS = 10;
    using Trigger = std::function<void()>;

    // registry and log are not owned; sender may be null (then the processor only triggers).
    WebserverMetricsProcessor(int32_t periodSeconds, Trigger trigger, communication::EventSender* sender,
                              SubAgentRegistry& registry, util::Log* log,
                              WebserverMetricsProcessorVisitor::Ticks ticks);

    // Trigger, then per period: visit every sub-agent that does not send at once, trigger again;
    // returns when stop signals.
    void* run(apr_thread_t* thread, void* arg) override;
    void stop() { condition_.signal(); }
    // Seam for tests: the wait between passes in microseconds (default period seconds).
    void setPeriodMicros(int64_t micros) { periodMicros_ = micros; }

private:
    util::AprPool pool_;
    Trigger trigger_;
    communication::EventSender* sender_;
    SubAgentRegistry& registry_;
    int32_t periodSeconds_;
    int64_t periodMicros_;
    util::Condition condition_;
    util::Log* log_;
    WebserverMetricsProcessorVisitor::Ticks ticks_;
};

}  // namespace agent::wsmaster
