/*
 * One array of locks lives as long as a count of contexts is above 0, and the callback indexes it
 * without taking the gate.
 */
#include "util/SslLocks.h"

#include <openssl/crypto.h>

#include <atomic>

#include "util/AutoLock.h"
#include "util/SpinLock.h"

namespace util {

namespace {

SpinLock gate("SslLocks");
int contexts = 0;  // guarded by gate
SpinLock* locks = nullptr;
std::atomic<int> lockCount{0};

}  // namespace

void acquireSslLocks() {
    AutoLock<SpinLock> held(&gate);
    if (contexts++ == 0) {
        int count = CRYPTO_num_locks();
        locks = new SpinLock[count > 0 ? count : 1];
        // Stored after the array exists, so that a callback that reads the new count also sees the
        // array.
        lockCount.store(count > 0 ? count : 1, std::memory_order_release);
    }
}

void releaseSslLocks() {
    AutoLock<SpinLock> held(&gate);
    if (contexts == 0) return;
    if (--contexts == 0) {
        // Zeroed before the delete, so that callbacks that read 0 leave the array alone.
        lockCount.store(0, std::memory_order_release);
        delete[] locks;
        locks = nullptr;
    }
}

void sslLockingCallback(int mode, int n, const char* /*file*/, int /*line*/) {
    if (n < 0 || n >= lockCount.load(std::memory_order_acquire)) return;
    if ((mode & CRYPTO_LOCK) != 0) {
        locks[n].lock();
    } else {
        locks[n].unlock();
    }
}

int getSslLockCount() { return lockCount.load(std::memory_order_acquire); }

}  // namespace util
