// ctest-labels: threads
#include "util/SslLocks.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <thread>
#include <vector>

namespace {

TEST(SslLocksTest, FirstContextCreatesAndLastDeletes) {
    ASSERT_EQ(0, util::getSslLockCount());
    util::releaseSslLocks();  // without a context: ignored
    util::sslLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);  // without a set: ignored
    util::acquireSslLocks();
    EXPECT_EQ(CRYPTO_num_locks(), util::getSslLockCount());
    util::acquireSslLocks();
    // Two contexts are counted here, so the first release must leave the set in place; only the
    // second one deletes it.
    util::releaseSslLocks();
    EXPECT_EQ(CRYPTO_num_locks(), util::getSslLockCount());
    util::releaseSslLocks();
    EXPECT_EQ(0, util::getSslLockCount());
    util::acquireSslLocks();  // a later first context makes a new set
    EXPECT_EQ(CRYPTO_num_locks(), util::getSslLockCount());
    util::releaseSslLocks();
}

TEST(SslLocksTest, CallbackExcludesOtherThreads) {
    util::acquireSslLocks();
    // Valid lock numbers run from 0 to the count minus 1. The count itself and -1 lie just
    // outside, and both calls must return without touching a lock.
    util::sslLockingCallback(CRYPTO_LOCK, util::getSslLockCount(), __FILE__, __LINE__);  // out of range
    util::sslLockingCallback(CRYPTO_LOCK, -1, __FILE__, __LINE__);
    int64_t sum = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sum] {
            for (int i = 0; i < 10000; ++i) {
                util::sslLockingCallback(CRYPTO_LOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
                // A plain increment, kept correct only by lock 0: 4 threads times 10000 rounds
                // give 40000.
                ++sum;
                util::sslLockingCallback(CRYPTO_UNLOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(40000, sum);
    // Released after the join because the threads use the set until they end. It also brings the
    // count back to 0, which the first test requires at its start.
    util::releaseSslLocks();
}

}  // namespace
