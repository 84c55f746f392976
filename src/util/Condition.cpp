/*
 * Builds a counter on an APR mutex and condition variable. signal raises the count and the waits
 * lower it, each while holding the mutex through Held. Waiters test the count rather than trust
 * the wake-up, so a signal sent before the wait is not lost.
 */
#include "util/Condition.h"

#include <apr_time.h>

#include "util/AprException.h"

namespace util {

namespace {

// Holds the condition's mutex for a scope; a failed lock throws before anything is held.
class Held {
public:
    // If the lock fails, the constructor throws and the destructor does not run, so a mutex that
    // was not taken is not unlocked.
    explicit Held(apr_thread_mutex_t* mutex) : mutex_(mutex) { AprException::check(apr_thread_mutex_lock(mutex_)); }
    ~Held() { apr_thread_mutex_unlock(mutex_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    apr_thread_mutex_t* mutex_;
};

}  // namespace

Condition::Condition(apr_pool_t* pool) {
    if (pool == nullptr) throw AprException(APR_EINVAL);
    AprException::check(apr_thread_mutex_create(&mutex_, APR_THREAD_MUTEX_UNNESTED, pool));
    apr_status_t status = apr_thread_cond_create(&cond_, pool);
    if (status != APR_SUCCESS) {
        // The destructor does not run for an object whose constructor throws, so the mutex is
        // released here.
        apr_thread_mutex_destroy(mutex_);
        throw AprException(status);
    }
}

Condition::~Condition() {
    apr_thread_cond_destroy(cond_);
    apr_thread_mutex_destroy(mutex_);
}

void Condition::signal() {
    Held held(mutex_);
    ++count_;
    AprException::check(apr_thread_cond_signal(cond_));
}

void Condition::wait() {
    Held held(mutex_);
    while (count_ == 0) {
        // The mutex is released while sleeping and held again on return, so the count can be
        // tested directly. An interrupted wait just loops.
        apr_status_t status = apr_thread_cond_wait(cond_, mutex_);
        if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status)) throw AprException(status);
    }
    --count_;
}

bool Condition::waitFor(int64_t timeoutMicros) {
    Held held(mutex_);
    // A timeout of 0 or less only polls: it takes a signal already counted, or returns false.
    if (count_ == 0 && timeoutMicros > 0) {
        // Wakes without a signal do not end the wait early.
        apr_time_t deadline = apr_time_now() + timeoutMicros;
        for (apr_interval_time_t remaining = timeoutMicros; count_ == 0 && remaining > 0;
             remaining = deadline - apr_time_now()) {
            apr_status_t status = apr_thread_cond_timedwait(cond_, mutex_, remaining);
            // Leaves the loop but not the method, so a signal counted just as the time ran out is
            // still consumed below.
            if (APR_STATUS_IS_TIMEUP(status)) break;
            if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status)) throw AprException(status);
        }
    }
    if (count_ == 0) return false;
    --count_;
    return true;
}

}  // namespace util
