// A reader/writer lock of the portable runtime.
#pragma once

#include <apr_pools.h>
#include <apr_thread_rwlock.h>

#include "util/Lock.h"

namespace util {

class ReadWriteLock : public Lock {
public:
    // Creates the runtime lock in pool; throws AprException on failure.
    explicit ReadWriteLock(apr_pool_t* pool, const char* name = "");
    ~ReadWriteLock() override;

    // Write lock.
    void lock() override;
    void readLock();
    // Releases either side; each runtime failure throws AprException.
    void unlock() override;
    // The same as unlock, for AutoReadLock.
    void readUnlock() { unlock(); }

private:
    apr_thread_rwlock_t* rwlock_ = nullptr;
};

}  // namespace util
