#include "agent/PerformanceCounters.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PerfCounters.h"
#include "platform/ProcessSource.h"
#include "support/base/ProcTree.h"
// Complete before the channel headers, whose inline members delete a connection.
#include "util/SocketConnection.h"
#include "support/agent/TestChannels.h"
#include "util/Log.h"

namespace {

using agent::PerformanceCounters;
using platform::PerfCounters;
using testsupport::ChannelAgent;
using testsupport::OptionList;
using testsupport::ProcTree;

constexpr int32_t OWN_PID = 300;
constexpr uint32_t FORMAT = PerformanceCounters::DEFAULT_FORMAT;

// A layer over a fixture tree, with a clock the test moves and seams that make single
// operations fail or speak another language.
class FixtureCounters : public PerfCounters {
public:
    explicit FixtureCounters(const std::string& root) : PerfCounters(root) {}

    uint32_t checkAvailable() override { return failAvailable ? STATUS_NO_SOURCE : PerfCounters::checkAvailable(); }
    uint32_t openQuery(Handle& query) override {
        if (failOpenAfter >= 0 && opened++ >= failOpenAfter) return STATUS_INVALID_ARGUMENT;
        return PerfCounters::openQuery(query);
    }
    uint32_t addCounter(Handle query, const std::string& path, Handle& counter) override {
        added.push_back(path);
        return PerfCounters::addCounter(query, path, counter);
    }
    uint32_t validatePath(const std::string& path) override {
        validated.push_back(path);
        return PerfCounters::validatePath(path);
    }
    uint32_t getRawCounterValue(Handle counter, platform::RawCounter& value) override {
        const uint32_t status = PerfCounters::getRawCounterValue(counter, value);
        if (neverMatch) value.first = -1;
        return status;
    }
    uint32_t readEnglishNames(std::vector<std::pair<uint32_t, std::string>>& names) override {
        ++englishReads;
        return PerfCounters::readEnglishNames(names);
    }
    // Asks every caller once for more room than the name needs.
    uint32_t lookupPerfNameByIndex(const std::string& machine, uint32_t index, char* buffer, uint32_t& size) override {
        if (askForMore && size < 1500) {
            size = 1500;
            return STATUS_MORE_DATA;
        }
        return PerfCounters::lookupPerfNameByIndex(machine, index, buffer, size);
    }

    uint64_t now = 100000000000;
    bool failAvailable = false;
    int failOpenAfter = -1;
    int opened = 0;
    bool neverMatch = false;
    bool askForMore = false;
    bool german = false;
    int englishReads = 0;
    std::vector<std::string> added;
    std::vector<std::string> validated;

protected:
    uint64_t currentTimeNanos() const override { return now; }
    std::string localName(uint32_t index) const override {
        const std::string english = PerfCounters::localName(index);
        if (!german) return english;
        static const std::map<std::string, std::string> names = {
            {"Process", "Prozess"}, {"ID Process", "Prozesskennung"}, {"Working Set", "Arbeitsseiten"}};
        auto it = names.find(english);
        return it != names.end() ? it->second : english;
    }
};

// Three processes named "app" (this one is the third), one with the kernel's longest name, one
// short one.
class PerformanceCountersTest : public ::testing::Test {
protected:
    PerformanceCountersTest() {
        tree.addProcess(100, "app");
        tree.addProcess(200, "app");
        tree.addProcess(OWN_PID, "app", 0, 0, 7, 25);
        tree.addProcess(500, "abcdefghijklmno");
        tree.addProcess(600, "abc");
    }

    PerformanceCounters& counters() {
        if (!counters_) counters_.reset(new PerformanceCounters(agent.getLog(), OWN_PID, &agent, &layer));
        return *counters_;
    }
    int64_t read(const char* object, const char* instance, const char* counter, apr_status_t expected = 0) {
        int64_t value = -1;
        EXPECT_EQ(expected, counters().getCounterValue(value, nullptr, object, counter, instance, FORMAT, true))
            << object << "(" << (instance != nullptr ? instance : "") << ")\\" << counter;
        return value;
    }

    ProcTree tree;
    FixtureCounters layer{tree.root()};
    ChannelAgent agent{OptionList{{"agentname", "perf"}, {"debugflags", "debugPerformanceCountersNative=true"}}};
    std::unique_ptr<PerformanceCounters> counters_;
};

// The third process of its name has index 2; when an earlier one exits, requery finds index 1
// below it and the counter of this process is added again with the new index.
TEST_F(PerformanceCountersTest, InstanceIndexFollowsEarlierProcessesExiting) {
    ASSERT_EQ(APR_SUCCESS, counters().init());
    util::String name;
    ASSERT_EQ(APR_SUCCESS, counters().getProcessInstanceName(name));
    EXPECT_STREQ("app", name.c_str());
    EXPECT_EQ(2, counters().getProcessInstanceIndex());
    EXPECT_EQ(PerformanceCounters::INDEX_UNKNOWN, counters().getDotNetInstanceIndex());
    EXPECT_EQ(OWN_PID * 1000, read("Process", "app", "ID Process"));
    EXPECT_EQ(7 * 1000, read("Process", "app", "Thread Count"));
    read("Process", "other", "ID Process", PerformanceCounters::STATUS_NO_INSTANCE);

    tree.removeProcess(100);
    ASSERT_EQ(APR_SUCCESS, counters().requery());
    EXPECT_EQ(1, counters().getProcessInstanceIndex());
    EXPECT_EQ(OWN_PID * 1000, read("Process", "app", "ID Process"));
    EXPECT_EQ(1, agent.countLogLines("Performance Counter new index differs: Process/ID Process"));
    EXPECT_EQ(1, agent.countLogLines("Found Performance Counter instance index 1 for pid 300"));
    EXPECT_EQ(1, agent.countLogLines("Found Performance Counter instance name app for pid 300"));

    // A new process of the same name with a lower id moves this one up again; the search goes
    // on upward when nothing is found below.
    tree.addProcess(50, "app");
    ASSERT_EQ(APR_SUCCESS, counters().requery());
    EXPECT_EQ(2, counters().getProcessInstanceIndex());
    EXPECT_EQ(OWN_PID * 1000, read("Process", "app", "ID Process"));
}

TEST_F(PerformanceCountersTest, ProbingStopsAtIndex256) {
    layer.neverMatch = true;
    EXPECT_EQ(PerformanceCounters::STATUS_NOT_AVAILABLE, counters().init());
    int probes = 0;
    for (const std::string& path : layer.validated) {
        if (path.compare(0, 13, "\\Process(app#") == 0 || path == "\\Process(app)\\ID Process") ++probes;
    }
    EXPECT_EQ(257, probes);
    EXPECT_EQ(1, std::count(layer.validated.begin(), layer.validated.end(), "\\Process(app#256)\\ID Process"));
    EXPECT_EQ(0, std::count(layer.validated.begin(), layer.validated.end(), "\\Process(app#257)\\ID Process"));
    EXPECT_EQ(1, agent.countLogLines("Unable to get instance index for Performance Counters"));
    EXPECT_EQ(1, agent.countLogLines("Did not find Performance Counter instance index for pid 300"));
}

// Long instance names the layer does not know are retried shortened; later reads use the short
// name at once.
TEST_F(PerformanceCountersTest, LongInstanceNamesAreRetriedShortened) {
    ASSERT_EQ(APR_SUCCESS, counters().init());
    const struct {
        const char* name;
        const char* instance;
        apr_status_t status;
        int64_t pid;
    } cases[] = {
        {"20 characters cut to 15", "abcdefghijklmnopqrst", 0, 500},
        {"dot within the first 16", "abc.service-worker-x", 0, 600},
        {"dot at position 15", "abcdefghijklmno.exe", 0, 500},
        {"dot after position 15", "abcdefghijklmnop.exe", 0, 500},
        {"short form unknown too", "zzzzzzzzzzzzzzzzzz", PerformanceCounters::STATUS_NO_INSTANCE, -1},
        {"15 characters not retried", "abcdefghijklmnx", PerformanceCounters::STATUS_NO_INSTANCE, -1},
    };
    for (const auto& c : cases) {
        int64_t value = -1;
        EXPECT_EQ(c.status, counters().getCounterValue(value, nullptr, "Process", "ID Process", c.instance, FORMAT, true))
            << c.name;
        if (c.status == 0) {
            EXPECT_EQ(c.pid * 1000, value) << c.name;
        }
    }
    layer.added.clear();
    int64_t value = -1;
    ASSERT_EQ(0, counters().getCounterValue(value, nullptr, "Process", "ID Process", "abcdefghijklmnopqrst", FORMAT, true));
    EXPECT_EQ(500 * 1000, value);
    EXPECT_TRUE(layer.added.empty()) << "the open counter under the short name is read again";
    EXPECT_EQ(1, agent.countLogLines("Unable to make Performance Counter path: 0x800007d1 Process/ID Process/zzzzzzzzzzzzzzz/0"));
}

TEST_F(PerformanceCountersTest, StatusesOfReads) {
    int64_t value = 0;
    EXPECT_EQ(PerformanceCounters::STATUS_FAILED,
              counters().getCounterValue(value, nullptr, "Memory", "Available Bytes", nullptr, FORMAT, true))
        << "before init";
    ASSERT_EQ(APR_SUCCESS, counters().init());
    EXPECT_EQ(8000000LL * 1024 * 1000, read("Memory", nullptr, "Available Bytes"));
    read("Nothing", nullptr, "Available Bytes", PerformanceCounters::STATUS_FAILED);
    read("Memory", nullptr, "Nothing", PerformanceCounters::STATUS_FAILED);
    read("Network Interface", "wlan9", "Bytes Received/sec", PerformanceCounters::STATUS_NO_INSTANCE);
    int64_t remote = 0;
    EXPECT_EQ(PerformanceCounters::STATUS_FAILED,
              counters().getCounterValue(remote, "elsewhere.example", "Memory", "Available Bytes", nullptr, FORMAT, true));

    // A rate needs the sample of a later collection; a clock that went back is a negative
    // denominator.
    read("Network Interface", "eth0", "Bytes Received/sec", PerformanceCounters::STATUS_INVALID_DATA);
    tree.setInterface(3000, 2000);
    layer.now += 1000000000;
    ASSERT_EQ(APR_SUCCESS, counters().requery());
    EXPECT_EQ(2000 * 1000, read("Network Interface", "eth0", "Bytes Received/sec"));
    layer.now -= 3000000000;
    ASSERT_EQ(APR_SUCCESS, counters().requery());
    read("Network Interface", "eth0", "Bytes Received/sec", PerformanceCounters::STATUS_NEGATIVE_DENOMINATOR);

    // Warnings follow the report argument and the warnings flag.
    const int before = agent.countLogLines("Unable to get Performance Counter Value");
    counters().getCounterValue(value, nullptr, "Network Interface", "Bytes Received/sec", "eth0", FORMAT, false);
    counters().setVerbose(false);
    counters().getCounterValue(value, nullptr, "Network Interface", "Bytes Received/sec", "eth0", FORMAT, true);
    EXPECT_EQ(before, agent.countLogLines("Unable to get Performance Counter Value"));
}

TEST_F(PerformanceCountersTest, ObjectItems) {
    char* list = nullptr;
    ASSERT_EQ(APR_SUCCESS, counters().getObjectItems(list, nullptr, "Process"));
    std::vector<std::string> names;
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) names.push_back(p);
    std::free(list);
    EXPECT_EQ((std::vector<std::string>{"abc", "abcdefghijklmno", "app", "app#1", "app#2"}), names);

    list = nullptr;
    ASSERT_EQ(APR_SUCCESS, counters().getObjectItems(list, nullptr, "Memory"));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ('\0', list[0]);
    std::free(list);

    list = nullptr;
    EXPECT_EQ(PerformanceCounters::STATUS_NO_OBJECT, counters().getObjectItems(list, nullptr, "Nothing"));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(1, agent.countLogLines("The specified object Nothing does not exist."));
}

TEST_F(PerformanceCountersTest, InitFailures) {
    const struct {
        const char* name;
        bool failAvailable;
        int failOpenAfter;
        int32_t pid;
        const char* logLine;
    } cases[] = {
        {"no counter source", true, -1, OWN_PID, "Unable to load the performance counter source for Performance Counters"},
        {"process not listed", false, -1, 4242,
         "Unable to get instance name for Performance Counters (this might be a permission issue of the monitored "
         "process)."},
        {"query cannot be opened", false, 2, OWN_PID, "Unable to open query for Performance Counters: 0xc0000bbd"},
    };
    for (const auto& c : cases) {
        FixtureCounters failing(tree.root());
        failing.failAvailable = c.failAvailable;
        failing.failOpenAfter = c.failOpenAfter;
        PerformanceCounters subject(agent.getLog(), c.pid, &agent, &failing);
        EXPECT_EQ(PerformanceCounters::STATUS_NOT_AVAILABLE, subject.init()) << c.name;
        EXPECT_FALSE(subject.isInitialized()) << c.name;
        EXPECT_EQ(1, agent.countLogLines(c.logLine)) << c.name;
        int64_t value = 0;
        EXPECT_EQ(PerformanceCounters::STATUS_FAILED,
                  subject.getCounterValue(value, nullptr, "Memory", "Available Bytes", nullptr, FORMAT, true))
            << c.name;
        EXPECT_EQ(PerformanceCounters::STATUS_FAILED, subject.requery()) << c.name;
    }
}

// With a layer that speaks another language, the English names of the agent work only through
// translation (option or debug flag), which is asked for each pair of names once.
TEST_F(PerformanceCountersTest, TranslationToLocalNames) {
    const struct {
        const char* name;
        bool german;
        bool option;
        const char* flags;
        apr_status_t init;
    } cases[] = {
        {"local names, no translation", true, false, "", PerformanceCounters::STATUS_NOT_AVAILABLE},
        {"local names, option", true, true, "", 0},
        {"local names, debug flag", true, false, "debugEnablePerfCounterTranslationNative=true", 0},
        {"English names, option", false, true, "", 0},
    };
    for (const auto& c : cases) {
        ChannelAgent local{OptionList{{"agentname", "perf"}, {"debugflags", c.flags}}};
        FixtureCounters layerInLanguage(tree.root());
        layerInLanguage.german = c.german;
        layerInLanguage.askForMore = true;
        PerformanceCounters subject(local.getLog(), OWN_PID, &local, &layerInLanguage);
        subject.setTranslation(c.option);
        ASSERT_EQ(c.init, subject.init()) << c.name;
        if (c.init != 0) continue;
        EXPECT_EQ(2, subject.getProcessInstanceIndex()) << c.name;
        const platform::ProcessSource source(tree.root());
        for (int i = 0; i < 2; ++i) {
            int64_t value = 0;
            ASSERT_EQ(0, subject.getCounterValue(value, nullptr, "Process", "Working Set", "app", FORMAT, true)) << c.name;
            EXPECT_EQ(25 * source.pageSize() * 1000, value) << c.name;
        }
        const int reads = layerInLanguage.englishReads;
        ASSERT_EQ(APR_SUCCESS, subject.requery());
        int64_t value = 0;
        ASSERT_EQ(0, subject.getCounterValue(value, nullptr, "Process", "Working Set", "app", FORMAT, true));
        EXPECT_EQ(reads, layerInLanguage.englishReads) << c.name << ": names asked again";
        const std::string expected = c.german ? "\\Prozess(app#2)\\Arbeitsseiten" : "\\Process(app#2)\\Working Set";
        EXPECT_NE(layerInLanguage.added.end(),
                  std::find(layerInLanguage.added.begin(), layerInLanguage.added.end(), expected))
            << c.name;
        // The cache goes with removeAll; the next read asks for the names again.
        ASSERT_EQ(APR_SUCCESS, subject.removeAll());
        ASSERT_EQ(0, subject.getCounterValue(value, nullptr, "Process", "Working Set", "app", FORMAT, true));
        EXPECT_EQ(reads + 1, layerInLanguage.englishReads) << c.name;
    }
}

TEST_F(PerformanceCountersTest, Placeholders) {
    const struct {
        const char* name;
        const char* path;
        const char* runtimeVersion;
        const char* expected;
    } cases[] = {
        {"process id", "\\Process(x)\\{pid}", "UNKNOWN", "\\Process(x)\\300"},
        {"every occurrence", "{monitored_process}/{monitored_process}", "UNKNOWN", "app#2/app#2"},
        {"runtime version", ".NET CLR Memory {.NETVersion}", "v4.0.30319", ".NET CLR Memory v4.0.30319"},
        {"unknown runtime version stays", ".NET CLR Memory {.NETVersion}", "UNKNOWN", ".NET CLR Memory {.NETVersion}"},
        {"all three", "{.NETVersion}|{pid}|{monitored_process}", "2.0", "2.0|300|app#2"},
        {"nothing to replace", "\\Memory\\Available Bytes", "2.0", "\\Memory\\Available Bytes"},
        {"unclosed placeholder", "{pid", "2.0", "{pid"},
    };
    for (const auto& c : cases) {
        util::String result;
        counters().replacePerfMonPlaceholders(c.path, result, "app#2", c.runtimeVersion);
        EXPECT_STREQ(c.expected, result.c_str()) << c.name;
    }
    EXPECT_EQ(2, agent.countLogLines("PerformanceCounters::replacePerfMonPlaceholders replaced {pid} with 300"));
}

uint64_t ownTicks() {
    std::ifstream in("/proc/self/stat");
    platform::ProcessStat stat;
    return platform::parseProcessStat(in, stat) ? stat.userTicks + stat.systemTicks : 0;
}

// On this machine the counters of the test process agree with what procfs says of it.
TEST(PerformanceCountersMachineTest, OwnProcessAgreesWithProcfs) {
    ChannelAgent agent{OptionList{{"agentname", "perf"}}};
    PerformanceCounters counters(agent.getLog(), 0, &agent);
    ASSERT_EQ(APR_SUCCESS, counters.init()) << agent.logText();
    util::String instance;
    ASSERT_EQ(APR_SUCCESS, counters.getProcessInstanceName(instance));

    int64_t workingSet = 0;
    ASSERT_EQ(0, counters.getCounterValue(workingSet, nullptr, "Process", "Working Set", instance.c_str(), FORMAT, true));
    const platform::ProcessSource& source = platform::ProcessSource::system();
    uint64_t pages = 0;
    ASSERT_EQ(0, source.readResidentPages(source.currentProcessId(), pages));
    const double resident = static_cast<double>(pages) * static_cast<double>(source.pageSize());
    EXPECT_NEAR(resident, static_cast<double>(workingSet) / 1000, resident * 0.5);

    int64_t cpu = 0;
    EXPECT_EQ(PerformanceCounters::STATUS_INVALID_DATA,
              counters.getCounterValue(cpu, nullptr, "Process", "% Processor Time", instance.c_str(), FORMAT, true));
    const uint64_t ticksBefore = ownTicks();
    const apr_time_t start = apr_time_now();
    ASSERT_EQ(APR_SUCCESS, counters.requery());
    // Busy until the process has used 300 ms of CPU (a loaded machine gives it less than the
    // wall time), so both readings cover enough clock ticks to agree.
    volatile uint64_t sink = 0;
    const uint64_t enough = source.clockTicksPerSecond() * 3 / 10;
    while (ownTicks() - ticksBefore < enough && apr_time_now() - start < apr_time_from_sec(60)) {
        for (int i = 0; i < 100000; ++i) sink = sink + 1;
    }
    ASSERT_EQ(APR_SUCCESS, counters.requery());
    const double elapsedSeconds = static_cast<double>(apr_time_now() - start) / 1e6;
    const double measured = 100.0 * static_cast<double>(ownTicks() - ticksBefore) /
                            static_cast<double>(source.clockTicksPerSecond()) / elapsedSeconds;
    ASSERT_EQ(0, counters.getCounterValue(cpu, nullptr, "Process", "% Processor Time", instance.c_str(), FORMAT, true));
    EXPECT_NEAR(std::min(measured, 100.0), static_cast<double>(cpu) / 1000, 30.0);
    EXPECT_GT(cpu, 0);
}

}  // namespace
