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
    // Counted before the attempt, both in the single order of sequentially consistent operations:
    // an unlock whose release this attempt misses sees the count and signals.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) break;
        apr_thread_cond_wait(cond_, mutex_);
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    apr_thread_mutex_unlock(mutex_);
}

void NonReentrantAtomicLock::wakeWaiter() {
    // Under the mutex: a waiter holds it from its failed attempt until it waits.
    apr_thread_mutex_lock(mutex_);
    apr_thread_cond_signal(cond_);
    apr_thread_mutex_unlock(mutex_);
}

}  // namespace util
