/*
 * Runs a timed loop in which the registry hands each visited sub-agent's stored metrics to a
 * visitor, which turns them into one event, logs them and resets the record. The loop triggers
 * first and waits afterwards, so a pass sends what was reported during the wait before it. The
 * baselines for cumulative counters live in the SubAgentMetrics record and not in the visitor,
 * which is why a new visitor can be built for every pass.
 */
#include "wsmaster/WebserverMetricsProcessor.h"

#include <apr_time.h>

#include <cinttypes>
#include <ctime>

#include "agent/communication/EventSender.h"
#include "agent/communication/event/SendArguments.h"
#include "technology/webserver/foundation/WebserverKinds.h"
#include "util/Log.h"

namespace agent::wsmaster {

namespace {

// "%Y-%m-%d %H:%M:%S UTC" of a time in microseconds.
void formatUtc(int64_t micros, char (&text)[64]) {
    // Integer division drops the fraction of a second: 1500000 becomes 1 and prints as 1970-01-01
    // 00:00:01 UTC.
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm parts;
    // gmtime_r fills the local struct instead of a buffer shared between threads. strftime returns
    // 0 when the text does not fit and leaves the array's contents unspecified, so both failures
    // are replaced by a fixed text.
    if (gmtime_r(&seconds, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        snprintf(text, sizeof text, "%s", "(error occurred)");
    }
}

}  // namespace

WebserverMetricsProcessorVisitor::WebserverMetricsProcessorVisitor(util::Log* log, communication::EventSender* sender,
                                                                   int32_t defaultInterval, Ticks ticks)
    : log_(log), sender_(sender), defaultInterval_(defaultInterval), ticks_(std::move(ticks)) {}

void WebserverMetricsProcessorVisitor::visit(uint64_t slaveId, int32_t subAgentId, SubAgentMetrics& metrics,
                                             int32_t interval) {
    // After a pass the stored counters are 0, so going on without new data would send a wrong
    // difference: with previousRequests at 100 it would be -100. The baseline is left alone here,
    // and the next difference covers the missed period too.
    if (!metrics.arrived) {
        util::Log::logAt(log_, util::Log::FINE,
                         "No webserver metrics arrived for slave agent with id (sub/slave) %08x/%" APR_UINT64_T_HEX_FMT
                         " -- it might be starting or shutting down",
                         static_cast<unsigned>(subAgentId), static_cast<apr_uint64_t>(slaveId));
        return;
    }
    const int32_t technology = technologyCode(slaveId);
    const technology::ws::WebserverKind& kind = technology::ws::webserverKind(technology);
    const bool cumulative = kind.reportsServerTotals();
    // A server total counts from before the first visit, so it only serves as the baseline: a
    // first total of 5000 sends nothing, and 5030 on the next pass sends 30. The return also skips
    // the reset at the end, so arrived stays set and the stored request total stays as it is.
    if (cumulative && metrics.firstPass) {
        metrics.previousRequests = metrics.requests;
        metrics.previousTraffic = metrics.traffic;
        if (kind.reportsConnections()) {
            metrics.previousAccepted = metrics.accepted;
            metrics.previousHandled = metrics.handled;
            // The traffic added up so far belongs to the baseline's interval.
            metrics.traffic = 0;
        }
        metrics.firstPass = false;
        return;
    }
    // These locals are what the event and the log carry. They start as the reported values, which
    // is already right for kinds that do not report totals.
    int64_t requests = metrics.requests;
    int64_t traffic = metrics.traffic;
    int32_t accepted = metrics.accepted;
    int32_t handled = metrics.handled;
    if (cumulative) {
        // Each difference is taken before its previous value is overwritten below; the other order
        // would always give 0.
        requests = metrics.requests - metrics.previousRequests;
        // The registry adds up Nginx traffic per record, so the stored value is the interval's.
        if (kind.trafficIsTotal()) traffic = metrics.traffic - metrics.previousTraffic;
        metrics.previousRequests = metrics.requests;
        metrics.previousTraffic = metrics.traffic;
        if (kind.reportsConnections()) {
            accepted = metrics.accepted - metrics.previousAccepted;
            handled = metrics.handled - metrics.previousHandled;
            metrics.previousAccepted = metrics.accepted;
            metrics.previousHandled = metrics.handled;
        }
    }
    if (sender_ != nullptr) {
        communication::event::WebserverMetricsArguments event;
        event.subAgentId = subAgentId;
        // Calling an empty std::function would throw, so a visitor without a tick source sends 0.
        event.firstLongs[0] = ticks_ ? ticks_() : 0;
        event.firstLongs[1] = metrics.uptime;
        event.firstLongs[2] = metrics.currentTime;
        event.firstLongs[3] = metrics.restartTime;
        event.firstInts[0] = metrics.busyWorkers;
        event.firstInts[1] = metrics.idleWorkers;
        event.firstInts[2] = metrics.maximumWorkers;
        event.firstInts[3] = metrics.furtherValues[0];
        event.firstInts[4] = metrics.furtherValues[1];
        event.secondLongs[0] = requests;
        event.secondLongs[1] = traffic;
        event.secondInts[0] = interval != -1 ? interval : defaultInterval_;
        event.secondInts[1] = metrics.activeConnections;
        event.secondInts[2] = accepted;
        event.secondInts[3] = handled;
        event.secondInts[4] = metrics.reading;
        event.secondInts[5] = metrics.writing;
        event.secondInts[6] = metrics.waiting;
        sender_->send(event);
    }
    // Must run before the reset, because it still reads the gauges and times from metrics.
    logMetrics(subAgentId, technology, metrics, requests, traffic, accepted, handled);
    // Zeroing traffic matters where the registry adds it up per record, since the next interval's
    // sum starts from here. Gauges and times go back to -1, which logMetrics treats as not
    // reported. The previous values, firstPass and restartTime are kept for later passes.
    metrics.requests = 0;
    metrics.traffic = 0;
    metrics.activeConnections = metrics.accepted = metrics.handled = 0;
    metrics.reading = metrics.writing = metrics.waiting = 0;
    metrics.idleWorkers = metrics.busyWorkers = metrics.maximumWorkers = -1;
    metrics.furtherValues[0] = metrics.furtherValues[1] = -1;
    metrics.currentTime = -1;
    metrics.uptime = -1;
    metrics.arrived = false;
}

// Takes the four interval values as parameters because metrics still holds the raw totals at this
// point.
void WebserverMetricsProcessorVisitor::logMetrics(int32_t subAgentId, int32_t technology,
                                                  const SubAgentMetrics& metrics, int64_t requests, int64_t traffic,
                                                  int32_t accepted, int32_t handled) {
    if (!util::Log::isLoggable(log_, util::Log::FINER)) return;
    const int level = util::Log::FINER;
    const unsigned id = static_cast<unsigned>(subAgentId);
    log_->log(level, "(webserver metrics) ---- these are the current metrics  ----");
    char text[64];
    if (metrics.restartTime != -1) {
        formatUtc(metrics.restartTime, text);
        log_->log(level, "(webserver metrics) restart time = %s (sub-agent %x)", text, id);
    }
    if (metrics.currentTime != -1) {
        formatUtc(metrics.currentTime, text);
        log_->log(level, "(webserver metrics) current time = %s (sub-agent %x)", text, id);
    }
    if (metrics.uptime != -1) {
        log_->log(level, "(webserver metrics) uptime = %f [s] (sub-agent %x)",
                  static_cast<double>(metrics.uptime) / 1000000.0, id);
    }
    // The line is written only when all three values were reported, so a -1 does not show up as a
    // thread count.
    if (metrics.busyWorkers != -1 && metrics.idleWorkers != -1 && metrics.maximumWorkers != -1) {
        log_->log(level, "(webserver metrics) threads (active/idle/max) = %d/%d/%d (sub-agent %x)", metrics.busyWorkers,
                  metrics.idleWorkers, metrics.maximumWorkers, id);
    }
    log_->log(level, "(webserver metrics) drequests = %" PRId64 " [req/intervalSec] (sub-agent %x)", requests, id);
    log_->log(level, "(webserver metrics) dtraffic = %" PRId64 " [B/intervalSec] (sub-agent %x)", traffic, id);
    if (technology::ws::webserverKind(technology).reportsConnections()) {
        log_->log(level, "(webserver metrics) active connection = %d  (sub-agent %x)", metrics.activeConnections, id);
        log_->log(level,
                  "(webserver metrics) active connection details (reading/writing/waiting) = %d/%d/%d (sub-agent %x)",
                  metrics.reading, metrics.writing, metrics.waiting, id);
        log_->log(level,
                  "(webserver metrics) client connection details (accept/handled) = %d/%d [req/intervalSec] (sub-agent "
                  "%x)",
                  accepted, handled, id);
    }
}

// condition_ is built from pool_, so pool_ has to stay declared before it in the class. The period
// is widened to 64 bits before the multiplication: 3000 seconds are 3000000000 microseconds, more
// than an int32_t holds.
WebserverMetricsProcessor::WebserverMetricsProcessor(int32_t periodSeconds, Trigger trigger,
                                                     communication::EventSender* sender, SubAgentRegistry& registry,
                                                     util::Log* log, WebserverMetricsProcessorVisitor::Ticks ticks)
    : pool_(static_cast<apr_pool_t*>(nullptr), "WebserverMetricsProcessor"),
      trigger_(std::move(trigger)),
      sender_(sender),
      registry_(registry),
      periodSeconds_(periodSeconds),
      periodMicros_(static_cast<int64_t>(periodSeconds) * 1000000),
      condition_(pool_),
      log_(log),
      ticks_(std::move(ticks)) {}

void* WebserverMetricsProcessor::run(apr_thread_t*, void*) {
    try {
        if (trigger_) trigger_();
        // A false result means the period ran out and a pass is due; true means stop has
        // signalled, and the loop ends without a last pass.
        while (!condition_.waitFor(periodMicros_)) {
            if (sender_ != nullptr) {
                WebserverMetricsProcessorVisitor visitor(log_, sender_, periodSeconds_, ticks_);
                registry_.visitAll(visitor);
            }
            // Triggering after the visits lets the reports it asks for land in records that have
            // already been reset.
            if (trigger_) trigger_();
        }
    } catch (const std::exception& e) {
        // An exception must not escape from a thread function into the C library that called it.
        // It ends the loop for good, so no further triggers or events come from this run.
        util::Log::logAt(log_, util::Log::SEVERE, "Webserver metrics processor ended: %s", e.what());
    }
    return nullptr;
}

}  // namespace agent::wsmaster
