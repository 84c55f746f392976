// A reader/writer lock on one atomic word for hot paths. Neither side is re-entrant.
// A waiting writer keeps new readers out while the readers in place finish.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/Lock.h"

namespace util {

class AtomicReadWriteLock : public Lock {
public:
    AtomicReadWriteLock() : Lock("AtomicReadWriteLock") {}

    // Writer side.
    void lock() override;
    void unlock() override;
    // Reader side.
    void readLock();
    void readUnlock();

    // Bit 0: a writer holds or claims the lock; each reader adds 2. For diagnosis and tests.
    uint32_t getState() const { return state_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> state_{0};
};

}  // namespace util
