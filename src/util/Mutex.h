// A re-entrant mutex of the portable runtime with a timed try-lock.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cstdint>

#include "util/Lock.h"

namespace util {

class Mutex : public Lock {
public:
    // Creates the nested runtime mutex in pool; throws AprException on failure (status 22 for a
    // null pool). The holder may take it again; each lock needs its unlock.
    explicit Mutex(apr_pool_t* pool, const char* name = "");
    ~Mutex() override;

    void lock() override;
    void unlock() override;
    // Tries every millisecond: 0 when taken; APR_EBUSY (70025) when timeoutMicros ran out (at once
    // for a negative timeout); any other runtime failure status as it is.
    apr_status_t tryLock(int64_t timeoutMicros);
    // One try without waiting: true when taken.
    bool tryLockOnce();
    // In a child after a fork: replaces the runtime mutex with a new, free one, since the copy
    // may be held by a thread that exists only in the parent. The old one stays in the pool.
    // Throws AprException on failure (the old one is kept then).
    void create();

private:
    apr_pool_t* pool_;
    apr_thread_mutex_t* mutex_ = nullptr;
};

}  // namespace util
