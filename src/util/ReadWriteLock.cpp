/*
 * Wraps the runtime's reader/writer lock and turns failing status codes into AprException, except
 * in the destructor, which drops the status because an exception must not leave it.
 */
#include "util/ReadWriteLock.h"

#include "util/AprException.h"

namespace util {

ReadWriteLock::ReadWriteLock(apr_pool_t* pool, const char* name) : Lock(name) {
    if (pool == nullptr) throw AprException(APR_EINVAL);
    AprException::check(apr_thread_rwlock_create(&rwlock_, pool));
}

ReadWriteLock::~ReadWriteLock() { apr_thread_rwlock_destroy(rwlock_); }

void ReadWriteLock::lock() { AprException::check(apr_thread_rwlock_wrlock(rwlock_)); }

void ReadWriteLock::readLock() { AprException::check(apr_thread_rwlock_rdlock(rwlock_)); }

void ReadWriteLock::unlock() { AprException::check(apr_thread_rwlock_unlock(rwlock_)); }

}  // namespace util
