// ctest-labels: threads
#include "util/HostMetricsImpl.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Disks.h"
#include "platform/HostStatistics.h"
#include "platform/NetworkInterfaces.h"
#include "support/base/BuildPaths.h"
#include "support/base/HostFixtures.h"
#include "support/base/LogCapture.h"
#include "util/AprPool.h"

namespace {

// Ends in a slash because the tests append the host directory directly, as in kFixtures +
// "host-a".
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hostmetrics/";

using TestOwner = testsupport::HostOwner;
using testsupport::FixtureDisks;
using testsupport::FixtureNetwork;
using testsupport::SampleStatistics;

// Sets only the name and flags; other fields of the link keep their defaults.
platform::InterfaceLink link(const char* name, uint32_t flags) {
    platform::InterfaceLink result;
    result.name = name;
    result.flags = flags;
    return result;
}

// Both bits together. eth1 below has FLAG_UP alone, and no expected interface list contains it.
constexpr uint32_t kRunning = platform::InterfaceLink::FLAG_UP | platform::InterfaceLink::FLAG_RUNNING;

// Turns a null message into a printable word, so an absent text compares like any other. Building
// a std::string from a null pointer would be undefined.
std::string text(const char* value) { return value != nullptr ? value : "(none)"; }

// The metrics over one fixture root.
class FixtureMetrics {
public:
    // One root feeds all three sources, so a test picks a whole host by naming a single directory.
    explicit FixtureMetrics(const std::string& root)
        : statistics(root), disks(root), network(root) {
        // Each pair is total and available bytes for a mount point. For "/" the used value the
        // tests expect follows from it: 100000 - 40000 = 60000.
        disks.spaces["/"] = {100000, 40000};
        disks.spaces["/home"] = {5000, 1000};
        disks.spaces["/srv/my data"] = {8000, 8000};
        disks.spaces["/raid"] = {3000, 2000};
        // Same numbers as /home, because this mount point shows the same volume a second time.
        disks.spaces["/home/again"] = {5000, 1000};
        disks.spaces["/mnt/nfs"] = {9000, 4500};
        // /run has space here yet appears in no expected disk list, so its absence has to come
        // from a rule other than missing space.
        disks.spaces["/run"] = {700, 700};
        // lo drops out through its loopback flag and eth1 because it is not running. tun0 and
        // ghost0 carry the same flags as eth0, so leaving them out must depend on something other
        // than flags.
        network.links = {link("lo", kRunning | platform::InterfaceLink::FLAG_LOOPBACK), link("eth0", kRunning),
                         link("eth1", platform::InterfaceLink::FLAG_UP), link("tun0", kRunning),
                         link("wlan0", kRunning), link("eth2", kRunning), link("ghost0", kRunning)};
        // Kept as a raw pointer so that a test can change the owner's settings before and after
        // make() takes it over.
        owner = new TestOwner();
    }

    // Call this once per fixture, because it wraps the raw owner pointer in a unique_ptr and gives
    // ownership away. The sources point at the fixture's own members, so the fixture has to
    // outlive the returned reference.
    util::HostMetricsImpl& make() {
        util::HostMetricsSources sources;
        sources.statistics = &statistics;
        sources.disks = &disks;
        sources.network = &network;
        metrics.reset(new util::HostMetricsImpl(std::unique_ptr<util::HostMetrics::Owner>(owner), pool.getPool(), sources));
        return *metrics;
    }

    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "HostMetricsTest"};
    SampleStatistics statistics;
    FixtureDisks disks;
    FixtureNetwork network;
    TestOwner* owner;  // owned by metrics once made
    // Declared last and therefore destroyed first, while the pool and the three sources handed to
    // it still exist.
    std::unique_ptr<util::HostMetricsImpl> metrics;
};

// The base with values set by hand, for the getters' rules.
class ValueMetrics : public util::HostMetrics {
public:
    explicit ValueMetrics(apr_pool_t* pool) : util::HostMetrics(std::unique_ptr<Owner>(new TestOwner()), pool) {}
    // Takes the shares in the order getCpuUsage returns them: system, user, idle, wait. A wait of
    // -1 means not measured. Clearing the slot's text is needed as well, since a group that still
    // carries its initial text answers false whatever its values are.
    void setCpu(float system, float user, float idle, float wait) {
        cpuUsage_[0] = system, cpuUsage_[1] = user, cpuUsage_[2] = idle, cpuUsage_[3] = wait;
        setErrorMessage(SLOT_CPU_USAGE, nullptr);
    }
    // The used value is stored as given and not derived from the other two, so a test can pass
    // numbers that do not add up.
    void setMemory(int64_t total, int64_t available, int64_t used) {
        memory_[0] = total, memory_[1] = available, memory_[2] = used;
        setErrorMessage(SLOT_MEMORY, nullptr);
    }
    void setPageFaults(int64_t count) {
        pageFaults_ = count;
        setErrorMessage(SLOT_PAGE_FAULTS, nullptr);
    }
};

// A null error means that no text is expected for the slot. The four shares go to setCpu in the
// order they are declared.
struct CpuGetterCase {
    const char* name;
    float system, user, idle, wait;
    bool valid;
    const char* error;
};

class CpuUsageGetterTest : public ::testing::TestWithParam<CpuGetterCase> {};

// Puts each set of shares straight into the base class, so only the getter's checks are exercised
// and no collection takes part.
TEST_P(CpuUsageGetterTest, AppliesTheToleranceAndSignRules) {
    const CpuGetterCase& c = GetParam();
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "CpuUsageGetterTest");
    ValueMetrics metrics(pool.getPool());
    metrics.setCpu(c.system, c.user, c.idle, c.wait);
    float system = 0, user = 0, idle = 0, wait = 0;
    EXPECT_EQ(c.valid, metrics.getCpuUsage(system, user, idle, wait));
    // setCpu left the slot without a text, so the getter has to run before the message is read.
    EXPECT_EQ(text(c.error), text(metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_USAGE)));
    // This compares with ==, which a NaN would fail even against itself. A case that needs a NaN
    // must put it in another share, as NotANumber does with system.
    EXPECT_EQ(c.user, user) << "values are copied out either way";
}

// The total may be off from 100 by 0.75 inclusive: 24.25 + 25 + 50 = 99.25 passes and 99.2 does
// not, 100.75 passes and 100.8 does not. The edge values are quarters, which floats hold exactly,
// so rounding cannot blur the limit. A wait of -1 is left out of the sum. The sign rule wins over
// the tolerance: 50 - 2 + 50 = 98 is also out of range but reports the negative share. A NaN gets
// that same text.
INSTANTIATE_TEST_SUITE_P(
    Shares, CpuUsageGetterTest,
    ::testing::Values(
        CpuGetterCase{"Exact", 10.0f, 30.0f, 60.0f, -1.0f, true, nullptr},
        CpuGetterCase{"LowEdgePasses", 24.25f, 25.0f, 50.0f, -1.0f, true, nullptr},
        CpuGetterCase{"HighEdgePasses", 25.75f, 25.0f, 50.0f, -1.0f, true, nullptr},
        CpuGetterCase{"BelowTolerance", 24.2f, 25.0f, 50.0f, -1.0f, false, "Total CPU utilization exceeded tolerance"},
        CpuGetterCase{"AboveTolerance", 25.8f, 25.0f, 50.0f, -1.0f, false, "Total CPU utilization exceeded tolerance"},
        CpuGetterCase{"WaitCountsWhenMeasured", 10.0f, 30.0f, 50.0f, 10.0f, true, nullptr},
        CpuGetterCase{"NegativeShare", 50.0f, -2.0f, 50.0f, -1.0f, false, "Invalid negative CPU usage"},
        CpuGetterCase{"NotANumber", NAN, 50.0f, 50.0f, -1.0f, false, "Invalid negative CPU usage"},
        CpuGetterCase{"NoTimeElapsed", 0.0f, 0.0f, 0.0f, -1.0f, false, "Total CPU utilization exceeded tolerance"}),
    [](const ::testing::TestParamInfo<CpuGetterCase>& info) { return info.param.name; });

// Covers two rules that differ by group: in memory -1 passes through unchanged, while for page
// faults -1 is replaced like any other negative value.
TEST(HostMetricsGetterTest, NegativeValuesBecomeTheLargestValueExceptMinusOne) {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HostMetricsGetterTest");
    ValueMetrics metrics(pool.getPool());
    // -5 has to come back as INT64_MAX and -1 as -1; 1000 is an ordinary value that must stay
    // untouched.
    metrics.setMemory(-5, -1, 1000);
    metrics.setPageFaults(-1);
    int64_t total = 0, available = 0, used = 0, faults = 0;
    EXPECT_TRUE(metrics.getMemory(total, available, used));
    EXPECT_EQ(INT64_MAX, total);
    EXPECT_EQ(-1, available);
    EXPECT_EQ(1000, used);
    EXPECT_TRUE(metrics.getPageFaults(faults));
    EXPECT_EQ(INT64_MAX, faults);
    // ValueMetrics has no setter for the load, so this slot still holds the text it got at
    // construction.
    float load = 0;
    EXPECT_FALSE(metrics.getCpuLoad(load));
    EXPECT_STREQ("metric not implemented", metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_LOAD));
}

TEST(HostMetricsGetterTest, AGroupWithATextAnswersFalseAndLogsItWhenDebugging) {
    // Declared before metrics so that it outlives the owner, whose log points into it.
    testsupport::LogCapture capture;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "HostMetricsGetterTest");
    // The raw pointer is kept to set the log and debug switch; the unique_ptr below takes over the
    // deletion.
    auto* owner = new TestOwner();
    owner->log = capture.get();
    owner->debug = true;
    // The plain base class never collects anything, so the disk group still has its initial text
    // when it is asked.
    util::HostMetrics metrics(std::unique_ptr<util::HostMetrics::Owner>(owner), pool.getPool());
    util::ArrayList<util::HostMetrics::Disk> disks;
    EXPECT_FALSE(metrics.getDisks(disks));
    EXPECT_TRUE(capture.contains("hostmetrics (disk) - error: metric not implemented"));
    // SLOT_COUNT lies one past the last slot, which makes it the smallest index that has to be
    // rejected.
    EXPECT_THROW(metrics.getErrorMessage(util::HostMetrics::SLOT_COUNT), util::OutOfRangeException);
}

// Takes user before system, the reverse of the getters' order, so check the arguments when adding
// a sample. Counters without a parameter keep the defaults of CpuTimes.
platform::CpuTimes sample(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait, uint64_t steal) {
    platform::CpuTimes times;
    times.user = user;
    times.system = system;
    times.idle = idle;
    times.iowait = iowait;
    times.steal = steal;
    return times;
}

// Shares come from the difference between two successive samples, so the test walks through no
// difference, a normal one and a zero one.
TEST(HostMetricsCpuTest, FirstPassHasNoSharesThenSharesOfTheInterval) {
    FixtureMetrics fixture(kFixtures + "host-a");
    // One sample per pass, in this order. The third repeats the second to produce an interval
    // without ticks.
    fixture.statistics.samples = {sample(100, 50, 800, 50, 0), sample(160, 60, 900, 70, 10),
                                  sample(160, 60, 900, 70, 10)};
    util::HostMetricsImpl& metrics = fixture.make();
    float system = 0, user = 0, idle = 0, wait = 0;

    // With a single sample there is nothing to subtract yet, so the group has to carry a text
    // instead of shares since boot.
    metrics.collectMetrics();
    EXPECT_FALSE(metrics.getCpuUsage(system, user, idle, wait));
    EXPECT_STREQ("cpu usages not available on first run", metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_USAGE));

    // +60 user, +10 system, +10 steal, +100 idle, +20 waiting for I/O: 200 ticks.
    metrics.collectMetrics();
    // Of the 200 ticks, user has 60, which is 30%. System takes its own 10 plus the 10 of steal,
    // 10%. Idle takes 100 plus the 20 of I/O wait, 60%. Because that wait is already inside idle,
    // the wait share stays at -1; reporting it separately would count it twice in the total.
    ASSERT_TRUE(metrics.getCpuUsage(system, user, idle, wait));
    EXPECT_FLOAT_EQ(30.0f, user);
    EXPECT_FLOAT_EQ(10.0f, system);
    EXPECT_FLOAT_EQ(60.0f, idle);
    EXPECT_EQ(-1.0f, wait);

    // No tick between two samples must not give NaN shares that pass unnoticed.
    metrics.collectMetrics();
    // Dividing by a zero interval would give NaN. Shares that add up to 0 are expected instead,
    // and these fail the tolerance check like the NoTimeElapsed case above.
    EXPECT_FALSE(metrics.getCpuUsage(system, user, idle, wait));
    EXPECT_FALSE(std::isnan(user));
    EXPECT_STREQ("Total CPU utilization exceeded tolerance", metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_USAGE));
}

// The root chooses the files that can be read, and seamError is an errno value forced on the
// statistics and network sources, with 0 for none. A null text means the group is expected to
// succeed.
struct SourceFailureCase {
    const char* name;
    const char* root;
    int seamError;
    const char* cpu;
    const char* memory;
    const char* swap;
    const char* pageFaults;
    const char* network;
};

class HostMetricsSourceFailureTest : public ::testing::TestWithParam<SourceFailureCase> {};

// Runs a single pass and compares the text of each slot, which shows that one failing source
// leaves the groups of the others intact.
TEST_P(HostMetricsSourceFailureTest, EachGroupCarriesTheReasonOfItsSource) {
    const SourceFailureCase& c = GetParam();
    FixtureMetrics fixture(kFixtures + c.root);
    fixture.statistics.error = c.seamError;
    // One sample is enough for one pass, so even the complete host reports that it has no CPU
    // usages yet.
    fixture.statistics.samples = {sample(1, 1, 1, 0, 0)};
    // Without a sample, host-b exercises the CPU text for unexpected content rather than the
    // first-run text.
    if (std::string(c.root) == "host-b") fixture.statistics.samples.clear();
    // The network source has an error field of its own; it is left alone when the case forces
    // nothing, so the fixture files decide the outcome.
    if (c.seamError != 0) fixture.network.listError = c.seamError;
    util::HostMetricsImpl& metrics = fixture.make();
    metrics.collectMetrics();
    EXPECT_EQ(text(c.cpu), text(metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_USAGE)));
    EXPECT_EQ(text(c.memory), text(metrics.getErrorMessage(util::HostMetrics::SLOT_MEMORY)));
    EXPECT_EQ(text(c.swap), text(metrics.getErrorMessage(util::HostMetrics::SLOT_SWAP)));
    EXPECT_EQ(text(c.pageFaults), text(metrics.getErrorMessage(util::HostMetrics::SLOT_PAGE_FAULTS)));
    EXPECT_EQ(text(c.network), text(metrics.getErrorMessage(util::HostMetrics::SLOT_NETWORK)));
    // No source in these cases fills the CPU load, so its initial text has to survive the pass.
    EXPECT_STREQ("metric not implemented", metrics.getErrorMessage(util::HostMetrics::SLOT_CPU_LOAD));
}

// In NoProcfs the CPU text is still the first-run one, because the sample is set by hand and does
// not depend on the root, while the file-based groups report the missing files. ReadsRefused uses
// the complete host, so its failures come from the forced EACCES alone. host-b shows that a host
// without swap is not an error: its swap text is null although its page faults and network fail.
INSTANTIATE_TEST_SUITE_P(
    Sources, HostMetricsSourceFailureTest,
    ::testing::Values(
        SourceFailureCase{"CompleteHost", "host-a", 0, "cpu usages not available on first run", nullptr, nullptr,
                          nullptr, nullptr},
        SourceFailureCase{"TruncatedLinesNoSwapNoCounters", "host-b", 0, "Unexpected content of /proc/stat", nullptr,
                          nullptr, "Unexpected content of /proc/vmstat", "No such file or directory"},
        SourceFailureCase{"NoProcfs", "no-such-root", 0, "cpu usages not available on first run",
                          "No such file or directory", "No such file or directory", "No such file or directory",
                          "No such file or directory"},
        SourceFailureCase{"ReadsRefused", "host-a", EACCES, "Permission denied", "Permission denied",
                          "Permission denied", "Permission denied", "Permission denied"}),
    [](const ::testing::TestParamInfo<SourceFailureCase>& info) { return info.param.name; });

// Checks the unit conversion and the derived values for a complete host and for one whose memory
// and swap files lack entries.
TEST(HostMetricsFixtureTest, MemorySwapAndPageFaultsInBytesAndCounts) {
    // The figures are kibibytes, multiplied by 1024 because the metrics are in bytes. LL keeps the
    // product in 64 bits; 16314040 * 1024 is about 16.7 billion and would overflow an int.
    struct {
        const char* root;
        int64_t memoryTotal, memoryAvailable, swapTotal, swapUsed;
    } cases[] = {
        {"host-a", 16314040LL * 1024, 9540312LL * 1024, 3145724LL * 1024, 524288LL * 1024},
        // No MemAvailable (free + buffers + cached) and no swap area.
        {"host-b", 2048000LL * 1024, 912000LL * 1024, 0, 0},
    };
    for (const auto& c : cases) {
        FixtureMetrics fixture(kFixtures + c.root);
        util::HostMetricsImpl& metrics = fixture.make();
        metrics.collectMetrics();
        int64_t total = 0, available = 0, used = 0;
        ASSERT_TRUE(metrics.getMemory(total, available, used)) << c.root;
        EXPECT_EQ(c.memoryTotal, total) << c.root;
        EXPECT_EQ(c.memoryAvailable, available) << c.root;
        // Used is whatever is not available, so memory that can be reclaimed does not count. For
        // host-a that is 16314040 - 9540312 = 6773728 KiB.
        EXPECT_EQ(c.memoryTotal - c.memoryAvailable, used) << c.root;
        // Also has to succeed for host-b, where all three values are zero: no swap area is a valid
        // answer.
        ASSERT_TRUE(metrics.getSwap(total, available, used)) << c.root;
        EXPECT_EQ(c.swapTotal, total) << c.root;
        // Swap is given as total and used, so available is the derived one here: 3145724 - 524288
        // = 2621436 KiB for host-a.
        EXPECT_EQ(c.swapTotal - c.swapUsed, available) << c.root;
        EXPECT_EQ(c.swapUsed, used) << c.root;
    }
    // Page faults are checked on host-a alone, since host-b has no usable counter for them.
    FixtureMetrics fixture(kFixtures + "host-a");
    util::HostMetricsImpl& metrics = fixture.make();
    metrics.collectMetrics();
    int64_t faults = 0;
    ASSERT_TRUE(metrics.getPageFaults(faults));
    EXPECT_EQ(8123, faults);
}

// Joins the names in list order, so a comparison with the result checks the order as well as the
// members.
std::string names(const util::ArrayList<util::HostMetrics::NetworkInterface>& list) {
    std::string joined;
    for (uint64_t i = 0; i < list.size(); ++i) joined += std::string(i > 0 ? "|" : "") + list.get(i).name;
    return joined;
}

// Each case starts from the same links and varies the wireless switch or the rules, so a
// difference in the result belongs to that one setting.
TEST(HostMetricsNetworkTest, ListsRunningEthernetAndWirelessLinksOnly) {
    // The UTF-8 literals are split before "ber" because a hex escape takes as many hex digits as
    // follow; written in one piece, \xBC would swallow the b and e.
    struct {
        const char* name;
        bool wifiDisabled;
        const char* inclusions;
        const char* exclusions;
        const char* expected;
    } cases[] = {
        {"default", false, "", "", "eth0|wlan0|eth2 - Uplink \xC3\xBC" "ber \xC3\x84"},
        {"wireless off", true, "", "", "eth0|eth2 - Uplink \xC3\xBC" "ber \xC3\x84"},
        {"excluded by name", false, "", "nic(*,eth*)", "wlan0"},
        {"included inside an exclusion", false, "nic(*,ETH0)", "nic(*,*)", "eth0"},
        {"loopback rule changes nothing", false, "", "nic(*,lo*)", "eth0|wlan0|eth2 - Uplink \xC3\xBC" "ber \xC3\x84"},
    };
    for (const auto& c : cases) {
        FixtureMetrics fixture(kFixtures + "host-a");
        // The owner now belongs to nobody but the fixture; make() passes it on with this setting
        // in place.
        fixture.owner->wifiDisabled = c.wifiDisabled;
        util::HostMetricsImpl& metrics = fixture.make();
        // Has to come before the pass, which applies the rules while it collects. An inclusion
        // beats an exclusion: nic(*,*) removes all links and nic(*,ETH0) brings eth0 back, which
        // also shows that case is ignored. A rule for lo* has no effect because loopback is not
        // listed anyway.
        ASSERT_TRUE(metrics.setFilterRules(c.inclusions, c.exclusions)) << c.name;
        metrics.collectMetrics();
        util::ArrayList<util::HostMetrics::NetworkInterface> list;
        ASSERT_TRUE(metrics.getNetworkInterfaces(list)) << c.name;
        EXPECT_EQ(c.expected, names(list)) << c.name;
    }
}

// Guards against 32-bit arithmetic in the speed and byte counters.
TEST(HostMetricsNetworkTest, TenGigabitLinkWithCountersAboveFourGibibytes) {
    FixtureMetrics fixture(kFixtures + "host-a");
    util::HostMetricsImpl& metrics = fixture.make();
    metrics.collectMetrics();
    util::ArrayList<util::HostMetrics::NetworkInterface> list;
    ASSERT_TRUE(metrics.getNetworkInterfaces(list));
    // The default rules leave eth0, wlan0 and eth2 in that order, which fixes the indexes 0 and 2
    // used below.
    ASSERT_EQ(3u, list.size());
    const util::HostMetrics::NetworkInterface& eth0 = list.get(0);
    EXPECT_EQ(10000000000LL, eth0.speed);
    EXPECT_EQ(6000000000LL, eth0.received);
    // Just above 4294967296, so a value cut to 32 bits would show up as 5032704.
    EXPECT_EQ(4300000000LL, eth0.transmitted);
    // A driver without a speed reports why instead of a made-up number.
    const util::HostMetrics::NetworkInterface& eth2 = list.get(2);
    EXPECT_STREQ("link speed not available", eth2.getErrorMessage(util::HostMetrics::NetworkInterface::SLOT_SPEED));
    // The missing speed affects its own slot alone; the byte counters of the same interface are
    // still delivered.
    EXPECT_EQ(7000, eth2.received);
}

// first is the interface name and second its alias, where an empty alias means that no separator
// is added.
struct NameCase {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;
};

class InterfaceNameTest : public ::testing::TestWithParam<NameCase> {};

// The limit counts bytes, but a UTF-8 character is kept whole or dropped whole, so a shortened
// name can end before byte 63.
TEST_P(InterfaceNameTest, CutsOnlyWhereTheTextDoesNotFitAndNeverInsideACharacter) {
    const NameCase& c = GetParam();
    char out[util::HostMetrics::NAME_SIZE];
    // The filler leaves no zero byte behind, so the string ends where formatInterfaceName itself
    // wrote the terminator.
    std::memset(out, 'x', sizeof(out));
    util::HostMetricsImpl::formatInterfaceName(c.first.c_str(), c.second.c_str(), out, sizeof(out));
    EXPECT_EQ(c.expected, std::string(out));
    // 63 bytes of text leave room for the terminator in a 64-byte name.
    EXPECT_LE(std::strlen(out), 63u);
}

const std::string kUmlaut = "\xC3\xBC";       // two bytes
const std::string kEuro = "\xE2\x82\xAC";     // three bytes

// The prefix "eth0 - " takes 7 of the 63 bytes. With 55 letters before it, a two-byte character
// would end at byte 57 of the alias, one too many, so it goes completely. With 53 letters, a
// three-byte character ends exactly at 56 and stays. The separator has no such protection: after a
// 62-byte name just its first blank fits, and that blank is kept.
INSTANTIATE_TEST_SUITE_P(
    Names, InterfaceNameTest,
    ::testing::Values(
        NameCase{"NameOnly", "eth0", "", "eth0"},
        NameCase{"NameAndAlias", "eth0", "Uplink", "eth0 - Uplink"},
        NameCase{"FinalMultiByteCharacterThatFitsIsKept", "eth0", "Br" + kUmlaut, "eth0 - Br" + kUmlaut},
        NameCase{"AsciiCutAtSixtyThreeBytes", "eth0", std::string(70, 'b'), "eth0 - " + std::string(56, 'b')},
        // "eth0 - " leaves 56 bytes for the alias.
        NameCase{"CutInsideTwoByteCharacter", "eth0", std::string(55, 'b') + kUmlaut, "eth0 - " + std::string(55, 'b')},
        NameCase{"CutInsideThreeByteCharacter", "eth0", std::string(54, 'b') + kEuro + "z",
                 "eth0 - " + std::string(54, 'b')},
        NameCase{"CharacterEndingAtTheLimitIsKept", "eth0", std::string(53, 'b') + kEuro,
                 "eth0 - " + std::string(53, 'b') + kEuro},
        NameCase{"CutRightBeforeACharacter", "eth0", std::string(56, 'b') + kEuro, "eth0 - " + std::string(56, 'b')},
        NameCase{"ExactFit", std::string(63, 'q'), "", std::string(63, 'q')},
        NameCase{"SeparatorPartlyFits", std::string(62, 'q'), "alias", std::string(62, 'q') + " "}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Writes a disk as name[type]=number:reads/writes; so one string comparison covers order, types
// and counters. "/[ext4]=0:3000/4000;" is a root volume on disk 0 with 3000 reads and 4000 writes.
std::string describe(const util::ArrayList<util::HostMetrics::Disk>& list) {
    std::ostringstream out;
    for (uint64_t i = 0; i < list.size(); ++i) {
        const util::HostMetrics::Disk& d = list.get(i);
        out << d.name << "[" << d.fileSystemType << "]";
        // Asked first, because the counters are meaningful only when the I/O slot has no error;
        // noio makes the missing ones visible in the text.
        if (d.hasError(util::HostMetrics::Disk::SLOT_IO)) {
            out << "=noio";
        } else {
            out << "=" << d.diskNumber << ":" << d.readOperations << "/" << d.writeOperations;
        }
        out << ";";
    }
    return out.str();
}

// Compares the whole list per case, so a volume that appears or disappears by mistake fails the
// test as much as a wrong counter.
TEST(HostMetricsDiskTest, VolumesWithSpaceAndTheCountersOfTheirDevice) {
    struct {
        const char* name;
        bool networkDrives;
        const char* exclusions;
        const char* expected;
    } cases[] = {
        // /raid spans two disks, /home/again repeats a volume, the overlay path is too long for a
        // name, tmpfs is not a disk and the network drive is off by default.
        {"default", false, "",
         "/[ext4]=0:3000/4000;/home[xfs]=0:1500/2500;/srv/my data[ext4]=0:400/300;/raid[ext4]=noio;"
         "/home/again[xfs]=noio;"},
        {"network drives", true, "",
         "/[ext4]=0:3000/4000;/home[xfs]=0:1500/2500;/srv/my data[ext4]=0:400/300;/raid[ext4]=noio;"
         "/mnt/nfs[]=noio;/home/again[xfs]=noio;"},
        {"excluded file system", false, "disk(*,XFS,*)",
         "/[ext4]=0:3000/4000;/srv/my data[ext4]=0:400/300;/raid[ext4]=noio;"},
        {"excluded path", false, "disk(linux,*,/srv/*)",
         "/[ext4]=0:3000/4000;/home[xfs]=0:1500/2500;/raid[ext4]=noio;/home/again[xfs]=noio;"},
    };
    for (const auto& c : cases) {
        FixtureMetrics fixture(kFixtures + "host-a");
        fixture.owner->networkDrives = c.networkDrives;
        util::HostMetricsImpl& metrics = fixture.make();
        // The rules have to be in place before the pass, as the disk list is filtered while it is
        // collected.
        ASSERT_TRUE(metrics.setFilterRules("", c.exclusions)) << c.name;
        metrics.collectMetrics();
        util::ArrayList<util::HostMetrics::Disk> disks;
        ASSERT_TRUE(metrics.getDisks(disks)) << c.name;
        EXPECT_EQ(c.expected, describe(disks)) << c.name;
    }
}

// Uses exact figures to fix the units, then shuts the metrics down to see what a later pass still
// delivers.
TEST(HostMetricsDiskTest, SpaceInBytesAndPhysicalDriveCounters) {
    FixtureMetrics fixture(kFixtures + "host-a");
    util::HostMetricsImpl& metrics = fixture.make();
    metrics.collectMetrics();
    util::ArrayList<util::HostMetrics::Disk> disks;
    ASSERT_TRUE(metrics.getDisks(disks));
    ASSERT_GE(disks.size(), 1u);
    // "/" comes first in the list, and these are the numbers given to it in FixtureMetrics.
    EXPECT_EQ(100000, disks.get(0).total);
    EXPECT_EQ(40000, disks.get(0).available);
    EXPECT_EQ(60000, disks.get(0).used);
    // Linux disk statistics count sectors of 512 bytes whatever the drive's real sector size is,
    // so 50000 sectors are 25600000 bytes.
    EXPECT_EQ(50000LL * 512, disks.get(0).bytesRead);
    EXPECT_EQ(70000LL * 512, disks.get(0).bytesWritten);

    util::ArrayList<util::HostMetrics::PhysicalDisk> physical;
    ASSERT_TRUE(metrics.getPhysicalDisks(physical));
    // The three volumes with counters share one drive, so a single entry is expected.
    ASSERT_EQ(1u, physical.size());
    EXPECT_EQ(0, physical.get(0).diskNumber);
    // The drive has its own counter, not the sum of its volumes: 3000 + 1500 + 400 gives 4900
    // reads against 5000 here.
    EXPECT_EQ(5000, physical.get(0).readOperations);
    EXPECT_EQ(7000, physical.get(0).writeOperations);
    EXPECT_EQ(80000LL * 512, physical.get(0).bytesRead);
    EXPECT_EQ(120000LL * 512, physical.get(0).bytesWritten);

    // A pass after shutdown() is allowed. It still lists the disks but no longer has their I/O
    // counters.
    metrics.shutdown();
    metrics.collectMetrics();
    // The same list is filled again; its earlier entry has to be gone, so the getter replaces the
    // content and does not append.
    ASSERT_TRUE(metrics.getPhysicalDisks(physical));
    EXPECT_EQ(0u, physical.size());
    ASSERT_TRUE(metrics.getDisks(disks));
    for (uint64_t i = 0; i < disks.size(); ++i) {
        EXPECT_STREQ("IO stats are not available", disks.get(i).getErrorMessage(util::HostMetrics::Disk::SLOT_IO));
        // The counters have to be zero and not left over from the first pass.
        EXPECT_EQ(0, disks.get(i).readOperations);
    }
}

// A missing statistics file costs the counters but not the disks themselves.
TEST(HostMetricsDiskTest, WithoutDiskStatisticsDisksStayListedWithoutCounters) {
    FixtureMetrics fixture(kFixtures + "host-b");
    // Replaces the default space of "/" from the fixture's constructor.
    fixture.disks.spaces["/"] = {100, 50};
    util::HostMetricsImpl& metrics = fixture.make();
    metrics.collectMetrics();
    util::ArrayList<util::HostMetrics::Disk> disks;
    ASSERT_TRUE(metrics.getDisks(disks));
    EXPECT_EQ("/[ext4]=noio;", describe(disks));
    util::ArrayList<util::HostMetrics::PhysicalDisk> physical;
    // No drives is an empty list and still a success, unlike the disks, whose I/O slot carries the
    // reason.
    ASSERT_TRUE(metrics.getPhysicalDisks(physical));
    EXPECT_EQ(0u, physical.size());
}

// One thread keeps replacing the rules while the main thread collects, so a pass that read the
// rules more than once would sooner or later filter by both sets.
TEST(HostMetricsConcurrencyTest, RulesChangeOnlyBetweenPasses) {
    FixtureMetrics fixture(kFixtures + "host-a");
    util::HostMetricsImpl& metrics = fixture.make();
    const std::string all = "eth0|wlan0|eth2 - Uplink \xC3\xBC" "ber \xC3\x84";
    // Atomic because the main thread sets it while the controller reads it.
    std::atomic<bool> stop{false};
    std::thread controller([&] {
        // Even rounds exclude eth*, odd rounds clear the rules, so the two possible results are
        // "wlan0" and the full list.
        for (int i = 0; !stop; ++i) metrics.setFilterRules("", i % 2 == 0 ? "nic(*,eth*)" : "");
    });
    for (int pass = 0; pass < 200; ++pass) {
        metrics.collectMetrics();
        util::ArrayList<util::HostMetrics::NetworkInterface> list;
        ASSERT_TRUE(metrics.getNetworkInterfaces(list));
        std::string seen = names(list);
        // A pass sees one rule set from its start to its end, never a mix.
        ASSERT_TRUE(seen == all || seen == "wlan0") << seen;
    }
    // Has to be set before the join, since the controller loops until it sees it. The join in turn
    // must come before metrics, which the thread uses by reference, is destroyed.
    stop = true;
    controller.join();
}

// Live comparisons with the system's own tools.

std::string run(const std::string& command) {
    // Returned empty when the command cannot be started or prints nothing; the exit status is not
    // looked at. The live tests use that to skip when a tool is missing.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

class LiveHostMetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made without a sources argument, unlike the fixture tests, so these tests measure the
        // running machine.
        metrics_.reset(new util::HostMetricsImpl(std::unique_ptr<util::HostMetrics::Owner>(new TestOwner()),
                                                 pool_.getPool()));
        metrics_->collectMetrics();
        // CPU shares need two samples with ticks between them. Two seconds give a long enough
        // interval; without the pause the second pass could find none.
        apr_sleep(2 * APR_USEC_PER_SEC);
        metrics_->collectMetrics();
    }
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "LiveHostMetricsTest"};
    std::unique_ptr<util::HostMetricsImpl> metrics_;
};

TEST_F(LiveHostMetricsTest, CpuSharesOfTheSecondPassAddUpToAHundred) {
    float system = 0, user = 0, idle = 0, wait = 0;
    ASSERT_TRUE(metrics_->getCpuUsage(system, user, idle, wait))
        << text(metrics_->getErrorMessage(util::HostMetrics::SLOT_CPU_USAGE));
    // The same 0.75 margin that the getter allows. Wait is not added because it is already
    // contained in idle.
    EXPECT_NEAR(100.0f, system + user + idle, 0.75f);
    EXPECT_GE(idle, 0.0f);
}

// The total is fixed and compared exactly, while values that move between the two readings get a
// margin.
TEST_F(LiveHostMetricsTest, MemoryAndSwapMatchFree) {
    std::istringstream free(run("free -b"));
    std::string line, label;
    // -1 marks a value the output did not contain, which is how a missing tool is noticed below.
    int64_t memTotal = -1, memAvailable = -1, swapTotal = -1, swapUsed = -1;
    while (std::getline(free, line)) {
        std::istringstream fields(line);
        fields >> label;
        // Mem: has six columns and the sixth is the available memory. Swap: has three, of which
        // the first two, total and used, are needed.
        int64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
        if (label == "Mem:" && fields >> a >> b >> c >> d >> e >> f) memTotal = a, memAvailable = f;
        if (label == "Swap:" && fields >> a >> b) swapTotal = a, swapUsed = b;
    }
    if (memTotal < 0) GTEST_SKIP() << "free is not available";
    int64_t total = 0, available = 0, used = 0;
    ASSERT_TRUE(metrics_->getMemory(total, available, used));
    EXPECT_EQ(memTotal, total);
    // What changed between the pass and the tool's own reading.
    EXPECT_NEAR(static_cast<double>(memAvailable), static_cast<double>(available), 0.05 * memTotal);
    EXPECT_EQ(total - available, used);
    ASSERT_TRUE(metrics_->getSwap(total, available, used));
    EXPECT_EQ(swapTotal, total);
    // The added 1048576 bytes keep a margin when swap is small or absent, where five percent would
    // be next to nothing.
    EXPECT_NEAR(static_cast<double>(swapUsed), static_cast<double>(used), 0.05 * swapTotal + 1048576);
}

TEST_F(LiveHostMetricsTest, DisksMatchDf) {
    // -B1 asks for bytes, which avoids rounding to blocks and lets the totals be compared exactly.
    std::istringstream df(run("df -B1 --output=source,target,size,used 2>/dev/null"));
    std::string line;
    // Drops the heading line.
    std::getline(df, line);
    std::map<std::string, std::pair<int64_t, int64_t>> mounts;
    std::vector<std::string> deviceTargets;
    while (std::getline(df, line)) {
        std::istringstream fields(line);
        std::string source, target;
        int64_t size = 0, used = 0;
        // A mount point with a blank does not parse: "/srv/my data" would leave "data" where the
        // size belongs. Such lines are skipped.
        if (!(fields >> source >> target >> size >> used)) continue;
        mounts[target] = {size, used};
        // Only local devices have to be listed, and a path of 64 bytes or more does not fit a disk
        // name with its terminator.
        if (source.compare(0, 5, "/dev/") == 0 && target.size() < 64) deviceTargets.push_back(target);
    }
    if (mounts.empty()) GTEST_SKIP() << "df is not available";
    util::ArrayList<util::HostMetrics::Disk> disks;
    ASSERT_TRUE(metrics_->getDisks(disks));
    // Points into the disks list, which therefore must not change while this map is used.
    std::map<std::string, const util::HostMetrics::Disk*> listed;
    for (uint64_t i = 0; i < disks.size(); ++i) listed[disks.get(i).name] = &disks.get(i);
    for (const std::string& target : deviceTargets) {
        ASSERT_TRUE(listed.count(target) == 1) << target << " is missing";
        const util::HostMetrics::Disk* disk = listed[target];
        EXPECT_EQ(mounts[target].first, disk->total) << target;
        // Files may be written between the pass and the df call, so used may differ by one percent
        // of the volume plus 64 MiB.
        EXPECT_NEAR(static_cast<double>(mounts[target].second), static_cast<double>(disk->used),
                    0.01 * disk->total + 67108864.0)
            << target;
        EXPECT_EQ(disk->total - disk->available, disk->used) << target;
    }
}

// Received and transmitted bytes of each interface, from ip or sysfs.
std::map<std::string, std::pair<int64_t, int64_t>> interfaceCounters() {
    std::map<std::string, std::pair<int64_t, int64_t>> counters;
    // With -o each interface comes on one line, with backslashes where the line breaks were.
    std::string output = run("ip -s -o link 2>/dev/null");
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "2: eth0: <...> ... RX: bytes packets ...\    1234 ...\    TX: bytes ...\    5678 ..."
        std::size_t colon = line.find(": ");
        // If no colon was found, colon + 2 wraps around to 1, which is still a valid start for the
        // search; the check below then rejects the line.
        std::size_t end = line.find(':', colon + 2);
        std::size_t rx = line.find("RX:");
        std::size_t tx = line.find("TX:");
        if (colon == std::string::npos || end == std::string::npos || rx == std::string::npos || tx == std::string::npos) continue;
        std::string name = line.substr(colon + 2, end - colon - 2);
        // Virtual links are printed as name@peer, but the metrics use the bare name.
        std::size_t at = name.find('@');
        if (at != std::string::npos) name.erase(at);
        auto firstNumber = [&line](std::size_t from) {
            std::size_t slash = line.find('\\', from);
            return std::atoll(line.c_str() + slash + 1);
        };
        counters[name] = {firstNumber(rx), firstNumber(tx)};
    }
    // Falls through to sysfs when ip is missing or none of its lines could be understood.
    if (!counters.empty()) return counters;
    std::istringstream names(run("ls /sys/class/net"));
    std::string name;
    while (names >> name) {
        counters[name] = {std::atoll(run("cat /sys/class/net/" + name + "/statistics/rx_bytes").c_str()),
                          std::atoll(run("cat /sys/class/net/" + name + "/statistics/tx_bytes").c_str())};
    }
    return counters;
}

TEST_F(LiveHostMetricsTest, InterfacesMatchIpLink) {
    // Byte counters grow while the test runs, so an exact match is not possible. Reading them
    // before and after the pass gives bounds between which the collected value has to lie.
    auto before = interfaceCounters();
    // A further pass after the two in SetUp, because those ran before the lower bound was read.
    metrics_->collectMetrics();
    auto after = interfaceCounters();
    util::ArrayList<util::HostMetrics::NetworkInterface> list;
    ASSERT_TRUE(metrics_->getNetworkInterfaces(list));
    for (uint64_t i = 0; i < list.size(); ++i) {
        std::string name = list.get(i).name;
        // Cuts off an alias, so "eth2 - Uplink" is looked up as "eth2". Without a separator, find
        // gives npos and the whole name stays.
        name = name.substr(0, name.find(" - "));
        EXPECT_NE("lo", name);
        ASSERT_TRUE(before.count(name) == 1 && after.count(name) == 1) << name;
        EXPECT_LE(before[name].first, list.get(i).received) << name;
        EXPECT_GE(after[name].first, list.get(i).received) << name;
        EXPECT_LE(before[name].second, list.get(i).transmitted) << name;
        EXPECT_GE(after[name].second, list.get(i).transmitted) << name;
    }
    std::string operstate = run("cat /sys/class/net/eth0/operstate 2>/dev/null");
    // On a machine without eth0 the text is empty and the check is passed over; elsewhere it
    // catches an empty list that the loop above would accept.
    if (operstate.compare(0, 2, "up") == 0) {
        EXPECT_GE(list.size(), 1u) << "eth0 is up";
    }
}

}  // namespace
