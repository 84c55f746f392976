// A spinning lock for short sections that falls back to waiting on a condition. Not re-entrant:
// the holder taking it again blocks itself.
//
// The uncontended paths (tryLock, the first attempt of lock, unlock) are inline and cost one
// compare-and-swap to take and one exchange to free. The exchange orders the release before the
// look for waiters: a thread that counted itself as a waiter either finds the lock free on its
// next attempt or is counted by the unlock, which then signals under the condition's mutex, so
// that the signal cannot fall between that thread's failed attempt and its wait.
#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdint>

#include "util/Lock.h"

namespace util {

class NonReentrantAtomicLock final : public Lock {
public:
    // Throws AprException when the runtime mutex or condition cannot be made (status 22 for a
    // null pool); nothing made is kept.
    NonReentrantAtomicLock(apr_pool_t* pool, const char* name);
    ~NonReentrantAtomicLock() override;

    // 200 attempts, then waits on the condition until an unlock signals it.
    void lock() override {
        if (!tryLock()) lockContended();
    }
    // Frees the lock and wakes one waiter if there is one. Only the holder calls it.
    void unlock() override {
        state_.exchange(0, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) != 0) wakeWaiter();
    }
    // One compare-and-swap; true when the lock was taken.
    bool tryLock() {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

private:
    void lockContended();
    void wakeWaiter();

    std::atomic<uint32_t> state_{0};    // 0 free, 1 held
    std::atomic<uint32_t> waiters_{0};  // threads in the slow path
    apr_thread_cond_t* cond_ = nullptr;
    apr_thread_mutex_t* mutex_ = nullptr;
};

}  // namespace util
