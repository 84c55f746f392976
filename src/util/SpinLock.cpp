/*
 * Takes the lock by an atomic swap from 0 to 1, backing off after each failure; the acquire in
 * tryLock pairs with the release in unlock.
 */
#include "util/SpinLock.h"

#include "platform/Thread.h"

namespace util {

void spinBackOff(uint32_t attempt) {
    if (attempt < 4) return;
    if (attempt < 32) {
        platform::yieldProcessor();
    } else {
        platform::sleepMillis(1);
    }
}

bool SpinLock::tryLock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void SpinLock::lock() {
    for (uint32_t attempt = 0; !tryLock();) {
        spinBackOff(attempt);
        // Stops counting at 32, the sleeping stage.
        if (attempt < 32) ++attempt;
    }
}

void SpinLock::unlock() { state_.store(0, std::memory_order_release); }

}  // namespace util
