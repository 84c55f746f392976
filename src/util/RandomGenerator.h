// Pseudo-random bytes from a 64-bit shift register under an AtomicFlag.
#pragma once

#include <cstdint>

#include "util/AtomicFlag.h"

namespace util {

// Any thread may call nextBytes; the flag serialises them (held for one call). Not for secrets.
class RandomGenerator {
public:
    // Microseconds since 1970.
    using Clock = int64_t (*)();

    // Seeds from three readings of the clock and the process id.
    explicit RandomGenerator(Clock clock = nullptr);
    // Seeds with seed. clock (null: the system's) reseeds a state that has become 0.
    explicit RandomGenerator(uint64_t seed, Clock clock = nullptr);

    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    void seed(uint64_t value);
    // Fills length bytes of buffer; returns the last byte written (0 for length 0).
    uint8_t nextBytes(uint8_t* buffer, uint32_t length);

    // The default seed: clock readings t1..t3 (low 24 bits each) as
    // (t1 << 40 | t2 << 16 | t3) XOR (pid << 32 | pid); pid when that is 0.
    static uint64_t defaultSeed(Clock clock, int32_t pid);

private:
    uint8_t nextByte();

    AtomicFlag flag_;
    uint64_t state_ = 0;
    Clock clock_;
};

}  // namespace util
