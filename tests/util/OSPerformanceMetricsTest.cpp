/*
 * Checks the process metrics first against a fixture tree with exact expected numbers, then
 * against the running process within tolerances. In the fixture tests a FixtureSource stands
 * between the metrics object and the files, so a test can fail one read or set the clocks and see
 * which measures drop out. getValues packs the subscribed measures big-endian into the caller's
 * area and marks them in a Bitset, so a subscription has to be set before it yields anything. CPU
 * utilisation depends on the previous call on the same object, and the process counter is static,
 * so the order of calls matters for both.
 */
#include "util/OSPerformanceMetrics.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/AgentMetricsOwner.h"
#include "platform/ProcessSource.h"
#include "support/base/BuildPaths.h"
#include "support/agent/MetricsTestAgent.h"
#include "util/Bitset.h"
#include "util/PlatformInfo.h"

namespace {

using util::Bitset;
using util::OSPerformanceMetrics;

// Ends in a slash because FixtureSource appends the bare tree name to it.
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/";

// The fixture tree with fixed clock ticks and page size; single reads can be made to fail, and
// the CPU time and uptime can be set.
class FixtureSource : public platform::ProcessSource {
public:
    explicit FixtureSource(const char* tree = "proc-good") : ProcessSource(fixtures + tree) {}

    // Zero means no failure here and in the overrides below; another value is returned at once and
    // the output argument stays untouched.
    int readMemoryStatus(platform::MemoryInfo& result) const override {
        return failMemory != 0 ? failMemory : ProcessSource::readMemoryStatus(result);
    }
    int readResidentPages(int32_t pid, uint64_t& pages) const override {
        return failPages != 0 ? failPages : ProcessSource::readResidentPages(pid, pages);
    }
    int readStatusThreads(int32_t pid, int64_t& threads) const override {
        return failThreads != 0 ? failThreads : ProcessSource::readStatusThreads(pid, threads);
    }
    int readIo(int32_t pid, platform::ProcessIo& result) const override {
        return failIo != 0 ? failIo : ProcessSource::readIo(pid, result);
    }
    int countOpenFiles(int32_t pid, int64_t& count) const override {
        return failFiles != 0 ? failFiles : ProcessSource::countOpenFiles(pid, count);
    }
    int readStat(int32_t pid, platform::ProcessStat& result) const override {
        if (failStat != 0) return failStat;
        int status = ProcessSource::readStat(pid, result);
        // Putting all the time into userTicks and setting the start to zero makes the process age
        // equal the uptime: 250 ticks at 100 per second are 2.5 s of CPU time. The override is
        // applied whatever status the real read gave.
        if (cpuTicks >= 0) {
            result.userTicks = static_cast<uint64_t>(cpuTicks);
            result.systemTicks = 0;
            result.startTicks = 0;
        }
        return status;
    }
    int readUptime(uint64_t& nanos) const override {
        // Zero selects the uptime of the tree, so an uptime of zero cannot be simulated.
        if (uptimeNanos == 0) return ProcessSource::readUptime(nanos);
        nanos = uptimeNanos;
        return 0;
    }
    // Fixed rather than asked of the host, so expected times hold on every machine: a tick is 10
    // ms, which makes USER 250 ticks and KERNEL 130.
    int64_t clockTicksPerSecond() const override { return 100; }
    int64_t pageSize() const override { return 4096; }

    int failMemory = 0, failPages = 0, failThreads = 0, failIo = 0, failFiles = 0, failStat = 0;
    // Negative leaves the tree's times in place, because zero ticks is a valid value to set.
    int64_t cpuTicks = -1;
    uint64_t uptimeNanos = 0;
};

// Counts the processors of the machine running the test, not of the fixture tree, so expected
// utilisation has to be divided by it at run time.
int32_t logicalProcessors() {
    uint32_t cores = 0, logical = 0;
    util::getLogicalProcessorInformation(cores, logical);
    return static_cast<int32_t>(logical);
}

// The default size of 19 covers indexes 0 to 18. The set is on the heap: a test that passes it in
// as the delivered set deletes it afterwards, while one given to
// setProcessPerformanceSubscriptions is not deleted here.
Bitset* subscription(std::initializer_list<int32_t> bits, int32_t size = 19) {
    Bitset* set = new Bitset(size);
    for (int32_t bit : bits) set->set(bit);
    return set;
}

// Each pair is a value and its width in bytes, so {7, 4} becomes 00 00 00 07.
std::vector<uint8_t> bigEndian(std::initializer_list<std::pair<int64_t, int>> values) {
    std::vector<uint8_t> bytes;
    for (const auto& v : values) {
        // Counts down from the highest byte; the value is made unsigned first so that the shift
        // does not depend on its sign.
        for (int i = v.second - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v.first) >> (8 * i)));
    }
    return bytes;
}

// The values the proc-good tree describes, with 100 ticks per second and 4096-byte pages.
constexpr int64_t USER = 2500000000, KERNEL = 1300000000, TIME_BASE = 880500000000;

// The order of subscribed is irrelevant, while bytes and delivered are in index order. capacity is
// what getValues is told, not the size of the real buffer.
struct PackingCase {
    const char* name;
    std::vector<int32_t> subscribed;
    int32_t capacity;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> delivered;
};

class PackingTest : public ::testing::TestWithParam<PackingCase> {};

TEST_P(PackingTest, PacksSubscribedMeasuresInIndexOrder) {
    const PackingCase& c = GetParam();
    FixtureSource source;
    testsupport::MetricsTestAgent agent;
    OSPerformanceMetrics metrics(agent::AgentMetricsOwner::of(&agent), 0, &source);
    Bitset* wanted = new Bitset(19);
    for (int32_t bit : c.subscribed) wanted->set(bit);
    metrics.setProcessPerformanceSubscriptions(wanted);
    // One byte more than the announced capacity, so the 0xEE marker behind the packed values
    // exists even when the capacity is zero or fully used.
    std::vector<uint8_t> area(static_cast<size_t>(c.capacity) + 1, 0xEE);
    int64_t timestamp = 0;
    int32_t length = -1;
    Bitset* delivered = nullptr;
    metrics.getValues(timestamp, area.data(), c.capacity, length, delivered);
    ASSERT_NE(nullptr, delivered);
    std::unique_ptr<Bitset> owned(delivered);
    EXPECT_EQ(static_cast<int32_t>(c.bytes.size()), length);
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(area.begin(), area.begin() + length));
    EXPECT_EQ(0xEE, area[static_cast<size_t>(length)]) << "wrote past the packed values";
    std::vector<int32_t> bits;
    for (int32_t i = 0; i < delivered->size(); ++i) {
        if (delivered->isSet(i)) bits.push_back(i);
    }
    EXPECT_EQ(c.delivered, bits);
}

// A value is packed only if a byte stays free behind it: 8 bytes do not fit a capacity of 8 but
// fit 9. In the case with capacity 12, index 2 takes 4 bytes and index 10 would need exactly the
// remaining 8, so it is left out. Its bit is set all the same, so a set bit means that the measure
// was obtained, not that its bytes are in the area; only length tells how much was packed.
INSTANTIATE_TEST_SUITE_P(
    Subscriptions, PackingTest,
    ::testing::Values(
        PackingCase{"threadsAndHandles", {8, 2}, 2048, bigEndian({{7, 4}, {3, 4}}), {2, 8}},
        PackingCase{"ioCounters", {3, 4, 5, 6}, 2048,
                    bigEndian({{5000000000, 8}, {2048, 8}, {300, 8}, {40, 8}}), {3, 4, 5, 6}},
        PackingCase{"memoryAndFaults", {1, 7}, 2048, bigEndian({{250 * 4096, 8}, {1525, 8}}), {1, 7}},
        PackingCase{"times", {10, 11, 12, 18}, 2048,
                    bigEndian({{USER, 8}, {KERNEL, 8}, {TIME_BASE, 8}, {USER + KERNEL, 8}}),
                    {10, 11, 12, 18}},
        PackingCase{"windowObjectsAndReservedNeverDelivered", {9, 13, 14, 15, 16}, 2048, {}, {}},
        PackingCase{"lastByteNeverUsed", {1}, 8, {}, {1}},
        PackingCase{"fitsWithOneByteToSpare", {1}, 9, bigEndian({{250 * 4096, 8}}), {1}},
        PackingCase{"laterValueDoesNotFitButIsMarked", {2, 10}, 12, bigEndian({{7, 4}}), {2, 10}},
        PackingCase{"zeroCapacity", {2, 8}, 0, {}, {2, 8}}),
    [](const ::testing::TestParamInfo<PackingCase>& info) { return info.param.name; });

// The owner is null throughout, so getValues has to work without an agent as well.
TEST(OSPerformanceMetricsTest, DeliveredSetIsNullWithoutSubscriptionAndReusedWhenLargeEnough) {
    FixtureSource source;
    OSPerformanceMetrics metrics(nullptr, 0, &source);
    uint8_t area[64];
    int64_t timestamp = -1;
    int32_t length = -1;
    Bitset* delivered = new Bitset(40);
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    EXPECT_EQ(nullptr, delivered);
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, timestamp);

    // A subscription of size zero counts as none: the delivered set is null again.
    metrics.setProcessPerformanceSubscriptions(new Bitset(0));
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    EXPECT_EQ(nullptr, delivered);

    metrics.setProcessPerformanceSubscriptions(subscription({2}));
    // Bits 5 and 30 are stale on purpose. The set of 40 is large enough to be kept, so the same
    // pointer must come back with only bit 2 in it.
    Bitset* large = subscription({5, 30}, 40);
    delivered = large;
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    EXPECT_EQ(large, delivered);
    EXPECT_EQ("{ 2}", std::string(delivered->toString().c_str()));
    delete delivered;

    delivered = subscription({1}, 8);  // smaller than the subscription: replaced
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    ASSERT_NE(nullptr, delivered);
    EXPECT_EQ(19, delivered->size());
    EXPECT_EQ("{ 2}", std::string(delivered->toString().c_str()));
    delete delivered;
}

TEST(OSPerformanceMetricsTest, CpuUtilisationIsThousandthsOfAPercentOfTheMachine) {
    FixtureSource source;
    testsupport::MetricsTestAgent agent;
    // Turns on the debug output that the last check of this test looks for.
    agent.flags().debugOsPerformanceCountersNative.set(true);
    OSPerformanceMetrics metrics(agent::AgentMetricsOwner::of(&agent), 0, &source);
    metrics.setProcessPerformanceSubscriptions(subscription({0}));
    const int32_t processors = logicalProcessors();
    struct Step {
        const char* name;
        int64_t cpuTicks;
        uint64_t uptimeNanos;
        bool delivered;
        double percentOfOneProcessor;
    };
    // The steps run in order on one metrics object, since each one is measured against an earlier
    // sample. In the second, 750 - 250 = 500 ticks are 5 s in 10 s of uptime, so 50 percent of one
    // processor; on four processors that is 12.5 percent, delivered as 12500. With no time elapsed
    // there is nothing to divide by, and the measure is left out.
    const Step steps[] = {
        {"sinceStart", 250, 10000000000, true, 25.0},   // 2.5 s CPU in 10 s
        {"fiveSecondsInTen", 750, 20000000000, true, 50.0},
        {"sameTimeBase", 800, 20000000000, false, 0},
        {"cpuTimeWentBack", 700, 30000000000, true, 0},  // negative becomes 0
    };
    for (const Step& step : steps) {
        source.cpuTicks = step.cpuTicks;
        source.uptimeNanos = step.uptimeNanos;
        uint8_t area[16] = {};
        int64_t timestamp = 0;
        int32_t length = 0;
        Bitset* delivered = nullptr;
        metrics.getValues(timestamp, area, sizeof(area), length, delivered);
        std::unique_ptr<Bitset> owned(delivered);
        ASSERT_NE(nullptr, delivered) << step.name;
        EXPECT_EQ(step.delivered, delivered->isSet(0)) << step.name;
        EXPECT_EQ(step.delivered ? 8 : 0, length) << step.name;
        if (step.delivered) {
            int64_t value = 0;
            // Reads the eight bytes back with the most significant first.
            for (int i = 0; i < 8; ++i) value = (value << 8) | area[i];
            // The cast cuts off the fraction: 25 percent on three processors gives 8333.3, so 8333
            // is expected.
            EXPECT_EQ(static_cast<int64_t>(step.percentOfOneProcessor / processors * 1000.0), value)
                << step.name;
        }
    }
    EXPECT_TRUE(agent.capture().contains("OSPC[0] = "));
}

TEST(OSPerformanceMetricsTest, FailingSourcesLogTheirWarningAndLeaveMeasuresOut) {
    struct Case {
        const char* name;
        // A pointer to member lets each row choose which injected failure to switch on.
        int FixtureSource::*failure;
        int status;
        const char* warning;
        std::vector<int32_t> missing;
    };
    // Each row lists all the measures that depend on the failing read; stat alone feeds six. The
    // status also selects the message: for the resident pages ENOENT is reported under
    // OpenProcess, malformed content under GetProcessMemoryInfo. A null warning means that the log
    // is not checked.
    const Case cases[] = {
        {"meminfo", &FixtureSource::failMemory, EACCES,
         "OSPerformanceMetrics::getMemoryValues - GlobalMemoryStatusEx Error: Permission denied", {1}},
        {"statmMissing", &FixtureSource::failPages, ENOENT,
         "OSPerformanceMetrics::getMemoryValues - OpenProcess Error: No such file or directory", {1}},
        {"statmMalformed", &FixtureSource::failPages, platform::READ_MALFORMED,
         "OSPerformanceMetrics::getMemoryValues - GetProcessMemoryInfo Error: malformed content", {1}},
        {"stat", &FixtureSource::failStat, ENOENT,
         "OSPerformanceMetrics::getPageFaults - GetProcessMemoryInfo Error: No such file or directory",
         {0, 7, 10, 11, 12, 18}},
        {"fd", &FixtureSource::failFiles, EMFILE,
         "OSPerformanceMetrics::getHandleCount - GetProcessHandleCount Error: Too many open files", {8}},
        {"io", &FixtureSource::failIo, EACCES, nullptr, {3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        FixtureSource source;
        source.*c.failure = c.status;
        testsupport::MetricsTestAgent agent;
        OSPerformanceMetrics metrics(agent::AgentMetricsOwner::of(&agent), 0, &source);
        // These are 14 indexes, the number the count below starts from: when stat fails, 14 - 6 =
        // 8 stay delivered. Indexes 9 and 13 to 16 are left out because they are never delivered
        // and would upset that sum.
        metrics.setProcessPerformanceSubscriptions(
            subscription({0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 17, 18}));
        uint8_t area[2048];
        int64_t timestamp = 0;
        int32_t length = 0;
        Bitset* delivered = nullptr;
        metrics.getValues(timestamp, area, sizeof(area), length, delivered);
        std::unique_ptr<Bitset> owned(delivered);
        for (int32_t bit : c.missing) EXPECT_FALSE(delivered->isSet(bit)) << c.name << " bit " << bit;
        // Index 17 needs none of the failing reads, so it has to survive every case.
        EXPECT_TRUE(delivered->isSet(17)) << c.name;
        EXPECT_EQ(14 - static_cast<int32_t>(c.missing.size()), delivered->count()) << c.name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(agent.capture().contains(c.warning)) << c.name;
        }
    }

    FixtureSource source;
    source.failMemory = ENOENT;
    OSPerformanceMetrics metrics(nullptr, 0, &source);
    // Starting at 1 shows that a failed call resets all three outputs instead of leaving them
    // alone.
    int64_t workingSet = 1, total = 1, used = 1;
    EXPECT_FALSE(metrics.getMemoryValues(workingSet, total, used));
    EXPECT_EQ(0, workingSet + total + used);
    // The same object is used again, so an earlier failure must not stick.
    source.failMemory = 0;
    EXPECT_TRUE(metrics.getMemoryValues(workingSet, total, used));
    EXPECT_EQ(250 * 4096, workingSet);
    EXPECT_EQ(16000000LL * 1024, total);
    EXPECT_EQ(10000000LL * 1024, used);
}

TEST(OSPerformanceMetricsTest, ThreadCounterAnswersOnceAReadHasSucceeded) {
    FixtureSource source;
    source.failThreads = ENOENT;
    testsupport::MetricsTestAgent agent;
    OSPerformanceMetrics metrics(agent::AgentMetricsOwner::of(&agent), 0, &source);
    int32_t count = -1;
    EXPECT_FALSE(metrics.getThreadCount(count));
    EXPECT_TRUE(agent.capture().contains("OSPerformanceMetrics::getThreadCount - "));
    source.failThreads = 0;
    ASSERT_TRUE(metrics.getThreadCount(count));
    EXPECT_EQ(7, count);
    source.failThreads = EACCES;
    // The successful read left the counter at 7, and two increments and one decrement make it 8.
    // As the read now fails, the answer has to come from the counter.
    OSPerformanceMetrics::adjustProcessCounter(1);
    OSPerformanceMetrics::adjustProcessCounter(1);
    OSPerformanceMetrics::adjustProcessCounter(-1);
    ASSERT_TRUE(metrics.getThreadCount(count));
    EXPECT_EQ(8, count);
    // Twenty decrements from 8 would take an unsigned counter far past zero, so it has to stop
    // there.
    for (int i = 0; i < 20; ++i) OSPerformanceMetrics::adjustProcessCounter(-1);
    EXPECT_EQ(0u, OSPerformanceMetrics::getProcessCounter());  // never wraps below zero
}

// --- The running process, compared with procfs and ps -o. ---

std::string run(const std::string& command) {
    // Empty output stands both for a command that printed nothing and for a pipe that could not be
    // opened; the exit status is not looked at.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    pclose(pipe);
    return output;
}

int64_t psValue(const char* field) {
    // The "=" after the field name suppresses the heading, so the output is just the number, and
    // strtoll skips the blanks before it.
    std::string out = run("ps -o " + std::string(field) + "= -p " + std::to_string(getpid()));
    return out.empty() ? -1 : std::strtoll(out.c_str(), nullptr, 10);
}

// utime + stime of /proc/self/stat in nanoseconds.
int64_t procCpuNanos() {
    std::ifstream in("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or brackets, so splitting starts
    // after the last ")" and the blank behind it. The first token is then field 3, which puts
    // utime (field 14) at index 11 and stime (field 15) at index 12.
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::vector<std::string> tokens;
    std::string token;
    while (fields >> token) tokens.push_back(token);
    const int64_t hz = sysconf(_SC_CLK_TCK);
    return (std::stoll(tokens[11]) + std::stoll(tokens[12])) * 1000000000 / hz;
}

int64_t processCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Computes until the process has used duration of processor time (on a busy machine that takes
// longer than duration), or for at most a minute.
void burnCpu(std::chrono::milliseconds duration) {
    // volatile keeps the compiler from dropping the loop, whose result is not used.
    volatile uint64_t sink = 0;
    const int64_t until = processCpuNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Both clocks are checked once per batch of 100000 rounds, so the burn may overshoot slightly.
    while (processCpuNanos() < until && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i) * 2654435761u;
    }
}

TEST(OSPerformanceMetricsTest, OwnProcessValuesMatchProcfsAndPs) {
    if (run("command -v ps").empty()) GTEST_SKIP() << "ps is not installed";
    OSPerformanceMetrics metrics(nullptr, 0);
    EXPECT_EQ(static_cast<int32_t>(getpid()), metrics.getProcessId());

    const size_t bytes = 96u << 20;
    std::unique_ptr<char[]> block(new char[bytes]);
    // Writing to the block makes its 96 MiB resident; memory that is only allocated would show up
    // neither in the working set nor in the page faults.
    std::memset(block.get(), 0x5A, bytes);
    burnCpu(std::chrono::milliseconds(400));

    int64_t user = 0, kernel = 0, timeBase = 0;
    ASSERT_TRUE(metrics.getProcessTimes(user, kernel, timeBase));
    const int64_t procCpu = procCpuNanos();
    EXPECT_GE(user + kernel, 300000000);  // most of the burn is seen
    // The two readings are taken one after the other and procfs counts in whole ticks, hence the
    // 200 ms tolerance.
    EXPECT_NEAR(static_cast<double>(procCpu), static_cast<double>(user + kernel), 200000000.0);
    const int64_t elapsedSeconds = psValue("etimes");
    EXPECT_NEAR(static_cast<double>(elapsedSeconds), static_cast<double>(timeBase) / 1e9, 2.0);

    int64_t workingSet = 0, total = 0, used = 0;
    ASSERT_TRUE(metrics.getMemoryValues(workingSet, total, used));
    const int64_t psRss = psValue("rss") * 1024;
    EXPECT_GE(workingSet, static_cast<int64_t>(bytes));
    EXPECT_NEAR(static_cast<double>(psRss), static_cast<double>(workingSet), 16.0 * 1024 * 1024);
    EXPECT_GT(total, workingSet);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, total);

    int32_t threads = 0;
    ASSERT_TRUE(metrics.getThreadCount(threads));
    EXPECT_NEAR(static_cast<double>(psValue("nlwp")), threads, 2.0);

    int32_t handles = 0;
    ASSERT_TRUE(metrics.getHandleCount(handles));
    // One duplicated descriptor must raise the count by exactly one; comparing two counts makes it
    // irrelevant how many were open before.
    const int32_t probe = dup(0);
    int32_t handlesAfter = 0;
    ASSERT_TRUE(metrics.getHandleCount(handlesAfter));
    close(probe);
    EXPECT_EQ(handles + 1, handlesAfter);

    int64_t faults = 0;
    ASSERT_TRUE(metrics.getPageFaults(faults));
    // 96 MiB are 24576 pages of 4096 bytes; asking for half of them leaves slack.
    EXPECT_GE(faults, static_cast<int64_t>(bytes / 4096 / 2));  // touching the block faulted

    int64_t read = 0, written = 0, reads = 0, writes = 0;
    ASSERT_TRUE(metrics.getIoCounters(read, written, reads, writes));
    EXPECT_GT(reads, 0);

    // Utilisation over a burn: above zero, never above the whole machine.
    metrics.setProcessPerformanceSubscriptions(subscription({0}));
    uint8_t area[16];
    int64_t timestamp = 0;
    int32_t length = 0;
    Bitset* delivered = nullptr;
    // This call sets the starting point, and the one after the burn gives the value checked. The
    // set goes back in for reuse and may be replaced, so it gets its owner only after the second
    // call.
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    burnCpu(std::chrono::milliseconds(300));
    metrics.getValues(timestamp, area, sizeof(area), length, delivered);
    std::unique_ptr<Bitset> owned(delivered);
    ASSERT_EQ(8, length);
    int64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | area[i];
    EXPECT_GT(value, 0);
    // 100000 thousandths of a percent are 100 percent of all processors together.
    EXPECT_LE(value, 100000);
}

}  // namespace
