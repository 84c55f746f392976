// A spinning lock for short sections: retries, then yields, then sleeps. Not re-entrant.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/Lock.h"

namespace util {

// Back-off after `attempt` failed attempts (counted from 0): 0-3 retry at once, 4-31 yield
// the processor, from 32 on sleep 1 millisecond.
void spinBackOff(uint32_t attempt);

class SpinLock : public Lock {
public:
    explicit SpinLock(const char* name = "anonymous SpinLock") : Lock(name) {}

    void lock() override;
    void unlock() override;
    // One attempt; true when the lock was taken.
    bool tryLock();

private:
    std::atomic<uint32_t> state_{0};  // 0 free, 1 held
};

}  // namespace util
