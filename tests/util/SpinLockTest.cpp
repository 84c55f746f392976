// Mutual exclusion of the spinning locks under contention.
// ctest-labels: threads
#include "util/SpinLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"

namespace {

struct LockKind {
    const char* name;
    std::unique_ptr<util::Lock> (*make)(apr_pool_t* pool);
};

const LockKind KINDS[] = {
    {"SpinLock", [](apr_pool_t*) -> std::unique_ptr<util::Lock> { return std::make_unique<util::SpinLock>(); }},
    {"NonReentrantAtomicLock",
     [](apr_pool_t* pool) -> std::unique_ptr<util::Lock> {
         return std::make_unique<util::NonReentrantAtomicLock>(pool, "contended");
     }},
    {"Mutex", [](apr_pool_t* pool) -> std::unique_ptr<util::Lock> { return std::make_unique<util::Mutex>(pool, "m"); }},
};

void PrintTo(const LockKind& kind, std::ostream* out) { *out << kind.name; }

class ContendedLockTest : public ::testing::TestWithParam<LockKind> {
protected:
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "ContendedLockTest"};
};

TEST_P(ContendedLockTest, SumOfAllIncrementsSurvives) {
    std::unique_ptr<util::Lock> lock = GetParam().make(pool_);
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 20000;
    int64_t sum = 0;
    int inside = 0;
    int overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                util::AutoLock<util::Lock> held(lock.get());
                if (++inside != 1) ++overlaps;
                sum += i % 7;
                // Now and then hold it long enough to push waiters past spinning.
                if (t == 0 && i % 4000 == 0) platform::sleepMillis(3);
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int64_t expected = 0;
    for (int i = 0; i < ROUNDS; ++i) expected += i % 7;
    EXPECT_EQ(THREADS * expected, sum);
    EXPECT_EQ(0, overlaps);
}

INSTANTIATE_TEST_SUITE_P(Locks, ContendedLockTest, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<LockKind>& info) { return info.param.name; });

// Waiters that went past spinning sleep on the condition with no time-out: each is woken by an
// unlock. A release that missed a waiter's count would leave it asleep, and the run would not
// end; the bound is far above a normal run (well under a second).
TEST(NonReentrantAtomicLockTest, EveryParkedWaiterIsWokenByARelease) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "NonReentrantAtomicLockTest");
    util::NonReentrantAtomicLock lock(pool, "parked");
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3000;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    int done = 0;
    int64_t held = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                util::AutoLock<util::NonReentrantAtomicLock> guard(&lock);
                ++held;
                // Long enough for the others to run out of spinning and wait on the condition.
                for (int y = 0; y < 3; ++y) std::this_thread::yield();
            }
            std::lock_guard<std::mutex> hold(doneMutex);
            ++done;
            doneChanged.notify_all();
        });
    }
    std::unique_lock<std::mutex> wait(doneMutex);
    if (!doneChanged.wait_for(wait, std::chrono::seconds(120), [&] { return done == THREADS; })) {
        // The sleeping threads can never be joined: end the program with the failure.
        std::fprintf(stderr, "NonReentrantAtomicLockTest: a waiter was never woken (%d of %d threads done)\n", done,
                     THREADS);
        std::abort();
    }
    wait.unlock();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(int64_t{THREADS} * ROUNDS, held);
}

TEST(SpinLockTest, TryLockFailsWhileHeldAndNamesDefault) {
    util::SpinLock spin;
    EXPECT_STREQ("anonymous SpinLock", spin.getName());
    EXPECT_TRUE(spin.tryLock());
    EXPECT_FALSE(spin.tryLock());
    spin.unlock();
    EXPECT_TRUE(spin.tryLock());
    spin.unlock();

    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "SpinLockTest");
    util::NonReentrantAtomicLock atomic(pool, "atomic");
    EXPECT_TRUE(atomic.tryLock());
    EXPECT_FALSE(atomic.tryLock());
    atomic.unlock();
    EXPECT_TRUE(atomic.tryLock());
    atomic.unlock();
}

TEST(SpinLockTest, LongHeldLockIsTakenAfterRelease) {
    // The waiter goes through retries, yields and sleeps; it must get in only after release.
    util::SpinLock spin;
    spin.lock();
    std::atomic<bool> released{false};
    std::atomic<bool> sawReleased{false};
    std::thread waiter([&] {
        spin.lock();
        sawReleased.store(released.load());
        spin.unlock();
    });
    platform::sleepMillis(60);
    released.store(true);
    spin.unlock();
    waiter.join();
    EXPECT_TRUE(sawReleased.load());
}

}  // namespace
