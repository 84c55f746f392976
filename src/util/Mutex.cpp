/*
 * Wraps a nested APR mutex made in the caller's pool; lock and unlock throw on failure, while the
 * try variants report through their result.
 */
#include "util/Mutex.h"

#include <apr_errno.h>
#include <apr_time.h>

#include "util/AprException.h"

namespace util {

Mutex::Mutex(apr_pool_t* pool, const char* name) : Lock(name), pool_(pool) {
    if (pool_ == nullptr) throw AprException(APR_EINVAL);
    AprException::check(apr_thread_mutex_create(&mutex_, APR_THREAD_MUTEX_NESTED, pool_));
}

Mutex::~Mutex() { apr_thread_mutex_destroy(mutex_); }

void Mutex::create() {
    apr_thread_mutex_t* fresh = nullptr;
    AprException::check(apr_thread_mutex_create(&fresh, APR_THREAD_MUTEX_NESTED, pool_));
    mutex_ = fresh;
}

void Mutex::lock() { AprException::check(apr_thread_mutex_lock(mutex_)); }

void Mutex::unlock() { AprException::check(apr_thread_mutex_unlock(mutex_)); }

apr_status_t Mutex::tryLock(int64_t timeoutMicros) {
    // Counts the sleeps requested, not the time passed: a timeout of 2500 allows three tries, at
    // offsets 0, 1000 and 2000, and 0 allows one.
    for (int64_t offset = 0; offset <= timeoutMicros; offset += 1000) {
        apr_status_t status = apr_thread_mutex_trylock(mutex_);
        // A runtime failure is reported as itself, never as the mutex taken.
        if (!APR_STATUS_IS_EBUSY(status)) return status;
        apr_sleep(1000);
    }
    return APR_EBUSY;
}

// A runtime failure gives false just like a busy mutex.
bool Mutex::tryLockOnce() { return apr_thread_mutex_trylock(mutex_) == APR_SUCCESS; }

}  // namespace util
