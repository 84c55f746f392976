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

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void NonReentrantAtomicLock::lockContended() {
    // The inline attempt was the first of 200. Spin on a plain read so that waiting threads share
    // the line instead of bouncing it.
    for (int i = 1; i < 200; ++i) {
        cpuRelax();
        if (state_.load(std::memory_order_relaxed) == 0 && tryLock()) return;
    }
    apr_thread_mutex_lock(mutex_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // A signal missed between unlock and the wait is made up by the 1 ms check.
    while (!tryLock()) apr_thread_cond_timedwait(cond_, mutex_, 1000);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    apr_thread_mutex_unlock(mutex_);
}

void NonReentrantAtomicLock::wakeWaiter() { apr_thread_cond_signal(cond_); }

}  // namespace util
