// A spinning lock for short sections that falls back to waiting on a condition. Not re-entrant.
#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <cstdint>

#include "util/Lock.h"

namespace util {

class NonReentrantAtomicLock : public Lock {
public:
    // Throws AprException when the runtime mutex or condition cannot be made.
    NonReentrantAtomicLock(apr_pool_t* pool, const char* name);
    ~NonReentrantAtomicLock() override;

    void lock() override;
    void unlock() override;
    // One compare-and-swap; true when the lock was taken.
    bool tryLock();

private:
    volatile uint32_t state_ = 0;
    volatile uint32_t waiters_ = 0;
    apr_thread_cond_t* cond_ = nullptr;
    apr_thread_mutex_t* mutex_ = nullptr;
};

}  // namespace util
