/*
 * Generates bytes by stepping a 64-bit register eight times per byte. Seeding and drawing both
 * take the flag, so a whole buffer comes from one unbroken run of the register.
 */
#include "util/RandomGenerator.h"

#include <apr_time.h>

#include "platform/Thread.h"

namespace util {

namespace {

constexpr uint64_t SEED_MASK = 0x12358D52790992BDull;
constexpr uint64_t FEEDBACK = 0xD800000000000000ull;

int64_t systemClock() { return apr_time_now(); }

}  // namespace

RandomGenerator::RandomGenerator(Clock clock) : clock_(clock != nullptr ? clock : &systemClock) {
    seed(defaultSeed(clock_, platform::currentProcessId()));
}

RandomGenerator::RandomGenerator(uint64_t seed, Clock clock) : clock_(clock != nullptr ? clock : &systemClock) {
    this->seed(seed);
}

uint64_t RandomGenerator::defaultSeed(Clock clock, int32_t pid) {
    const uint64_t t1 = static_cast<uint64_t>(clock()) & 0xFFFFFF;
    const uint64_t t2 = static_cast<uint64_t>(clock()) & 0xFFFFFF;
    const uint64_t t3 = static_cast<uint64_t>(clock()) & 0xFFFFFF;
    const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(pid));
    // The fields overlap: t2 fills bits 16 to 39 and t3 bits 0 to 23, so bits 16 to 23 mix both.
    const uint64_t seed = ((t1 << 40) | (t2 << 16) | t3) ^ ((p << 32) | p);
    return seed != 0 ? seed : p;
}

void RandomGenerator::seed(uint64_t value) {
    AtomicFlagGuard guard(flag_);
    guard.tryAcquire(AtomicFlagGuard::UNLIMITED);
    // A value equal to SEED_MASK gives state 0, which the next byte replaces from the clock.
    state_ = value ^ SEED_MASK;
}

uint8_t RandomGenerator::nextByte() {
    // The caller holds the flag, which is not re-entrant: reseed without taking it.
    if (state_ == 0) state_ = static_cast<uint64_t>(clock_()) ^ SEED_MASK;
    const uint8_t result = static_cast<uint8_t>(state_);
    for (int step = 0; step < 8; ++step) {
        const bool low = (state_ & 1) != 0;
        state_ = static_cast<uint64_t>(static_cast<int64_t>(state_) >> 1);
        // State 1 shifts to 0 and becomes FEEDBACK. State 0xB000000000000001 shifts, keeping its
        // sign bit, to exactly FEEDBACK and so becomes 0, where it would stay without the reseed
        // above.
        if (low) state_ ^= FEEDBACK;
    }
    return result;
}

uint8_t RandomGenerator::nextBytes(uint8_t* buffer, uint32_t length) {
    AtomicFlagGuard guard(flag_);
    guard.tryAcquire(AtomicFlagGuard::UNLIMITED);
    uint8_t last = 0;
    for (uint32_t i = 0; i < length; ++i) {
        last = nextByte();
        buffer[i] = last;
    }
    return last;
}

}  // namespace util
