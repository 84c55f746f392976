// ctest-labels: threads
#include "util/Counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/AprPool.h"

namespace {

// Supplies the pool that the tests build their counters from, and one shared check for the state
// of a counter without samples.
class CounterTest : public ::testing::Test {
protected:
    // The cast gives the null parent the type apr_pool_t*, so overload resolution sees a pool
    // pointer and not a bare nullptr.
    CounterTest() : pool_(static_cast<apr_pool_t*>(nullptr), "CounterTest") {}

    // An empty counter holds its extremes inverted, minimum at INT64_MAX and maximum at INT64_MIN,
    // so that the first sample replaces both whatever its value.
    static void expectInitial(const util::Counter& counter) {
        EXPECT_EQ(0u, counter.getCount());
        EXPECT_EQ(0, counter.getTotal());
        EXPECT_EQ(INT64_MAX, counter.getMinimum());
        EXPECT_EQ(INT64_MIN, counter.getMaximum());
    }

    util::AprPool pool_;
};

TEST_F(CounterTest, AddTracksMinimumMaximumCountAndTotal) {
    struct Case {
        const char* name;
        std::vector<int64_t> values;
        int64_t minimum;
        int64_t maximum;
        int64_t total;
    };
    // The "extremes" row adds INT64_MAX before INT64_MIN; the running total goes from INT64_MAX to
    // -1 and never leaves the 64-bit range.
    const Case cases[] = {
        {"single", {7}, 7, 7, 7},
        {"mixedSigns", {5, -3, 10}, -3, 10, 12},
        {"allNegative", {-5, -1, -9}, -9, -1, -15},
        {"extremes", {INT64_MAX, INT64_MIN}, INT64_MIN, INT64_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways of adding must give the same figures. Each pass builds a new counter, so the
        // locked pass leaves nothing behind for the unlocked one.
        for (bool locked : {true, false}) {
            util::Counter counter(pool_.getPool());
            for (int64_t value : c.values) locked ? counter.add(value) : counter.addUnlocked(value);
            EXPECT_EQ(c.values.size(), counter.getCount());
            EXPECT_EQ(c.minimum, counter.getMinimum());
            EXPECT_EQ(c.maximum, counter.getMaximum());
            EXPECT_EQ(c.total, counter.getTotal());
        }
    }
}

TEST_F(CounterTest, SnapshotAndResetMovesTheValuesAndRestartsFromInitialValues) {
    util::Counter counter(pool_.getPool());
    util::Counter snapshot(pool_.getPool());
    expectInitial(counter);
    counter.add(4);
    counter.add(9);
    counter.snapshotAndReset(snapshot);
    expectInitial(counter);
    EXPECT_EQ(2u, snapshot.getCount());
    EXPECT_EQ(13, snapshot.getTotal());
    EXPECT_EQ(4, snapshot.getMinimum());
    EXPECT_EQ(9, snapshot.getMaximum());

    // A single sample after the reset must become both extremes. Had the old maximum of 9
    // survived, -6 would not replace it.
    counter.addUnlocked(-6);
    EXPECT_EQ(-6, counter.getMinimum());
    EXPECT_EQ(-6, counter.getMaximum());
    EXPECT_EQ(-6, counter.getTotal());

    // A counter may be its own target; it then ends up empty.
    counter.snapshotAndReset(counter);
    expectInitial(counter);
    // Draining an empty counter overwrites the target: the two samples taken earlier are gone from
    // the snapshot, not merged.
    counter.snapshotAndReset(snapshot);
    expectInitial(snapshot);
}

TEST_F(CounterTest, RescaleUsesAWideIntermediateProduct) {
    struct Case {
        const char* name;
        std::vector<int64_t> values;
        uint64_t a;
        uint64_t b;
        int64_t minimum;
        int64_t maximum;
        int64_t total;
    };
    // With 2^40, the first row computes 2^39 * 3000000000, about 1.6e21 and beyond 64 bits, before
    // the division by 1000000000 brings it back to 3 * 2^39.
    const int64_t big = int64_t{1} << 40;
    // The total is scaled from its own sum and not from scaled samples: in "truncates", 10 / 3
    // gives 3 and 20 / 3 gives 6, but the total is 30 / 3 = 10, not 9.
    const Case cases[] = {
        {"productAbove64Bits", {big / 2, big / 2}, 3000000000u, 1000000000u, 3 * big / 2, 3 * big / 2, 3 * big},
        {"downscale", {1000, 3000}, 1, 1000, 1, 3, 4},
        {"largest32BitFactors", {big}, 4294967295u, 4294967295u, big, big, big},
        {"truncates", {10, 20}, 1, 3, 3, 6, 10},
        {"negativeValue", {-900, 300}, 2, 3, -600, 200, -400},
        {"clampsResult", {INT64_MAX / 2}, 4, 1, INT64_MAX, INT64_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::Counter counter(pool_.getPool());
        for (int64_t value : c.values) counter.add(value);
        counter.rescale(c.a, c.b);
        // Rescaling changes the values but not the number of samples.
        EXPECT_EQ(c.values.size(), counter.getCount());
        EXPECT_EQ(c.minimum, counter.getMinimum());
        EXPECT_EQ(c.maximum, counter.getMaximum());
        EXPECT_EQ(c.total, counter.getTotal());
    }
}

// A rescaled empty Counter still treats its next sample as the first.
TEST_F(CounterTest, RescaleKeepsInitialValuesAndIgnoresZeroDivisor) {
    util::Counter counter(pool_.getPool());
    counter.rescale(2, 1);
    expectInitial(counter);
    counter.add(5);
    EXPECT_EQ(5, counter.getMinimum());
    EXPECT_EQ(5, counter.getMaximum());
    // A zero divisor leaves the counter as it was, so the total is still 5.
    counter.rescale(7, 0);
    EXPECT_EQ(5, counter.getTotal());
}

// Adders on several threads and a thread that keeps draining into snapshots: nothing is lost or
// counted twice.
TEST_F(CounterTest, ConcurrentAddsAndSnapshotsAddUp) {
    util::Counter counter(pool_.getPool());
    const int threads = 6;
    const int perThread = 5000;
    // Counts the adders still at work; the drainer stops after it has seen zero.
    std::atomic<int> running{threads};
    // The drained sums are plain variables: only the drainer touches them while it runs, and the
    // test reads them after joining it.
    uint64_t drainedCount = 0;
    int64_t drainedTotal = 0;
    int64_t drainedMaximum = INT64_MIN;
    int64_t drainedMinimum = INT64_MAX;

    std::thread drainer([&] {
        util::Counter snapshot(pool_.getPool());
        bool last = false;
        while (!last) {
            // The flag must be read before the drain. An adder lowers it after its last add, so
            // once zero is seen the following drain collects whatever is left; reading it
            // afterwards could miss samples added in between.
            last = running.load() == 0;
            counter.snapshotAndReset(snapshot);
            drainedCount += snapshot.getCount();
            drainedTotal += snapshot.getTotal();
            if (snapshot.getCount() > 0) {
                drainedMaximum = std::max(drainedMaximum, snapshot.getMaximum());
                drainedMinimum = std::min(drainedMinimum, snapshot.getMinimum());
            }
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        adders.emplace_back([&counter, &running, t] {
            for (int i = 0; i < perThread; ++i) counter.add(t + 1);
            --running;
        });
    }
    for (std::thread& adder : adders) adder.join();
    drainer.join();

    EXPECT_EQ(static_cast<uint64_t>(threads) * perThread, drainedCount);
    // Thread t adds t + 1, so the six threads add 1 to 6, 5000 times each: 5000 * 21 = 105000.
    EXPECT_EQ(static_cast<int64_t>(perThread) * threads * (threads + 1) / 2, drainedTotal);
    EXPECT_EQ(1, drainedMinimum);
    EXPECT_EQ(threads, drainedMaximum);
    expectInitial(counter);
}

}  // namespace
