// ctest-labels: threads
// Spin flags: bounded and unbounded taking, forced taking, release only by the holder, and
// mutual exclusion between threads.
#include "util/AtomicFlag.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using util::AtomicFlag;
using util::AtomicFlagGuard;

// Walks one thread through the guard's states: no attempt, holding, refused by another holder, and
// forced. A guard remembers whether it holds the flag, which decides whether its release has an
// effect.
TEST(AtomicFlagTest, TakesAFreeFlagAndGivesUpOnATakenOneAfterItsTries) {
    AtomicFlag flag;
    EXPECT_FALSE(flag.isTaken());
    {
        AtomicFlagGuard none(flag);
        EXPECT_FALSE(none.tryAcquire(0)) << "0 tries make no attempt";
        EXPECT_FALSE(flag.isTaken());
    }
    {
        AtomicFlagGuard holder(flag);
        ASSERT_TRUE(holder.tryAcquire(1));
        EXPECT_TRUE(flag.isTaken());

        AtomicFlagGuard other(flag);
        EXPECT_FALSE(other.tryAcquire(5));
        other.release();
        EXPECT_TRUE(flag.isTaken()) << "release by a guard that never acquired changes nothing";
    }
    EXPECT_FALSE(flag.isTaken()) << "the holder releases at destruction";

    uint32_t word = 1;  // as left by a process that died holding it
    AtomicFlagGuard forced(&word);
    EXPECT_FALSE(forced.tryAcquire(3));
    // The word stays 1; what changes is that this guard now counts as holder, so its release may
    // write 0.
    forced.forceAcquire();
    EXPECT_TRUE(forced.isHeld());
    EXPECT_EQ(1u, word);
    forced.release();
    EXPECT_EQ(0u, word);
    // The guard is no longer holder, so a second release leaves the word at 0.
    forced.release();
    EXPECT_EQ(0u, word);
}

TEST(AtomicFlagTest, UnlimitedTakingExcludesOtherThreads) {
    AtomicFlag flag;
    // Deliberately not atomic: without mutual exclusion, increments could overwrite each other and
    // the sum would fall short of 4 * 20000 = 80000.
    int64_t counter = 0;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The guard lives for one round, so its destructor frees the flag before the next
                // attempt.
                AtomicFlagGuard guard(flag);
                guard.tryAcquire(AtomicFlagGuard::UNLIMITED);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(int64_t(THREADS) * ROUNDS, counter);
    EXPECT_FALSE(flag.isTaken());
}

}  // namespace
