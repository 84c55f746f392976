#include "util/NonReentrantAtomicLock.h"

#include <apr_atomic.h>

#include "util/AprException.h"

namespace util {

NonReentrantAtomicLock::NonReentrantAtomicLock(apr_pool_t* pool, const char* name) : Lock(name) {
    apr_status_t status = apr_thread_mutex_create(&mutex_, APR_THREAD_MUTEX_DEFAULT, pool);
    if (status == APR_SUCCESS) {
        status = apr_thread_cond_create(&cond_, pool);
        if (status != APR_SUCCESS) apr_thread_mutex_destroy(mutex_);
    }
    AprException::check(status);
}

NonReentrantAtomicLock::~NonReentrantAtomicLock() {
    apr_thread_cond_destroy(cond_);
    apr_thread_mutex_destroy(mutex_);
}

bool NonReentrantAtomicLock::tryLock() { return apr_atomic_cas32(&state_, 1, 0) == 0; }

void NonReentrantAtomicLock::lock() {
    for (int i = 0; i < 200; ++i) {
        if (tryLock()) return;
    }
    apr_thread_mutex_lock(mutex_);
    apr_atomic_inc32(&waiters_);
    do {
        apr_thread_cond_timedwait(cond_, mutex_, 1000);
    } while (!tryLock());
    apr_atomic_dec32(&waiters_);
    apr_thread_mutex_unlock(mutex_);
}

void NonReentrantAtomicLock::unlock() {
    apr_atomic_set32(&state_, 0);
    if (apr_atomic_read32(&waiters_) != 0) apr_thread_cond_signal(cond_);
}

}  // namespace util
