// CLOCK_MONOTONIC's nanoseconds read through the processor's time-stamp counter: one ordered
// RDTSC and a multiply instead of a clock_gettime call, where the processor says its counter runs
// at a constant rate in every power state and on every core (the invariant time-stamp counter).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace platform {

class Clock;
class Cpuid;

class TscClock {
public:
    // Whether CPUID's extended power-management leaf (0x80000007) sets the invariant-counter bit
    // (EDX bit 8). False when the leaf is not there or CPUID cannot be executed.
    static bool isInvariant(const Cpuid& cpuid);
    // Whether the kernel's own monotonic clock runs on the counter (its current clock source under
    // sysRoot + "devices/system/clocksource/clocksource0" is "tsc"): the kernel has then found the
    // processors' counters in step with each other.
    static bool kernelClockIsCounter(const std::string& sysRoot = "/sys/");
    // Both: the counter may stand in for CLOCK_MONOTONIC.
    static bool isUsable(const Cpuid& cpuid) { return isInvariant(cpuid) && kernelClockIsCounter(); }

    // Measures the counter's rate against reference's monotonic clock over at least windowMicros
    // (sleeping in between) and anchors the counter at the reference's reading at the window's end
    // (the later of the two around the counter's, so that a reference reading before the anchor
    // is not later than this clock's after it).
    // False, and not calibrated, when the counter or the reference does not advance or the rate is
    // below 1 MHz. Not concurrent with nanos on the same instance before it returns true; once
    // calibrated, an instance is not calibrated again.
    bool calibrate(Clock& reference, int64_t windowMicros);
    // The same in two steps, for a caller that does not sleep through the window: open takes the
    // window's first pair of readings, close its last and calibrates from both (false as for
    // calibrate, or without an open window). The caller orders them, runs them on one thread at a
    // time and closes the window only once it is as long as it wants it.
    bool open(Clock& reference);
    bool close(Clock& reference);
    bool isCalibrated() const { return calibrated_.load(std::memory_order_acquire); }

    // The reference's monotonic nanoseconds extrapolated by the counter; never less than a reading
    // of this clock that happened before it on any thread (the counter is read after earlier
    // loads). Only after calibrate or close returned true.
    int64_t nanos() const {
        const uint64_t elapsed = orderedCounter() - baseTicks_;
        return baseNanos_ + static_cast<int64_t>((static_cast<unsigned __int128>(elapsed) * nanosPerTick_) >> SHIFT);
    }
    // Counter ticks per second as measured; 0 before calibration.
    uint64_t getTicksPerSecond() const;

    // LFENCE and RDTSC: the counter read after every earlier instruction has completed. Inline:
    // it is on every event's path.
    static uint64_t orderedCounter() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_lfence();
        return __rdtsc();
#else
        return 0;
#endif
    }

private:
    static constexpr unsigned SHIFT = 32;

    uint64_t startTicks_ = 0;  // the open window's first pair
    int64_t startNanos_ = -1;
    uint64_t baseTicks_ = 0;
    int64_t baseNanos_ = 0;
    // Nanoseconds per tick in 32.32 fixed point.
    uint64_t nanosPerTick_ = 0;
    std::atomic<bool> calibrated_{false};
};

}  // namespace platform
