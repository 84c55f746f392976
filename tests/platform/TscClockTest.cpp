// ctest-labels: threads
#include "platform/TscClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Cpuid.h"
#include "support/base/ScratchDirectory.h"
#include "support/base/FakeCpuid.h"

namespace {

using platform::TscClock;
using testsupport::FakeCpuid;

TEST(TscClockTest, InvariantOnlyWhereThePowerManagementLeafSaysSo) {
    struct Case {
        const char* name;
        bool hasLeaf;  // leaf 0x80000000 reports 0x80000007
        uint32_t edx;  // of leaf 0x80000007
        bool fails;    // CPUID cannot be executed
        bool invariant;
    };
    const Case cases[] = {
        {"bit 8 set", true, 1u << 8, false, true},
        {"bit 8 set among others", true, 0xFFFFFFFFu, false, true},
        {"other bits only", true, ~(1u << 8), false, false},
        {"leaf missing", false, 1u << 8, false, false},
        {"no CPUID", true, 1u << 8, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCpuid cpu;
        // Leaf 0x80000000 names the highest extended leaf: 0x80000008 includes 0x80000007,
        // 0x80000006 does not. The next line fills in leaf 0x80000007 either way, so the row
        // without the leaf passes only if the maximum is respected.
        cpu.leaf(0x80000000u, c.hasLeaf ? 0x80000008u : 0x80000006u, 0, 0, 0);
        cpu.leaf(0x80000007u, 0, 0, 0, c.edx);
        cpu.fails = c.fails;
        EXPECT_EQ(c.invariant, TscClock::isInvariant(cpu));
    }
}

TEST(TscClockTest, TheKernelsClockSourceNamesTheCounter) {
    testsupport::ScratchDirectory scratch("qvtscclock");
    // The trailing slash is part of the root, since the relative path is appended to it directly.
    const std::string root = scratch.path() + "/";
    const std::string dir = root + "devices/system/clocksource/clocksource0/";
    // The single quotes keep the scratch path one word for the shell.
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "'").c_str()));
    const struct {
        const char* content;
        bool counter;
    } cases[] = {{"tsc\n", true}, {"tsc", true}, {"kvm-clock\n", false}, {"", false}, {"tsc-early\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The temporary stream truncates the file and closes it at the end of this statement, so
        // the content is written before the next line reads it. The whole name has to match:
        // tsc-early is refused, while the newline after tsc may be absent.
        std::ofstream(dir + "current_clocksource") << c.content;
        EXPECT_EQ(c.counter, TscClock::kernelClockIsCounter(root));
    }
    EXPECT_FALSE(TscClock::kernelClockIsCounter(root + "missing/"));
}

// A reference that does not move, or moves backwards, calibrates nothing.
class FrozenClock : public platform::Clock {
public:
    int64_t monotonicNanos() override { return nanos; }
    // Ignores the time asked for and moves by step instead: 0 stands still, and -500 takes the
    // clock from 1000 to 500.
    void sleepMicros(int64_t) override { nanos += step; }
    int64_t nanos = 1000;
    int64_t step = 0;
};

TEST(TscClockTest, AReferenceThatDoesNotAdvanceIsRefused) {
    for (int64_t step : {int64_t{0}, int64_t{-500}}) {
        FrozenClock frozen;
        frozen.step = step;
        TscClock clock;
        EXPECT_FALSE(clock.calibrate(frozen, 1000)) << step;
        EXPECT_FALSE(clock.isCalibrated());
        // A refused calibration must leave no rate behind that a caller could take for a measured
        // one.
        EXPECT_EQ(0u, clock.getTicksPerSecond());
    }
}

class CalibratedTscClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the tests below
        // can rely on a calibrated clock.
        if (!TscClock::isUsable(platform::Cpuid::system())) {
            GTEST_SKIP() << "the processor's counter is not invariant or not the kernel's clock";
        }
        ASSERT_TRUE(clock.calibrate(platform::Clock::system(), 20000));
    }
    TscClock clock;
};

// Every reading lies between the monotonic clock's readings around it, within a bound that a
// rate off by more than about 0.2 % would pass over the test's 200 ms. A reading whose window was
// widened by a preemption still has to lie inside it.
TEST_F(CalibratedTscClockTest, AgreesWithTheMonotonicClock) {
    platform::Clock& system = platform::Clock::system();
    // In nanoseconds: 500000 over the 200000000 of the loop is 0.25 %, the drift at which the rate
    // alone would use up the bound.
    constexpr int64_t BOUND = 500000;
    const int64_t start = system.monotonicNanos();
    int64_t worstBelow = 0;
    int64_t worstAbove = 0;
    int64_t reads = 0;
    // The reference clock decides when the loop ends, so a wrong rate in the tested clock cannot
    // shorten the run.
    for (int64_t now = start; now - start < 200000000; ++reads) {
        const int64_t before = system.monotonicNanos();
        const int64_t counted = clock.nanos();
        now = system.monotonicNanos();
        // The distance by which a reading lies outside its window: with before at 1000 and counted
        // at 900 it is 100. Inside the window both differences are zero or negative, and the
        // maximum with the starting 0 drops them.
        worstBelow = std::max(worstBelow, before - counted);
        worstAbove = std::max(worstAbove, counted - now);
    }
    EXPECT_GT(reads, 0);
    EXPECT_LE(worstBelow, BOUND) << "the counter's clock fell behind";
    EXPECT_LE(worstAbove, BOUND) << "the counter's clock ran ahead";
    const uint64_t hz = clock.getTicksPerSecond();
    EXPECT_GT(hz, UINT64_C(1000000));
}

// A reading that a thread sees published by another is never later than its own next reading.
TEST_F(CalibratedTscClockTest, MonotonicAcrossThreads) {
    constexpr int THREADS = 4;
    constexpr int READS = 200000;
    // The highest reading published so far by any of the threads.
    std::atomic<int64_t> latest{clock.nanos()};
    std::atomic<int64_t> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            int64_t own = 0;
            for (int i = 0; i < READS; ++i) {
                // The published value must be loaded before the clock is read. In the other order
                // another thread could publish a later reading in between, and a correct clock
                // would seem to run backwards.
                const int64_t seen = latest.load(std::memory_order_acquire);
                const int64_t now = clock.nanos();
                // Relaxed is enough for the count, because it is read only after the joins.
                if (now < seen || now < own) backwards.fetch_add(1, std::memory_order_relaxed);
                own = now;
                int64_t expected = seen;
                // A failed exchange reloads expected with the current value, so the loop ends once
                // this reading is published or another at least as late is there. That way latest
                // never decreases.
                while (expected < now && !latest.compare_exchange_weak(expected, now, std::memory_order_acq_rel)) {
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, backwards.load());
}

}  // namespace
