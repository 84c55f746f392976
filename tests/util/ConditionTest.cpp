// ctest-labels: threads
#include "util/Condition.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "util/AprPool.h"

namespace {

// Gives each test a new pool and condition. The pool is declared first because the condition is
// built from it; members are destroyed in reverse order, so the pool also outlives the condition.
class ConditionTest : public ::testing::Test {
protected:
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "ConditionTest"};
    util::Condition condition_{pool_};
};

TEST_F(ConditionTest, SignalsWithoutWaiterAreCounted) {
    condition_.signal();
    condition_.signal();
    condition_.wait();
    // Two signals were stored: wait() took one and this call takes the other. The next calls find
    // none left, and a limit of 0 or below does not wait for one.
    EXPECT_TRUE(condition_.waitFor(0));
    EXPECT_FALSE(condition_.waitFor(0));
    EXPECT_FALSE(condition_.waitFor(-1));
}

TEST_F(ConditionTest, WaitForTimesOutWithoutSignal) {
    apr_time_t start = apr_time_now();
    EXPECT_FALSE(condition_.waitFor(20000));
    apr_time_t elapsed = apr_time_now() - start;
    // Times are in microseconds. The lower bound leaves some slack below 20000, and the upper one
    // allows for a busy machine.
    EXPECT_GE(elapsed, 15000);
    EXPECT_LT(elapsed, 10 * APR_USEC_PER_SEC);
}

TEST_F(ConditionTest, SignalFromAnotherThreadEndsWaitFor) {
    std::thread signaller([this] {
        platform::sleepMillis(10);
        condition_.signal();
    });
    EXPECT_TRUE(condition_.waitFor(30 * APR_USEC_PER_SEC));
    signaller.join();
    EXPECT_FALSE(condition_.waitFor(0));
}

TEST_F(ConditionTest, EverySignalIsConsumedExactlyOnce) {
    constexpr int PRODUCERS = 4;
    constexpr int SIGNALS = 500;
    std::atomic<int> consumed{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 2; ++i) {
        consumers.emplace_back([&] {
            // 4 * 500 signals are shared by two consumers, 1000 each. A lost signal would leave a
            // consumer waiting, and the join below would not return.
            for (int n = 0; n < PRODUCERS * SIGNALS / 2; ++n) {
                if (n % 2 == 0) {
                    condition_.wait();
                } else {
                    while (!condition_.waitFor(1000)) {
                    }
                }
                consumed.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int i = 0; i < PRODUCERS; ++i) {
        producers.emplace_back([&] {
            for (int n = 0; n < SIGNALS; ++n) condition_.signal();
        });
    }
    for (std::thread& t : producers) t.join();
    for (std::thread& t : consumers) t.join();
    EXPECT_EQ(PRODUCERS * SIGNALS, consumed.load());
    // No signal may be left over, which would mean one was counted twice.
    EXPECT_FALSE(condition_.waitFor(0));
}

}  // namespace
