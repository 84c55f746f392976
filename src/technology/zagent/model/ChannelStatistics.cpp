/*
 * Gathers event counts, bytes, lost buffers and CPU time, and derives rates from them. Counts go
 * straight into 16-bit counters, while addMetric either absorbs a metric into the totals or hands
 * back a scaled value. The CPU samples it absorbs also set the interval that rate divides by. init
 * clears everything, whereas reset opens the next interval and keeps the threshold and dirty_.
 */
#include "technology/zagent/model/ChannelStatistics.h"

#include "technology/zagent/protocol/osr/communication/MessageKinds.h"

namespace zagent::model {

void ChannelStatistics::init() {
    byteCount_ = 0;
    value_ = 0;
    for (uint16_t& counter : counters_) counter = 0;
    lostBufferCount_ = 0;
    cpuTime_ = 0;
    firstTime_ = 0;
    lastTime_ = 0;
    latencyThreshold_ = MIN_LATENCY_THRESHOLD;
    dirty_ = false;
}

void ChannelStatistics::reset() {
    byteCount_ = 0;
    lostBufferCount_ = 0;
    value_ = 0;
    for (uint16_t& counter : counters_) counter = 0;
    cpuTime_ = 0;
    // The next interval starts where the last one ended, so the time before its first CPU sample
    // counts too.
    firstTime_ = lastTime_;
}

void ChannelStatistics::add(const ChannelStatistics& other) {
    // Sums wrap at 65536: 65535 plus 2 gives 1.
    for (int i = 0; i < COUNTERS; ++i) counters_[i] = static_cast<uint16_t>(counters_[i] + other.counters_[i]);
}

// The same id means different things by isAttachment; on false, counter is left unwritten.
bool ChannelStatistics::counterOf(int32_t id, bool isAttachment, Counter& counter) {
    if (isAttachment) {
        if (id == 1) {
            counter = MESSAGING;
        } else if (id == 5) {
            counter = STATIC_SQL;
        } else if (id == 9) {
            counter = DLI;
        } else {
            return false;
        }
    } else if (id == protocol::osr::communication::EventId::Enter) {
        counter = METHOD_ENTRIES;
    } else if (id == protocol::osr::communication::EventId::StartPath || id == protocol::osr::communication::EventId::StartLinkedPath) {
        counter = STARTED_PATHS;
    } else {
        return false;
    }
    return true;
}

void ChannelStatistics::addToCounter(Counter counter, uint32_t n) {
    if (n == 0 || counter >= COUNTERS) return;
    counters_[counter] = static_cast<uint16_t>(counters_[counter] + n);
    dirty_ = true;
}

bool ChannelStatistics::count(int32_t id, bool isAttachment) {
    Counter counter;
    if (!counterOf(id, isAttachment, counter)) return false;
    ++counters_[counter];
    dirty_ = true;
    return true;
}

void ChannelStatistics::setLatencyThreshold(int64_t value) {
    if (value >= MIN_LATENCY_THRESHOLD) latencyThreshold_ = value;
}

uint64_t ChannelStatistics::computeRate(uint64_t bytes, int64_t elapsedMicros) {
    if (elapsedMicros <= 0) return 0;
    // Multiplies before dividing to keep precision: 2048 bytes in 500000 microseconds give 4 KiB
    // per second.
    return bytes * 1000000u / (static_cast<uint64_t>(elapsedMicros) * 1024u);
}

void ChannelStatistics::moveCounter(uint32_t& to, uint32_t& from) {
    to += from;
    from = 0;
}

// Returns false when the value was absorbed here, true when out holds the value to use.
bool ChannelStatistics::addMetric(uint32_t metricId, uint64_t value, bool fromPellin, uint64_t& out, int64_t now) {
    dirty_ = true;
    out = value;
    if (metricId == 5 && fromPellin) {
        byteCount_ += static_cast<uint32_t>(value);
        return false;
    }
    if (metricId == 6 && !fromPellin) {
        if (firstTime_ == 0) firstTime_ = now;
        // Integer division: 8191 adds 1, and a value below 4096 adds nothing yet still moves
        // lastTime_.
        cpuTime_ += value / 4096;
        lastTime_ = now;
        return false;
    }
    if (metricId == 21 || metricId == 22 || metricId == 27 || metricId == 42) {
        out = value / 1024;
    } else if (metricId == 41 || metricId == 49) {
        // Counted here and still returned unscaled.
        lostBufferCount_ += static_cast<uint32_t>(value);
    } else if ((metricId >= 10 && metricId <= 16) || (metricId >= 33 && metricId <= 40)) {
        out = value / 4096000;
    }
    return true;
}

int64_t ChannelStatistics::getInterval() const {
    const int64_t elapsed = lastTime_ - firstTime_;
    // A single sample leaves first and last time equal, so the threshold stands in for the
    // interval.
    return elapsed > 0 ? elapsed : latencyThreshold_;
}

double ChannelStatistics::rate() const {
    if (cpuTime_ == 0) return 0.0;
    // A percentage: 250000 over an interval of 1000000 gives 25.0.
    return static_cast<double>(cpuTime_) / static_cast<double>(getInterval()) * 100.0;
}

}  // namespace zagent::model
