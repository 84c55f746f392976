#include "util/NonReentrantAtomicLock.h"

#include "util/AprException.h"

namespace util {

NonReentrantAtomicLock::NonReentrantAtomicLock(apr_pool_t* pool, const char* name) : Lock(name) {
    if (pool == nullptr) throw AprException(APR_EINVAL);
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

bool NonReentrantAtomicLock::tryLock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void NonReentrantAtomicLock::lock() {
    for (int i = 0; i < 200; ++i) {
        if (tryLock()) return;
    }
    apr_thread_mutex_lock(mutex_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // A signal missed between unlock and the wait is made up by the 1 ms check.
    while (!tryLock()) apr_thread_cond_timedwait(cond_, mutex_, 1000);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    apr_thread_mutex_unlock(mutex_);
}

void NonReentrantAtomicLock::unlock() {
    state_.store(0, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) apr_thread_cond_signal(cond_);
}

}  // namespace util
