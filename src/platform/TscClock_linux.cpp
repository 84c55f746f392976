#include "platform/TscClock.h"

#include <fstream>

#include "platform/Clock.h"
#include "platform/Cpuid.h"

namespace platform {

namespace {

constexpr int PAIR_TRIES = 5;

// One (counter, monotonic nanoseconds) pair, the counter read between two clock readings that lie
// closest together of a few tries; latest is its later clock reading.
bool readPair(Clock& reference, uint64_t& ticks, int64_t& nanos, int64_t* latest = nullptr) {
    Bracketed pair;
    if (!closestBracketed(
            PAIR_TRIES, [&reference] { return reference.monotonicNanos(); },
            [](int64_t& value) {
                value = static_cast<int64_t>(TscClock::orderedCounter());
                return true;
            },
            pair)) {
        return false;
    }
    ticks = static_cast<uint64_t>(pair.value);
    nanos = pair.before + (pair.after - pair.before) / 2;
    if (latest != nullptr) *latest = pair.after;
    return true;
}

}  // namespace

bool TscClock::isInvariant(const Cpuid& cpuid) {
    CpuidRegisters extended;
    if (!cpuid.query(0x80000000u, 0, extended) || extended.eax < 0x80000007u) return false;
    CpuidRegisters power;
    if (!cpuid.query(0x80000007u, 0, power)) return false;
    return (power.edx & (1u << 8)) != 0;
}

bool TscClock::kernelClockIsCounter(const std::string& sysRoot) {
    std::string root = sysRoot;
    if (root.empty() || root.back() != '/') root.push_back('/');
    std::ifstream in(root + "devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    if (!in.is_open() || !std::getline(in, source)) return false;
    return source == "tsc";
}

bool TscClock::calibrate(Clock& reference, int64_t windowMicros) {
    if (isCalibrated()) return true;
    if (!open(reference)) return false;
    reference.sleepMicros(windowMicros);
    return close(reference);
}

bool TscClock::open(Clock& reference) {
    if (isCalibrated()) return true;
    if (!readPair(reference, startTicks_, startNanos_)) startNanos_ = -1;
    return startNanos_ >= 0;
}

bool TscClock::close(Clock& reference) {
    if (isCalibrated()) return true;
    if (startNanos_ < 0) return false;
    const uint64_t startTicks = startTicks_;
    const int64_t startNanos = startNanos_;
    startNanos_ = -1;
    uint64_t endTicks = 0;
    int64_t endNanos = 0;
    int64_t anchor = 0;
    if (!readPair(reference, endTicks, endNanos, &anchor)) return false;
    if (endTicks <= startTicks || endNanos <= startNanos) return false;
    const uint64_t ticks = endTicks - startTicks;
    const uint64_t nanos = static_cast<uint64_t>(endNanos - startNanos);
    // Below 1 MHz (more than 1000 ns a tick) the counter is not worth reading.
    if (nanos / ticks >= 1000) return false;
    nanosPerTick_ = static_cast<uint64_t>((static_cast<unsigned __int128>(nanos) << SHIFT) / ticks);
    // Anchored at the later reading around the counter's: no reading of the reference made before
    // it is later than this clock's readings after it.
    baseTicks_ = endTicks;
    baseNanos_ = anchor;
    calibrated_.store(true, std::memory_order_release);
    return true;
}

uint64_t TscClock::getTicksPerSecond() const {
    if (!isCalibrated() || nanosPerTick_ == 0) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(1000000000) << SHIFT) / nanosPerTick_);
}

}  // namespace platform
