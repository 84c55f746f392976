/*
 * Tests performance counters from the text of the system files up to formatted values. Parser and
 * path tests work on strings alone; the fixture tests put a PerfCounters layer over a generated
 * process tree and a clock they move by hand. The usual course is to open a query, add counters by
 * path, collect, and then ask for values. Rates need two collections with changed files and a
 * later clock between them, so the order of those steps decides what each check means. Most calls
 * answer a status, with 0 for success.
 */
#include "platform/PerfCounters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessSource.h"
#include "support/base/ProcTree.h"
#include "support/base/ScratchDirectory.h"

namespace {

using platform::CounterPathElements;
using platform::PerfCounters;
using testsupport::ProcTree;

// A layer over a fixture tree whose clock the test moves.
class FixtureCounters : public PerfCounters {
public:
    explicit FixtureCounters(const std::string& root) : PerfCounters(root) {}
    // Nanoseconds, starting at 10 seconds. The start leaves room for a test to move the unsigned
    // clock back by several seconds without wrapping below zero.
    uint64_t now = 10000000000;

protected:
    // Stands still until a test changes it, so the time between two collections is exact and rates
    // can be compared for equality.
    uint64_t currentTimeNanos() const override { return now; }
};

// The total line is essential: if it is missing, short or not numeric, the whole parse fails. A
// broken line for a single processor only drops that processor, so "cpu0 x" and "cpuX" vanish
// while "1" stays. "_Total" comes first in the result.
TEST(PerfCountersParserTest, ProcessorTimes) {
    const struct {
        const char* name;
        const char* content;
        bool usable;
        std::vector<std::string> instances;
    } cases[] = {
        {"total and processors", "cpu  3 0 1 10 0 0 0 0\ncpu0 1 0 1 5\ncpu1 2 0 0 5 0 0 0 0 0 0\nintr 1\n", true,
         {"_Total", "0", "1"}},
        {"total only", "cpu 1 2 3 4\n", true, {"_Total"}},
        {"broken processor line skipped", "cpu 1 2 3 4\ncpu0 x 2 3 4\ncpuX 1 2 3 4\ncpu1 1 2 3 4\n", true,
         {"_Total", "1"}},
        {"no total", "cpu0 1 2 3 4\n", false, {}},
        {"total too short", "cpu 1 2 3\n", false, {}},
        {"total not a number", "cpu 1 2 -3 4\n", false, {}},
        {"empty", "", false, {}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.content);
        // The entry put in beforehand shows both sides of the contract: a failed parse leaves it
        // there, a successful one replaces it instead of appending.
        std::vector<std::pair<std::string, platform::CpuTimes>> result = {{"untouched", {}}};
        EXPECT_EQ(c.usable, platform::parseProcessorTimes(in, result)) << c.name;
        std::vector<std::string> names;
        for (const auto& entry : result) names.push_back(entry.first);
        EXPECT_EQ(c.usable ? c.instances : std::vector<std::string>{"untouched"}, names) << c.name;
    }
    // Each value equals its column number, so a field taken from the wrong column shows at once.
    std::istringstream in("cpu 1 2 3 4 5 6 7 8\n");
    std::vector<std::pair<std::string, platform::CpuTimes>> result;
    ASSERT_TRUE(platform::parseProcessorTimes(in, result));
    EXPECT_EQ(8u, result[0].second.steal);
    EXPECT_EQ(4u, result[0].second.idle);
}

// The available amount falls back to MemFree + Buffers + Cached: 10 + 2 + 3 = 15 kB. The same
// happens when MemAvailable is there but unreadable; with only MemFree at 1 kB the sum is 1. An
// unusable MemTotal fails the parse, while a missing Committed_AS just gives 0.
TEST(PerfCountersParserTest, MemoryFields) {
    const struct {
        const char* name;
        const char* content;
        bool usable;
        uint64_t availableKb;
        uint64_t committedKb;
    } cases[] = {
        {"full", "MemTotal: 100 kB\nMemAvailable: 40 kB\nCommitted_AS: 70 kB\nCommitLimit: 90 kB\nCached: 5 kB\n", true,
         40, 70},
        {"old kernel without MemAvailable", "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 2 kB\nCached: 3 kB\n", true, 15,
         0},
        {"garbage lines skipped", "junk\nMemTotal: 100 kB\nMemAvailable: lots\nMemFree: 1 kB\n", true, 1, 0},
        {"no total", "MemFree: 10 kB\n", false, 0, 0},
        {"total not a number", "MemTotal: -1 kB\n", false, 0, 0},
        {"total overflows", "MemTotal: 99999999999999999999 kB\n", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.content);
        platform::MemoryInfo result;
        // Marker for the failing cases, which must not touch the result.
        result.totalBytes = 7;
        ASSERT_EQ(c.usable, platform::parseMemoryInfo(in, result)) << c.name;
        if (!c.usable) {
            EXPECT_EQ(7u, result.totalBytes) << c.name;
            continue;
        }
        // Every usable row has a MemTotal of 100 kB, so the total needs no column of its own.
        EXPECT_EQ(100u * 1024, result.totalBytes) << c.name;
        EXPECT_EQ(c.availableKb * 1024, result.availableBytes) << c.name;
        EXPECT_EQ(c.committedKb * 1024, result.committedBytes) << c.name;
    }
}

// Each row is built into a path and parsed back, and both directions must agree. The index is
// written as "#2" only when it is not 0, and a path without a suffix parses as index 0. An
// instance may itself contain parentheses: in "((sd-pam)#1)" only the outer pair delimits it.
TEST(PerfCountersPathTest, MakeAndParseAgree) {
    const struct {
        const char* name;
        CounterPathElements elements;
        const char* path;
    } cases[] = {
        {"machine and index", {"host", "Process", "app", 2, "ID Process"}, "\\\\host\\Process(app#2)\\ID Process"},
        {"index 0 has no suffix", {"", "Process", "app", 0, "Working Set"}, "\\Process(app)\\Working Set"},
        {"no instance", {"", "Memory", "", 0, "Available Bytes"}, "\\Memory\\Available Bytes"},
        {"parentheses in the instance", {"", "Process", "(sd-pam)", 1, "% Processor Time"},
         "\\Process((sd-pam)#1)\\% Processor Time"},
        {"slash in the counter", {"", "Network Interface", "eth0", 0, "Bytes Received/sec"},
         "\\Network Interface(eth0)\\Bytes Received/sec"},
    };
    // The root does not exist, which shows that building a path needs no system files.
    PerfCounters layer("/nonexistent/");
    for (const auto& c : cases) {
        std::string path;
        ASSERT_EQ(0u, layer.makeCounterPath(c.elements, path)) << c.name;
        EXPECT_EQ(c.path, path) << c.name;
        CounterPathElements parsed;
        ASSERT_EQ(0u, PerfCounters::parseCounterPath(path, parsed)) << c.name;
        EXPECT_EQ(c.elements.machine, parsed.machine) << c.name;
        EXPECT_EQ(c.elements.object, parsed.object) << c.name;
        EXPECT_EQ(c.elements.instance, parsed.instance) << c.name;
        EXPECT_EQ(c.elements.instanceIndex, parsed.instanceIndex) << c.name;
        EXPECT_EQ(c.elements.counter, parsed.counter) << c.name;
    }
    // Neither failure may alter the output: the oversized path is reported as STATUS_MORE_DATA and
    // the earlier text stays whole instead of being cut.
    std::string path = "kept";
    CounterPathElements huge{"", "Process", std::string(3000, 'x'), 0, "ID Process"};
    EXPECT_EQ(PerfCounters::STATUS_MORE_DATA, layer.makeCounterPath(huge, path));
    EXPECT_EQ("kept", path);
    EXPECT_EQ(PerfCounters::STATUS_INVALID_ARGUMENT, layer.makeCounterPath(CounterPathElements{}, path));
}

// Covers a missing leading backslash, a missing or empty counter, a machine with nothing behind it
// or without a name, an empty object, an empty instance and an opening parenthesis that is never
// closed.
TEST(PerfCountersPathTest, MalformedPathsAreRefused) {
    const char* paths[] = {
        "", "Memory\\Available Bytes", "\\Memory", "\\Memory\\", "\\\\host", "\\\\\\Memory\\x", "\\(x)\\ID Process",
        "\\Process()\\ID Process", "\\Process(x\\ID Process", "\\Pro(cess\\ID Process",
    };
    for (const char* path : paths) {
        CounterPathElements parsed;
        EXPECT_EQ(PerfCounters::STATUS_BAD_COUNTERNAME, PerfCounters::parseCounterPath(path, parsed)) << path;
    }
}

class PerfCountersFixtureTest : public ::testing::Test {
protected:
    // Three processes share the name "app" so that instances need an index: process 100 is "app",
    // 200 is "app#1" and 300 is "app#2". For process 100 the numbers are two CPU tick counts, 3
    // threads, 25 resident pages and 4 handles, which the value test below relies on.
    void SetUp() override {
        tree.addProcess(100, "app", 10, 5, 3, 25, 4);
        tree.addProcess(200, "app");
        tree.addProcess(300, "app");
        tree.addProcess(400, "(sd-pam)");
    }

    ProcTree tree;
    // Must stay declared after tree: members are initialised in order of declaration, and this one
    // needs the root of the finished tree.
    FixtureCounters layer{tree.root()};
};

// The status tells which part of the path failed: machine, object, counter or instance. Object and
// counter names match in any letter case, but process names do not, so "APP" is no instance. With
// three "app" processes the highest index is 2. Process needs an instance and Memory must not have
// one; partitions and loop devices do not count as disks.
TEST_F(PerfCountersFixtureTest, ValidationNamesWhatIsMissing) {
    const struct {
        const char* path;
        uint32_t status;
    } cases[] = {
        {"\\Processor(_Total)\\% Processor Time", 0},
        {"\\processor(1)\\% idle time", 0},
        {"\\Processor(2)\\% Processor Time", PerfCounters::STATUS_NO_INSTANCE},
        {"\\Memory\\Available Bytes", 0},
        {"\\\\localhost\\Memory\\Commit Limit", 0},
        {"\\Memory(x)\\Available Bytes", PerfCounters::STATUS_NO_INSTANCE},
        {"\\Process(app#2)\\ID Process", 0},
        {"\\Process(app#3)\\ID Process", PerfCounters::STATUS_NO_INSTANCE},
        {"\\Process(APP)\\ID Process", PerfCounters::STATUS_NO_INSTANCE},
        {"\\Process(*)\\ID Process", 0},
        {"\\Process\\ID Process", PerfCounters::STATUS_BAD_COUNTERNAME},
        {"\\Process((sd-pam))\\Working Set", 0},
        {"\\Network Interface(eth0)\\Bytes Total/sec", 0},
        {"\\Network Interface(wlan9)\\Bytes Total/sec", PerfCounters::STATUS_NO_INSTANCE},
        {"\\PhysicalDisk(sda)\\Disk Reads/sec", 0},
        {"\\PhysicalDisk(sda1)\\Disk Reads/sec", PerfCounters::STATUS_NO_INSTANCE},
        {"\\PhysicalDisk(loop0)\\Disk Reads/sec", PerfCounters::STATUS_NO_INSTANCE},
        {"\\PhysicalDisk(_Total)\\Disk Bytes/sec", 0},
        {"\\.NET CLR Memory(app)\\Process ID", PerfCounters::STATUS_NO_OBJECT},
        {"\\Memory\\Pages/sec", PerfCounters::STATUS_NO_COUNTER},
        {"\\\\elsewhere.example\\Memory\\Available Bytes", PerfCounters::STATUS_NO_MACHINE},
        {"Memory", PerfCounters::STATUS_BAD_COUNTERNAME},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, layer.validatePath(c.path)) << c.path;
}

TEST_F(PerfCountersFixtureTest, InstancesOfAnObject) {
    std::vector<std::string> instances;
    ASSERT_EQ(0u, layer.enumObjectItems("", "Process", instances));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{"(sd-pam)", "app", "app#1", "app#2"}), instances);
    ASSERT_EQ(0u, layer.enumObjectItems("", "PhysicalDisk", instances));
    EXPECT_EQ((std::vector<std::string>{"sda", "_Total"}), instances);
    // An object without instances succeeds with an empty list, clearing what the previous call
    // left in the vector; only an unknown object is an error.
    ASSERT_EQ(0u, layer.enumObjectItems("", "Memory", instances));
    EXPECT_TRUE(instances.empty());
    EXPECT_EQ(PerfCounters::STATUS_NO_OBJECT, layer.enumObjectItems("", "Nothing", instances));
}

// Values of a query over two collections: plain values at once, rates and percentages from the
// second sample on, formatted by the flags; a count that went backwards and a clock that did are
// no value.
TEST_F(PerfCountersFixtureTest, PlainRateAndPercentageValues) {
    const platform::ProcessSource source(tree.root());
    // Page size and tick rate are taken from the source, not written as constants, so the expected
    // values hold on machines where they differ.
    const int64_t pageSize = source.pageSize();
    const uint64_t ticksPerSecond = static_cast<uint64_t>(source.clockTicksPerSecond());
    PerfCounters::Handle query = 0;
    ASSERT_EQ(0u, layer.openQuery(query));
    // The tables below refer to these paths by position: 0 to 4 have a value after one collection,
    // 5 to 8 need two. A path inserted in the middle shifts every index after it.
    const char* paths[] = {
        "\\Memory\\Available Bytes",          "\\Process(app)\\Working Set",
        "\\Process(app)\\Thread Count",       "\\Process(app)\\Handle Count",
        "\\Process(app#2)\\ID Process",       "\\Processor(_Total)\\% Processor Time",
        "\\Network Interface(eth0)\\Bytes Received/sec", "\\PhysicalDisk(_Total)\\Disk Read Bytes/sec",
        "\\Process(app)\\% Processor Time",
    };
    std::vector<PerfCounters::Handle> counters;
    for (const char* path : paths) {
        PerfCounters::Handle counter = 0;
        ASSERT_EQ(0u, layer.addCounter(query, path, counter)) << path;
        counters.push_back(counter);
    }
    // Reads the result field that matches the format and returns the status. The output is set
    // even on failure, so callers check the status first.
    auto value = [&](size_t i, uint32_t format, int64_t& out) {
        platform::FormattedCounterValue formatted;
        const uint32_t status = layer.getFormattedCounterValue(counters[i], format, formatted);
        out = (format & PerfCounters::FORMAT_LONG) != 0 ? formatted.longValue : formatted.largeValue;
        return status;
    };
    const uint32_t large = PerfCounters::FORMAT_LARGE;
    int64_t v = 0;
    EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA, value(0, large, v)) << "before any collection";
    ASSERT_EQ(0u, layer.collectQueryData(query));

    const struct {
        size_t counter;
        int64_t expected;
    } plain[] = {{0, 8000000LL * 1024}, {1, 25 * pageSize}, {2, 3}, {3, 4}, {4, 300}};
    for (const auto& c : plain) {
        ASSERT_EQ(0u, value(c.counter, large, v)) << paths[c.counter];
        EXPECT_EQ(c.expected, v) << paths[c.counter];
    }
    for (size_t i = 5; i < counters.size(); ++i) {
        EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA, value(i, large, v)) << "one sample of " << paths[i];
    }

    // Two seconds later: 80 of 200 processor ticks busy, 4000 bytes received, 40 sectors read on
    // sda (its partition and the loop device are not counted again), 3 CPU seconds of "app".
    tree.setProcessors(160, 70, 870, 200, 100, 800);
    tree.setInterface(5000, 2000);
    tree.setDisk(11, 120, 20, 160);
    // Adding the same process number again stands for the process having run on: its tick counts
    // grow by two seconds and one second, and everything else stays as it was.
    tree.addProcess(100, "app", 10 + 2 * ticksPerSecond, 5 + ticksPerSecond, 3, 25, 4);
    layer.now += 2000000000;
    ASSERT_EQ(0u, layer.collectQueryData(query));
    // Over the two seconds, 80 of 200 ticks make 40 percent, or 40000 when scaled by 1000. 4000
    // bytes make 2000 per second, and 40 sectors of 512 bytes make 10240 per second. Three CPU
    // seconds in two are 150 percent, which is held at 100 unless the format asks for no cap.
    const struct {
        const char* name;
        size_t counter;
        uint32_t format;
        int64_t expected;
    } derived[] = {
        {"processor", 5, large, 40},
        {"processor scaled", 5, large | PerfCounters::FORMAT_1000, 40000},
        {"processor as long", 5, PerfCounters::FORMAT_LONG, 40},
        {"bytes received per second", 6, large, 2000},
        {"disk bytes read per second", 7, large, 10240},
        {"process capped at 100", 8, large, 100},
        {"process uncapped", 8, large | PerfCounters::FORMAT_NOCAP100, 150},
    };
    for (const auto& c : derived) {
        ASSERT_EQ(0u, value(c.counter, c.format, v)) << c.name;
        EXPECT_EQ(c.expected, v) << c.name;
    }
    platform::FormattedCounterValue formatted;
    ASSERT_EQ(0u, layer.getFormattedCounterValue(counters[5], PerfCounters::FORMAT_DOUBLE, formatted));
    EXPECT_DOUBLE_EQ(40.0, formatted.doubleValue);

    // The received count drops from 5000 to 10 while the clock still advances, so the count alone
    // is at fault.
    tree.setInterface(10, 2000);
    layer.now += 1000000000;
    ASSERT_EQ(0u, layer.collectQueryData(query));
    EXPECT_EQ(PerfCounters::STATUS_CALC_NEGATIVE_VALUE, value(6, large, v)) << "count went backwards";
    // The clock goes from 13 back to 8 seconds and the files stay unchanged, so the negative time
    // span is the only cause.
    layer.now -= 5000000000;
    ASSERT_EQ(0u, layer.collectQueryData(query));
    EXPECT_EQ(PerfCounters::STATUS_CALC_NEGATIVE_DENOMINATOR, value(6, large, v)) << "clock went backwards";

    // A process that went away leaves its counter without value until it is back.
    tree.removeProcess(300);
    ASSERT_EQ(0u, layer.collectQueryData(query));
    EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA, value(4, large, v));
    platform::RawCounter raw;
    // The formatted call says only that there is no valid data; the raw counter keeps the reason.
    // With process 300 gone two "app" processes remain, and index 2 no longer exists.
    EXPECT_EQ(PerfCounters::STATUS_NO_INSTANCE, layer.getRawCounterValue(counters[4], raw));
    EXPECT_EQ(0u, layer.closeQuery(query));
}

// Counters added while their files were good have no value once the files are broken, and
// nothing else goes wrong.
TEST_F(PerfCountersFixtureTest, MalformedFilesGiveNoValue) {
    const struct {
        const char* path;
        const char* file;
        const char* content;
    } cases[] = {
        {"\\Processor(_Total)\\% Processor Time", "proc/stat", "cpu 1 2\n"},
        {"\\Memory\\Available Bytes", "proc/meminfo", "MemTotal: lots\n"},
        {"\\Process((sd-pam))\\Thread Count", "proc/400/stat", "400 (sd-pam) S"},
        {"\\Process(app#2)\\Working Set", "proc/300/statm", "x y z\n"},
        {"\\Network Interface(eth0)\\Bytes Sent/sec", "proc/net/dev", "no header\n"},
    };
    PerfCounters::Handle query = 0;
    ASSERT_EQ(0u, layer.openQuery(query));
    std::vector<PerfCounters::Handle> counters;
    for (const auto& c : cases) {
        PerfCounters::Handle counter = 0;
        ASSERT_EQ(0u, layer.addCounter(query, c.path, counter)) << c.path;
        counters.push_back(counter);
    }
    // The first sample is taken from good files. Without it the processor and network rates would
    // lack a value merely for having one sample, and the check would prove nothing about the
    // broken files.
    ASSERT_EQ(0u, layer.collectQueryData(query));
    for (const auto& c : cases) tree.write(c.file, c.content);
    layer.now += 1000000000;
    // Collecting still succeeds as a whole; the failure shows in each counter's own value.
    ASSERT_EQ(0u, layer.collectQueryData(query));
    for (size_t i = 0; i < counters.size(); ++i) {
        platform::FormattedCounterValue value;
        EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA,
                  layer.getFormattedCounterValue(counters[i], PerfCounters::FORMAT_LARGE, value))
            << cases[i].path;
    }
    // The counters were accepted earlier, but the same object checked now has no instances.
    // Enumeration reports the unusable file as STATUS_NO_DATA, not as an empty list.
    EXPECT_EQ(PerfCounters::STATUS_NO_INSTANCE, layer.validatePath("\\Processor(_Total)\\% Idle Time"));
    std::vector<std::string> instances;
    EXPECT_EQ(PerfCounters::STATUS_NO_DATA, layer.enumObjectItems("", "Network Interface", instances));
    EXPECT_EQ(0u, layer.closeQuery(query));
}

// A single counter with "*" stands for all processes and is read as an array. Items carry the bare
// process name without an index, so "app" appears three times, here in order of process number.
TEST_F(PerfCountersFixtureTest, WildcardGivesEveryInstance) {
    PerfCounters::Handle query = 0;
    PerfCounters::Handle counter = 0;
    ASSERT_EQ(0u, layer.openQuery(query));
    ASSERT_EQ(0u, layer.addCounter(query, "\\Process(*)\\ID Process", counter));
    std::vector<platform::RawCounterItem> items;
    EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA, layer.getRawCounterArray(counter, items)) << "not collected";
    ASSERT_EQ(0u, layer.collectQueryData(query));
    ASSERT_EQ(0u, layer.getRawCounterArray(counter, items));
    std::vector<std::string> seen;
    for (const auto& item : items) seen.push_back(item.name + "=" + std::to_string(item.value.first));
    EXPECT_EQ((std::vector<std::string>{"(sd-pam)=400", "app=100", "app=200", "app=300"}), seen);
    platform::RawCounter raw;
    // The single-value call is refused for a wildcard counter, as there is no one value to give.
    EXPECT_EQ(PerfCounters::STATUS_INVALID_ARGUMENT, layer.getRawCounterValue(counter, raw));
    EXPECT_EQ(0u, layer.closeQuery(query));
}

TEST(PerfCountersHandleTest, StaleHandlesAndMissingSource) {
    testsupport::ScratchDirectory empty("qvnoproc");
    PerfCounters layer(empty.path());
    EXPECT_EQ(PerfCounters::STATUS_NO_SOURCE, layer.checkAvailable());
    PerfCounters::Handle query = 0;
    PerfCounters::Handle counter = 0;
    ASSERT_EQ(0u, layer.openQuery(query));
    EXPECT_EQ(PerfCounters::STATUS_NO_DATA, layer.collectQueryData(query)) << "no counters";
    // A known object and counter name are enough to add the counter, even though the tree holds no
    // memory file. The lack of data shows up only when the value is asked for.
    ASSERT_EQ(0u, layer.addCounter(query, "\\Memory\\Available Bytes", counter));
    EXPECT_EQ(0u, layer.collectQueryData(query));
    platform::FormattedCounterValue value;
    EXPECT_EQ(PerfCounters::STATUS_INVALID_DATA, layer.getFormattedCounterValue(counter, 0, value));
    EXPECT_EQ(PerfCounters::STATUS_NO_OBJECT, layer.addCounter(query, "\\Nothing\\x", counter));
    // Closing the query also ends its counters: from here on both handles are stale, and each call
    // has to recognise that instead of reaching released state.
    EXPECT_EQ(0u, layer.closeQuery(query));
    EXPECT_EQ(PerfCounters::STATUS_INVALID_HANDLE, layer.getFormattedCounterValue(counter, 0, value));
    EXPECT_EQ(PerfCounters::STATUS_INVALID_HANDLE, layer.removeCounter(counter));
    EXPECT_EQ(PerfCounters::STATUS_INVALID_HANDLE, layer.collectQueryData(query));
    EXPECT_EQ(PerfCounters::STATUS_INVALID_HANDLE, layer.addCounter(query, "\\Memory\\Available Bytes", counter));
}

TEST(PerfCountersNameTest, NamesByIndex) {
    PerfCounters layer("/");
    std::vector<std::pair<uint32_t, std::string>> names;
    ASSERT_EQ(0u, layer.readEnglishNames(names));
    // Zero serves as "not found", which the assertion after the loop relies on. The index is
    // looked up by name so that the test does not depend on a particular number.
    uint32_t process = 0;
    for (const auto& name : names) {
        if (name.second == "Process") process = name.first;
    }
    ASSERT_NE(0u, process);
    char small[4];
    // The size goes in as capacity and comes back as the space needed: "Process" has seven
    // characters and a terminating zero, hence 8. The second call passes that answer on, and it is
    // exactly the size of the larger buffer.
    uint32_t size = sizeof small;
    EXPECT_EQ(PerfCounters::STATUS_MORE_DATA, layer.lookupPerfNameByIndex("", process, small, size));
    EXPECT_EQ(8u, size);
    char buffer[8];
    EXPECT_EQ(0u, layer.lookupPerfNameByIndex("", process, buffer, size));
    EXPECT_STREQ("Process", buffer);
    // Set again because the previous call may have changed it, so that the unknown index is the
    // only thing wrong with this call.
    size = sizeof buffer;
    EXPECT_EQ(PerfCounters::STATUS_INVALID_ARGUMENT, layer.lookupPerfNameByIndex("", 99999, buffer, size));
}

}  // namespace
