/*
 * Checks the processor frequency reader, the system clock and the processor's counters. The
 * frequency cases read prepared directory trees chosen by name, so they can demand exact values
 * and error codes on any machine. The clock and counter tests use the real system and therefore
 * compare against tolerances and lower bounds.
 */
#include "platform/Clock.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Cpuid.h"
#include "support/base/BuildPaths.h"

namespace {

using platform::ProcessorFrequency;

std::string fixture(const char* name) {
    return std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/cpufreq/" + name;
}

// The size of maxMhz is also the expected number of entries, on failure too: "partial" expects
// ENODATA and still one entry of 2800, read before the processor that has no value.
struct FrequencyCase {
    const char* name;
    const char* root;
    uint32_t count;
    int status;
    std::vector<uint32_t> maxMhz;  // of the processors read
    uint32_t firstCurrentMhz;
    uint32_t firstLimitMhz;
};

TEST(ClockTest, readProcessorFrequencies) {
    const FrequencyCase cases[] = {
        {"nominal and scaling values", "equal", 2, 0, {2800, 2800}, 1200, 3900},
        {"maximum when no nominal value", "maxonly", 2, 0, {2400, 2400}, 0, 0},
        {"different processors are reported as they are", "differ", 2, 0, {2800, 2400}, 0, 0},
        {"fewer processors asked than present", "equal", 1, 0, {2800}, 1200, 3900},
        {"later processor without a value", "partial", 2, ENODATA, {2800}, 0, 0},
        {"malformed value", "malformed", 2, EINVAL, {}, 0, 0},
        {"source not available", "none", 2, ENOENT, {}, 0, 0},
        {"no processors", "equal", 0, EINVAL, {}, 0, 0},
        {"absurd processor count", "equal", platform::MAX_PROCESSORS + 1, EINVAL, {}, 0, 0},
    };
    for (const FrequencyCase& c : cases) {
        std::vector<ProcessorFrequency> result;
        EXPECT_EQ(c.status, platform::readProcessorFrequencies(fixture(c.root), c.count, result)) << c.name;
        // Stops the test on a wrong size, since the loop below indexes both vectors by the same i.
        ASSERT_EQ(c.maxMhz.size(), result.size()) << c.name;
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(i, result[i].number) << c.name;
            EXPECT_EQ(c.maxMhz[i], result[i].maxMhz) << c.name << " processor " << i;
        }
        // Current and limit values are compared for the first processor of a successful read; the
        // "partial" row checks just the maximum.
        if (!result.empty() && c.status == 0) {
            EXPECT_EQ(c.firstCurrentMhz, result[0].currentMhz) << c.name;
            EXPECT_EQ(c.firstLimitMhz, result[0].mhzLimit) << c.name;
        }
    }
}

TEST(ClockTest, systemClocksAgreeWithTheRuntime) {
    platform::Clock& clock = platform::Clock::system();
    // Both values are microseconds since the epoch, so 1e6 allows one second between the two
    // readings.
    EXPECT_NEAR(static_cast<double>(apr_time_now()), static_cast<double>(clock.nowMicros()), 1e6);
    int64_t first = clock.monotonicNanos();
    ASSERT_GE(first, 0);
    clock.sleepMicros(20000);
    // 20000 microseconds are 20000000 nanoseconds. There is no upper bound, because a busy machine
    // may wake the thread late.
    EXPECT_GE(clock.monotonicNanos() - first, 20000000) << "slept at least 20 ms";
    EXPECT_GT(clock.getProcessorCount(), 0u);
}

TEST(ClockTest, countersOfTheProcessor) {
    uint64_t first = platform::readTimestampCounter();
    platform::Clock::system().sleepMicros(1000);
    EXPECT_GT(platform::readTimestampCounter(), first);
    // Executing RDPMC with a counter the processor does not have would fault: never done here.
    uint64_t value = 7;
    EXPECT_FALSE(platform::readPerformanceCounter(0x10001, value));
    // A refused read leaves the caller's value as it was.
    EXPECT_EQ(7u, value);
    platform::CpuidRegisters leaf0;
    ASSERT_TRUE(platform::Cpuid::system().query(0, 0, leaf0));
    // Leaf 0 returns the highest basic leaf in eax.
    EXPECT_GE(leaf0.eax, 1u);
}

}  // namespace
