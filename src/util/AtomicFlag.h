// A 32-bit lock word (0 free, 1 taken) that may also lie in memory shared between processes,
// and the guard that takes and releases it by compare-and-swap.
#pragma once

#include <cstdint>

namespace util {

// Holders keep the flag for a few instructions only: takers spin without pausing. Not
// re-entrant. The word is plain memory, so a flag inside a shared segment works across
// processes.
class AtomicFlag {
public:
    AtomicFlag() = default;
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;

    uint32_t* word() { return &word_; }
    bool isTaken() const { return __atomic_load_n(&word_, __ATOMIC_ACQUIRE) != 0; }

private:
    uint32_t word_ = 0;
};

// Releases the flag at destruction when this guard holds it. One thread uses a guard.
class AtomicFlagGuard {
public:
    static constexpr int32_t UNLIMITED = -1;

    explicit AtomicFlagGuard(uint32_t* word) : word_(word) {}
    explicit AtomicFlagGuard(AtomicFlag& flag) : word_(flag.word()) {}
    ~AtomicFlagGuard() { release(); }

    AtomicFlagGuard(const AtomicFlagGuard&) = delete;
    AtomicFlagGuard& operator=(const AtomicFlagGuard&) = delete;

    // At most tries compare-and-swap attempts from 0 to 1 (UNLIMITED: until one succeeds;
    // 0: none), without pause between them. True when the flag was taken.
    bool tryAcquire(int32_t tries) {
        for (int32_t attempt = 0; tries == UNLIMITED || attempt < tries; ++attempt) {
            uint32_t expected = 0;
            if (__atomic_compare_exchange_n(word_, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                held_ = true;
                return true;
            }
        }
        return false;
    }
    // Takes the flag whatever its state (after tryAcquire has failed for long enough).
    void forceAcquire() {
        __atomic_exchange_n(word_, 1u, __ATOMIC_ACQUIRE);
        held_ = true;
    }
    // Frees the flag when this guard holds it; otherwise nothing.
    void release() {
        if (!held_) return;
        __atomic_exchange_n(word_, 0u, __ATOMIC_RELEASE);
        held_ = false;
    }
    bool isHeld() const { return held_; }

private:
    uint32_t* word_;
    bool held_ = false;
};

}  // namespace util
