/*
 * Spins on one word that holds a writer bit and, above it, the readers counted in steps of 2. A
 * writer claims the bit first, then waits for the word to fall to the bit alone. A reader adds its
 * 2 first and takes it back if the bit was already set.
 */
#include "util/AtomicReadWriteLock.h"

#include "util/SpinLock.h"

namespace util {

namespace {

constexpr uint32_t WRITER = 1;
constexpr uint32_t READER = 2;

void backOff(uint32_t* attempt) {
    spinBackOff(*attempt);
    if (*attempt < 32) ++*attempt;
}

}  // namespace

void AtomicReadWriteLock::lock() {
    uint32_t attempt = 0;
    for (;;) {
        uint32_t state = state_.load(std::memory_order_relaxed);
        if ((state & WRITER) == 0 &&
            state_.compare_exchange_weak(state, state | WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
        backOff(&attempt);
    }
    // Claimed: new readers stay out; wait for those inside to leave.
    attempt = 0;
    while (state_.load(std::memory_order_acquire) != WRITER) backOff(&attempt);
}

// Clears the bit alone: a reader about to step back may have its 2 in the word, and storing 0
// would make its subtraction wrap.
void AtomicReadWriteLock::unlock() { state_.fetch_and(~WRITER, std::memory_order_release); }

void AtomicReadWriteLock::readLock() {
    uint32_t attempt = 0;
    for (;;) {
        if ((state_.load(std::memory_order_relaxed) & WRITER) != 0) {
            backOff(&attempt);
            continue;
        }
        uint32_t previous = state_.fetch_add(READER, std::memory_order_acquire);
        if ((previous & WRITER) == 0) return;
        // A writer came in between: step back and let it go first.
        state_.fetch_sub(READER, std::memory_order_release);
    }
}

void AtomicReadWriteLock::readUnlock() { state_.fetch_sub(READER, std::memory_order_release); }

}  // namespace util
