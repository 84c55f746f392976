// The statistics of one channel that become metrics: the data collector's byte count and CPU
// time, its lost-buffer count, and the five counters of an address space (started paths, method
// entries, messaging, static SQL and DL/I attachments).
//
// Threads: no lock of its own; the owner guards it.
#pragma once

#include <cstdint>

namespace zagent::model {

class ChannelStatistics {
public:
    static constexpr int64_t MIN_LATENCY_THRESHOLD = 30000000;
    enum Counter { STARTED_PATHS, METHOD_ENTRIES, MESSAGING, STATIC_SQL, DLI, SPARE, COUNTERS };

    ChannelStatistics() { init(); }

    // Everything zero, the threshold at its minimum, no data.
    void init();
    // Clears the totals and counters and starts a new interval; the dirty flag stays.
    void reset();
    // Adds the other record's counters.
    void add(const ChannelStatistics& other);
    // Counts event ids 20, 50, 52, or with isAttachment attachment types 1, 5, 9; false for
    // any other id.
    bool count(int32_t id, bool isAttachment);
    // Whether count counts the id (no state read: the owner may ask before it locks).
    static bool counts(int32_t id, bool isAttachment) {
        Counter counter;
        return counterOf(id, isAttachment, counter);
    }
    // The counter count would count for the id; false for any other id.
    static bool counterOf(int32_t id, bool isAttachment, Counter& counter);
    // Adds n to one counter, as n calls of count would.
    void addToCounter(Counter counter, uint32_t n);
    // Ignored below MIN_LATENCY_THRESHOLD.
    void setLatencyThreshold(int64_t value);
    // Kilobytes per second; 0 when nothing elapsed.
    static uint64_t computeRate(uint64_t bytes, int64_t elapsedMicros);
    static void moveCounter(uint32_t& to, uint32_t& from);
    // Classifies a metric of the data collector: out is the value to store, the answer whether
    // to store it (ids 5 with fromPellin and 6 without are accumulated instead).
    bool addMetric(uint32_t metricId, uint64_t value, bool fromPellin, uint64_t& out, int64_t now);
    // The 64-bit total per interval (last minus first addition, or the threshold) times 100.
    double rate() const;

    uint32_t getByteCount() const { return byteCount_; }
    uint32_t getLostBufferCount() const { return lostBufferCount_; }
    uint64_t getCpuTime() const { return cpuTime_; }
    uint16_t getCounter(Counter counter) const { return counters_[counter]; }
    int64_t getInterval() const;
    int64_t getLatencyThreshold() const { return latencyThreshold_; }
    bool isDirty() const { return dirty_; }

private:

    uint32_t byteCount_ = 0;
    uint64_t value_ = 0;
    uint16_t counters_[COUNTERS] = {};
    uint32_t lostBufferCount_ = 0;
    uint64_t cpuTime_ = 0;
    int64_t firstTime_ = 0;
    int64_t lastTime_ = 0;
    int64_t latencyThreshold_ = MIN_LATENCY_THRESHOLD;
    bool dirty_ = false;
};

}  // namespace zagent::model
