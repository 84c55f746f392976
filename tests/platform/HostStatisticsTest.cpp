/*
 * Feeds the parsers for processor times, memory, swap and major faults with short texts, then
 * reads whole fixture trees through HostStatistics. The parsers take any input stream and answer
 * true or false, so most cases need no files. HostStatistics adds the root directory and turns the
 * outcome into a number: 0, CONTENT_ERROR or an errno value.
 */
#include "platform/HostStatistics.h"
#include "support/base/BuildPaths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hostmetrics/";

// One row of the table below. The name becomes part of the gtest test name, so it must be unique
// and hold only letters, digits and underscores. The numbers count only where parsed is true.
struct CpuCase {
    const char* name;
    const char* text;
    bool parsed;
    uint64_t user, idle, iowait, steal;
};

class CpuTimesTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuTimesTest, ParsesTheAggregateLine) {
    const CpuCase& c = GetParam();
    std::istringstream in(c.text);
    platform::CpuTimes times;
    // A marker that no case has as its result, so a parser that writes before it has checked the
    // whole line is caught.
    times.user = 777;
    ASSERT_EQ(c.parsed, platform::parseCpuTimes(in, times));
    if (!c.parsed) {
        EXPECT_EQ(777u, times.user) << "a failed parse leaves the result alone";
        return;
    }
    EXPECT_EQ(c.user, times.user);
    EXPECT_EQ(c.idle, times.idle);
    EXPECT_EQ(c.iowait, times.iowait);
    EXPECT_EQ(c.steal, times.steal);
}

// The columns are user, nice, system, idle, iowait, irq, softirq and steal, so "Full" gives 10,
// 100, 7 and 3 from positions 1, 4, 5 and 8. Four columns are enough and the later ones then read
// as 0; two are not. The number in "Overflow" is above the 64-bit maximum of about 1.8e19.
INSTANTIATE_TEST_SUITE_P(
    Lines, CpuTimesTest,
    ::testing::Values(
        CpuCase{"Full", "cpu  10 1 5 100 7 0 2 3 0 0\ncpu0 10 1 5 100 7 0 2 3 0 0\n", true, 10, 100, 7, 3},
        CpuCase{"OldKernelFourFields", "cpu 10 1 5 100\n", true, 10, 100, 0, 0},
        CpuCase{"PerCpuLinesOnly", "cpu0 10 1 5 100\n", false, 0, 0, 0, 0},
        CpuCase{"TruncatedLine", "cpu  4705 150\n", false, 0, 0, 0, 0},
        CpuCase{"NotANumber", "cpu 10 1 x 100\n", false, 0, 0, 0, 0},
        CpuCase{"Overflow", "cpu 99999999999999999999 1 5 100\n", false, 0, 0, 0, 0},
        CpuCase{"Empty", "", false, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CpuCase>& info) { return info.param.name; });

struct MemoryCase {
    const char* name;
    const char* text;
    bool parsed;
    uint64_t total, available;
};

class MemoryInfoTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryInfoTest, GivesBytes) {
    const MemoryCase& c = GetParam();
    std::istringstream in(c.text);
    platform::MemoryInfo memory;
    ASSERT_EQ(c.parsed, platform::parseMemoryInfo(in, memory));
    if (!c.parsed) return;
    EXPECT_EQ(c.total, memory.totalBytes);
    EXPECT_EQ(c.available, memory.availableBytes);
}

// Values in kB are multiplied by 1024: 600 becomes 614400. Without MemAvailable the sum 100 + 50 +
// 200 = 350 kB stands in, giving 358400. The total in "OverflowingKibibytes" fits 64 bits as
// written but not after the multiplication, so it has to be refused rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Files, MemoryInfoTest,
    ::testing::Values(
        MemoryCase{"WithAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\n", true,
                   1024000, 614400},
        MemoryCase{"OldKernelSumsFreeAndCaches", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n",
                   true, 1024000, 358400},
        MemoryCase{"AvailableAboveTotalIsCapped", "MemTotal: 1000 kB\nMemAvailable: 5000 kB\n", true, 1024000,
                   1024000},
        MemoryCase{"NoTotal", "MemFree: 100 kB\n", false, 0, 0},
        MemoryCase{"TruncatedValue", "MemTotal:\nMemAvailable: 10 kB\n", false, 0, 0},
        MemoryCase{"OverflowingKibibytes", "MemTotal: 18446744073709551 kB\nMemAvailable: 1 kB\n", false, 0, 0}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

struct SwapCase {
    const char* name;
    const char* text;
    bool parsed;
    uint64_t total, used;
};

class SwapsTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapsTest, SumsTheAreas) {
    const SwapCase& c = GetParam();
    std::istringstream in(c.text);
    platform::SwapInfo swap;
    ASSERT_EQ(c.parsed, platform::parseSwaps(in, swap));
    if (!c.parsed) return;
    EXPECT_EQ(c.total, swap.totalBytes);
    EXPECT_EQ(c.used, swap.usedBytes);
}

// The header line is required: alone it means no swap and succeeds, while an empty file fails. Two
// areas add up to 100 + 50 = 150 kB, or 153600 bytes, with 40 kB used. One truncated entry fails
// the whole file.
INSTANTIATE_TEST_SUITE_P(
    Files, SwapsTest,
    ::testing::Values(
        SwapCase{"NoSwap", "Filename\tType\tSize\tUsed\tPriority\n", true, 0, 0},
        SwapCase{"TwoAreas",
                 "Filename\tType\tSize\tUsed\tPriority\n/dev/sda3 partition 100 40 -2\n/swap\\040file file 50 0 -3\n",
                 true, 153600, 40960},
        SwapCase{"TruncatedEntry", "Filename\tType\tSize\tUsed\tPriority\n/dev/sda3 partition 100\n", false, 0, 0},
        SwapCase{"NoHeader", "/dev/sda3 partition 100 40 -2\n", false, 0, 0},
        SwapCase{"EmptyFile", "", false, 0, 0}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

TEST(MajorFaultsTest, ReadsOnlyAWellFormedLine) {
    struct {
        const char* name;
        const char* text;
        bool parsed;
        uint64_t value;
    } cases[] = {
        {"present", "pgfault 99\npgmajfault 8123\n", true, 8123},
        {"missing", "pgfault 99\n", false, 0},
        {"truncated", "pgmajfault\n", false, 0},
        {"above 2^32", "pgmajfault 5000000000\n", true, 5000000000ull},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        uint64_t value = 0;
        EXPECT_EQ(c.parsed, platform::parseMajorFaults(in, value)) << c.name;
        if (c.parsed) {
            EXPECT_EQ(c.value, value) << c.name;
        }
    }
}

TEST(HostStatisticsTest, ReadsBelowTheRootAndReportsWhyAFileIsUnusable) {
    platform::HostStatistics complete(kFixtures + "host-a");
    platform::CpuTimes times;
    EXPECT_EQ(0, complete.readCpuTimes(times));
    EXPECT_EQ(4705u, times.user);
    platform::SwapInfo swap;
    EXPECT_EQ(0, complete.readSwap(swap));
    // The product is computed in 32-bit unsigned arithmetic and fits, at 3221221376. A fixture
    // with 4194304 kB or more would wrap here and need a 64-bit factor.
    EXPECT_EQ(3145724u * 1024, swap.totalBytes);

    platform::HostStatistics truncated(kFixtures + "host-b");
    // The file can be read but its content cannot be parsed, which is told apart from the errno
    // value given for a missing root below.
    EXPECT_EQ(platform::HostStatistics::CONTENT_ERROR, truncated.readCpuTimes(times));

    platform::HostStatistics missing(kFixtures + "no-such-root");
    platform::MemoryInfo memory;
    EXPECT_EQ(ENOENT, missing.readMemory(memory));
}

}  // namespace
