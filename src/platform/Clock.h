// The clocks and timers of the running system: wall clock, monotonic clock, the calling thread's
// CPU time, the processor's counters and the processors' nominal frequencies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One processor's frequencies in MHz (0 where the system does not say).
struct ProcessorFrequency {
    uint32_t number = 0;
    uint32_t maxMhz = 0;      // nominal frequency: cpufreq base_frequency, else cpuinfo_max_freq
    uint32_t currentMhz = 0;  // scaling_cur_freq
    uint32_t mhzLimit = 0;    // scaling_max_freq
    uint32_t maxIdleState = 0;
    uint32_t currentIdleState = 0;
};

// Processors this layer reads at most.
constexpr uint32_t MAX_PROCESSORS = 4096;

// Reads the frequencies of processors 0 .. count-1 from sysRoot + "devices/system/cpu/cpuN/cpufreq".
// Returns 0, ENOENT when the first processor has no nominal frequency (the source is not
// available), ENODATA when a later one has none, EINVAL for a malformed value or a count of 0 or
// above MAX_PROCESSORS. result holds the processors read before a failure.
int readProcessorFrequencies(const std::string& sysRoot, uint32_t count,
                             std::vector<ProcessorFrequency>& result);

// The system's clocks behind virtual calls, so that a test double can drive time by hand or make
// a source fail. The system instance is thread-safe; doubles usually are not.
class Clock {
public:
    virtual ~Clock() = default;

    // The instance over the running system.
    static Clock& system();

    // Wall clock, microseconds since the epoch.
    virtual int64_t nowMicros();
    // CLOCK_MONOTONIC in nanoseconds; -1 when it cannot be read.
    virtual int64_t monotonicNanos();
    // CLOCK_THREAD_CPUTIME_ID of the calling thread in nanoseconds; -1 when it cannot be read.
    virtual int64_t threadCpuTimeNanos();
    // RDTSC.
    virtual uint64_t readTimestampCounter();
    // RDPMC of counter; false when the counter may not be read (see platform/Cpuid.h).
    virtual bool readPerformanceCounter(uint32_t counter, uint64_t& value);
    // Sleeps at least micros microseconds.
    virtual void sleepMicros(int64_t micros);
    // Online processors (sysconf); 0 when unknown.
    virtual uint32_t getProcessorCount();
    // readProcessorFrequencies under "/sys/" for getProcessorCount processors.
    virtual int readProcessorFrequencies(std::vector<ProcessorFrequency>& result);
};

// A reading of inner between two of outer: of tries attempts, the one whose outer readings lie
// closest together, so that a preemption between them does not skew it. inner(value) answers
// false to give up; false as well when no attempt had its outer readings in order.
struct Bracketed {
    int64_t before = 0;
    int64_t after = 0;
    int64_t value = 0;
};

template <class Outer, class Inner>
bool closestBracketed(int tries, Outer outer, Inner inner, Bracketed& best) {
    int64_t bestSpread = -1;
    for (int i = 0; i < tries; ++i) {
        const int64_t before = outer();
        int64_t value = 0;
        const bool read = inner(value);
        const int64_t after = outer();
        if (!read) return false;
        if (before < 0 || after < before) continue;
        if (bestSpread < 0 || after - before < bestSpread) {
            bestSpread = after - before;
            best = Bracketed{before, after, value};
        }
    }
    return bestSpread >= 0;
}

}  // namespace platform
