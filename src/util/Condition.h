// A counting condition: signals that nobody waits for are kept and consumed by later waits.
#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <cstdint>

namespace util {

class Condition {
public:
    // Creates the runtime mutex and condition in pool; throws AprException on failure.
    explicit Condition(apr_pool_t* pool);
    virtual ~Condition();

    // Adds one to the count and wakes one waiter. Any thread.
    void signal();
    // Blocks until the count is positive, then consumes one.
    void wait();
    // Consumes one if the count becomes positive within timeoutMicros; false when it ran out.
    bool waitFor(int64_t timeoutMicros);

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

private:
    apr_thread_mutex_t* mutex_ = nullptr;
    apr_thread_cond_t* cond_ = nullptr;
    uint32_t count_ = 0;  // guarded by mutex_
};

}  // namespace util
