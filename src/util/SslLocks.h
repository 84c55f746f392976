// One SpinLock per lock of the TLS library, alive while any TLS context exists. The library in
// use (3.x) locks itself and never calls the callback; the set serves libraries that ask for it.
#pragma once

namespace util {

// Called for every TLS context made; the first creates CRYPTO_num_locks() locks. Any thread.
void acquireSslLocks();
// Called for every context released; the last deletes the locks. Calls beyond the number of
// acquisitions are ignored.
void releaseSslLocks();
// Locks lock n when bit 0 of mode (CRYPTO_LOCK) is set, otherwise unlocks it. A number
// outside the set, or a call while no context exists, does nothing.
void sslLockingCallback(int mode, int n, const char* file, int line);
// The number of locks in the set; 0 while no context exists.
int getSslLockCount();

}  // namespace util
