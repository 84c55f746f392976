// One log line per period for a fault that any number of senders may cause: admit() answers true
// for the first occurrence and then once the period has passed since the last admitted one, and
// hands over how many occurrences it turned away in between, for the caller's line. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace util {

class LinePeriod {
public:
    static constexpr int64_t DEFAULT_PERIOD_MICROS = 60000000;

    explicit LinePeriod(int64_t periodMicros = DEFAULT_PERIOD_MICROS) : period_(periodMicros) {}

    // now in microseconds of any steady origin. suppressed receives the occurrences turned away
    // since the last admitted one (only when the answer is true).
    bool admit(int64_t now, uint64_t& suppressed) {
        int64_t last = last_.load(std::memory_order_relaxed);
        while (last == NEVER || now - last >= period_) {
            if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
                suppressed = turnedAway_.exchange(0, std::memory_order_relaxed);
                return true;
            }
        }
        turnedAway_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // Occurrences turned away and not yet handed over.
    uint64_t pending() const { return turnedAway_.load(std::memory_order_relaxed); }

private:
    static constexpr int64_t NEVER = INT64_MIN;
    const int64_t period_;
    std::atomic<int64_t> last_{NEVER};
    std::atomic<uint64_t> turnedAway_{0};
};

}  // namespace util
