// ctest-labels: threads
#include "util/ProcessMetrics.h"

#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentMetricsOwner.h"
#include "platform/ProcessSource.h"
#include "support/base/BuildPaths.h"
#include "support/base/Gate.h"
#include "support/agent/MetricsTestAgent.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/ProcessMetricsImpl.h"

namespace {

using util::ProcessInfo;
using util::ProcessMetricRecord;
using util::ProcessMetrics;
using util::ProcessMetricsImpl;
using util::Set;
using util::String;

// Sends patterns through setPattern and getMetrics and checks the record that comes back: the
// matched processes with their names, command lines and states, or an error text. The processes
// are made by hand, read from a fixture tree, or real children of the test, so the same path runs
// on fixed and on live data. The last two tests share one metrics object between a thread that
// sets patterns and one that collects, to check the mutex between them.
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/";

// Copies into a standard set, so comparisons do not depend on iteration order and a failure prints
// the elements.
std::set<std::string> elements(const Set<String>& set) {
    std::set<std::string> result;
    for (Set<String>::Iterator it(set); it.hasNext();) result.insert(it.next().c_str());
    return result;
}

// The result belongs to the record and must not be used after it. Null means that the pid was not
// matched.
const ProcessInfo* findProcess(const ProcessMetricRecord& record, int32_t pid) {
    return record.processInfo.processes.get(pid);
}

// One pattern text with the elements expected from it and a piece of the log line that setting it
// must write.
struct PatternCase {
    const char* name;
    const char* pattern;
    std::set<std::string> elements;
    const char* logged;
};

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, ParsesTrimmedNonEmptyElements) {
    testsupport::MetricsTestAgent agent;
    ProcessMetricsImpl metrics(agent::AgentMetricsOwner::of(&agent));
    // An earlier pattern is in place first, so an empty result shows that the new text replaced it
    // and not merely that nothing was ever set.
    ASSERT_TRUE(metrics.setPattern("previous"));
    ASSERT_TRUE(metrics.setPattern(GetParam().pattern));
    EXPECT_EQ(GetParam().elements, elements(metrics.getPatterns()));
    // A text without elements is accepted, and setPattern returns true, but it leaves the metrics
    // without a pattern.
    EXPECT_EQ(!GetParam().elements.empty(), metrics.hasPattern());
    const std::string log = agent.capture().text();
    EXPECT_NE(std::string::npos, log.find(std::string("Process metrics pattern")));
    EXPECT_NE(std::string::npos, log.find(GetParam().logged)) << log;
}

// The first text splits into java, an empty piece, http*d and java again; trimming, dropping the
// empty piece and merging the duplicate leave two elements. The log quotes the text untrimmed, or
// says "not set" when no element remains. The trailing function names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    ::testing::Values(PatternCase{"blanksAndEmptyElement", " java ; ;http*d;java ", {"java", "http*d"},
                                  "' java ; ;http*d;java '"},
                      PatternCase{"single", "node", {"node"}, "'node'"},
                      PatternCase{"empty", "", {}, "not set"},
                      PatternCase{"onlySeparators", " ; ;; ", {}, "not set"}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST(ProcessMetricsTest, ElementsMatchAnywhereWithWildcardsAndCaseSignificant) {
    Set<String> patterns;
    for (const char* element : {"java", "ht?pd", "bin/*-agent"}) patterns.put(element);
    struct Case {
        const char* text;
        std::set<std::string> matched;
    };
    // In "/opt/bin/host-agent --java" the star covers "host" and java is found further on, so both
    // elements are reported: matching does not stop at the first hit. The upper-case texts match
    // nothing.
    const Case cases[] = {
        {"javaw", {"java"}},
        {"/usr/lib/jvm/bin/java -jar app.jar", {"java"}},
        {"httpd", {"ht?pd"}},
        {"/opt/bin/host-agent --java", {"bin/*-agent", "java"}},
        {"JAVA", {}},
        {"HTTPD", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Set<String> result;
        // An entry from an earlier call must be gone afterwards, even when nothing matches.
        result.put("stale");
        EXPECT_EQ(!c.matched.empty(), ProcessMetrics::matchPatterns(c.text, patterns, result)) << c.text;
        EXPECT_EQ(c.matched, elements(result)) << c.text;
    }
}

TEST(ProcessMetricsTest, CommandLineMatchWinsOverNameMatchAndUnmatchedAreOnlyLogged) {
    testsupport::MetricsTestAgent agent;
    agent.flags().debugProcessMetricsNative.set(true);
    // Collects three hand-made processes.
    class Handmade : public ProcessMetrics {
    public:
        // The true tells the base class that an implementation is available; another test passes
        // false and gets setPattern refused.
        explicit Handmade(agent::BaseAgent* agent) : ProcessMetrics(agent::AgentMetricsOwner::of(agent), true) {}
        bool collect(String&) override {
            // The name matches one element and the command line the other. Only "server" may be
            // reported, since the name counts only when the command line gives no match.
            ProcessInfo both(10, "worker");
            both.commandLine = "/opt/server --mode batch";
            addProcess(both);
            ProcessInfo none(11, "idle");
            none.commandLine = "idle --quiet";
            addProcess(none);
            // The name would match, but the negative pid keeps the process out of the record; it
            // shows up only in the log.
            ProcessInfo invalid(-4, "worker");
            addProcess(invalid);
            return true;
        }
    } metrics(&agent);
    ASSERT_TRUE(metrics.setPattern("worker;server"));
    ProcessMetricRecord record;
    metrics.getMetrics(record);
    ASSERT_FALSE(record.processInfo.hasError) << record.processInfo.error.c_str();
    EXPECT_EQ(1u, record.processInfo.processes.size());
    const ProcessInfo* both = findProcess(record, 10);
    ASSERT_NE(nullptr, both);
    EXPECT_EQ((std::set<std::string>{"server"}), elements(both->matchedPatterns));
    EXPECT_STREQ("worker;server", record.processPatternString.c_str());
    const std::string log = agent.capture().text();
    // The pid is padded to eight places, six blanks before 11, and the empty second bracket is the
    // list of matched elements.
    EXPECT_NE(std::string::npos, log.find("Process found: { [      11], [  ], idle, Unknown, idle --quiet }"));
    EXPECT_NE(std::string::npos, log.find("Process ignored - invalid PID: { [      -4]"));
    EXPECT_NE(std::string::npos, log.find("Sending ProcessMetrics: { Timestamp: "));
}

// A fixture tree, or the running system with chosen processes ended just before their command
// line is read.
class EndingSource : public platform::ProcessSource {
public:
    // The default root stands for the running system; a fixture path replaces it with a prepared
    // tree.
    explicit EndingSource(std::string root = "/") : ProcessSource(std::move(root)) {}
    // The hook runs before the real read, when the walk already has the process's name from its
    // stat but not yet its command line. While endBeforeRead is -1 no real pid equals it, and the
    // class behaves like its base.
    int readCommandLine(int32_t pid, std::string& result) const override {
        if (pid == endBeforeRead && onRead) onRead();
        return ProcessSource::readCommandLine(pid, result);
    }
    int32_t endBeforeRead = -1;
    std::function<void()> onRead;
};

TEST(ProcessMetricsTest, FixtureTreeGivesNamesCommandLinesAndStates) {
    EndingSource source(fixtures + "proc-good");
    // A null owner stands for metrics without an agent, so this path must work without a log to
    // write to.
    ProcessMetricsImpl metrics(nullptr, &source);
    ASSERT_TRUE(metrics.setPattern("sh;defunct;kworker;broken;Worker"));
    ProcessMetricRecord record;
    metrics.getMetrics(record);
    ASSERT_FALSE(record.processInfo.hasError) << record.processInfo.error.c_str();
    struct Expected {
        int32_t pid;
        const char* name;
        const char* commandLine;
        int32_t state;
        std::set<std::string> matched;
    };
    // Process 100 is matched through its command line, which contains both sh and Worker. The
    // other two have an empty command line, so their names decide. A process that has ended but is
    // still listed counts as TERMINATED.
    const Expected expected[] = {
        {100, "sh", "/bin/sh -c   run-Worker --port 80", util::ProcessState::RUNNING, {"sh", "Worker"}},
        {200, "defunct-job", "", util::ProcessState::TERMINATED, {"defunct"}},
        {300, "kworker/0:1", "", util::ProcessState::RUNNING, {"kworker"}},
    };
    EXPECT_EQ(3u, record.processInfo.processes.size());  // 400's stat is truncated
    for (const Expected& e : expected) {
        const ProcessInfo* info = findProcess(record, e.pid);
        ASSERT_NE(nullptr, info) << e.pid;
        EXPECT_STREQ(e.name, info->name.c_str()) << e.pid;
        EXPECT_STREQ(e.commandLine, info->commandLine.c_str()) << e.pid;
        EXPECT_EQ(e.state, info->state) << e.pid;
        EXPECT_EQ(e.matched, elements(info->matchedPatterns)) << e.pid;
    }
}

TEST(ProcessMetricsTest, SnapshotFailuresAndMissingImplementationBecomeTheRecordsError) {
    struct Case {
        const char* name;
        const char* tree;
        const char* error;
    };
    const Case cases[] = {
        {"noProcDirectory", "no-such-tree", "Could not open process snapshot"},
        {"noProcess", "proc-empty", "Could not read process snapshot"},
    };
    // Each failure must reach the record as an error with no processes, and toString must then
    // give the error text alone. The pattern is needed because nothing is collected without one.
    for (const Case& c : cases) {
        testsupport::MetricsTestAgent agent;
        EndingSource source(fixtures + c.tree);
        ProcessMetricsImpl metrics(agent::AgentMetricsOwner::of(&agent), &source);
        ASSERT_TRUE(metrics.setPattern("x"));
        ProcessMetricRecord record;
        metrics.getMetrics(record);
        EXPECT_TRUE(record.processInfo.hasError) << c.name;
        EXPECT_STREQ(c.error, record.processInfo.error.c_str()) << c.name;
        EXPECT_STREQ(c.error, record.processInfo.toString().c_str()) << c.name;
        EXPECT_EQ(0u, record.processInfo.processes.size()) << c.name;
        EXPECT_TRUE(agent.capture().contains(std::string("ProcessMetrics: Error in collecting process count metric: '") +
                                             c.error + "'"))
            << c.name;
    }

    testsupport::MetricsTestAgent agent;
    // Constructed as unavailable: the constructor logs it, patterns are refused, and collect and
    // getMetrics each give their own error text.
    ProcessMetrics unavailable(agent::AgentMetricsOwner::of(&agent), false);
    EXPECT_TRUE(agent.capture().contains(
        "ProcessMetrics: Implementation of platform specific process metrics not available!"));
    EXPECT_FALSE(unavailable.setPattern("java"));
    EXPECT_FALSE(unavailable.hasPattern());
    String error;
    EXPECT_FALSE(unavailable.collect(error));
    EXPECT_STREQ("Process metrics not implemented for current architecture!", error.c_str());
    ProcessMetricRecord record;
    unavailable.getMetrics(record);
    EXPECT_STREQ("Process metric 'info' not supported!", record.processInfo.error.c_str());

    // Available but without a pattern: nothing collected, the reset value copied out.
    ProcessMetricsImpl idle(nullptr);
    // The record still holds the previous error, so the checks below also show that getMetrics
    // overwrites what the caller passed in.
    idle.getMetrics(record);
    EXPECT_TRUE(record.processInfo.hasError);
    EXPECT_STREQ("Metric value not set!", record.processInfo.error.c_str());
    EXPECT_EQ(0u, record.timestamp);
}

// --- Real child processes. ---

// A child running /bin/sleep under a chosen program path and argv[0]; killed and reaped at the
// latest by the destructor, and it ends by itself after 60 seconds.
class Child {
public:
    // The program path and argv[0] are separate, so a test can choose the kernel's process name
    // through the first and the start of the command line through the second.
    Child(const std::string& program, const std::string& argv0) : pool_(static_cast<apr_pool_t*>(nullptr), "ChildPool") {
        const char* argv[] = {argv0.c_str(), "60", nullptr};
        apr_procattr_t* attributes = nullptr;
        apr_procattr_create(&attributes, pool_);
        // APR_PROGRAM starts the program directly and not through a shell, so the pid is that of
        // the sleep process itself.
        apr_procattr_cmdtype_set(attributes, APR_PROGRAM);
        started_ = apr_proc_create(&process_, program.c_str(), argv, nullptr, attributes, pool_) == APR_SUCCESS;
    }
    ~Child() {
        // Killing comes first: the wait in reap blocks, and would otherwise last until the child's
        // 60 seconds are over.
        kill();
        reap();
    }
    bool started() const { return started_; }
    int32_t pid() const { return static_cast<int32_t>(process_.pid); }
    void kill() {
        // After the reap the kernel may give the pid to another process, so no signal is sent
        // then.
        if (started_ && !reaped_) apr_proc_kill(&process_, SIGKILL);
    }
    void reap() {
        // A child can be waited for only once, so the calls from a test and from the destructor
        // must not both reach the wait.
        if (!started_ || reaped_) return;
        int code = 0;
        apr_exit_why_e why;
        apr_proc_wait(&process_, &code, &why, APR_WAIT);
        reaped_ = true;
    }
    // Waits up to 10 seconds until the kernel shows state.
    bool waitForState(char state) const {
        // 1000 rounds of 10 milliseconds make the 10 seconds. A failed read counts as not there
        // yet.
        for (int i = 0; i < 1000; ++i) {
            platform::ProcessStat stat;
            if (platform::ProcessSource::system().readStat(pid(), stat) == 0 && stat.state == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits up to 10 seconds until the child runs program (its exec has happened).
    bool waitForName(const std::string& name) const {
        // Right after the fork the child can still carry the name of the test program, so a
        // snapshot taken too early would miss it.
        for (int i = 0; i < 1000; ++i) {
            platform::ProcessStat stat;
            if (platform::ProcessSource::system().readStat(pid(), stat) == 0 && stat.name == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Declared first and therefore destroyed last among the members, after the destructor's body
    // has used the process structure tied to it.
    util::AprPool pool_;
    apr_proc_t process_{};
    bool started_ = false;
    bool reaped_ = false;
};

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests need no check of
        // their own.
        if (access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "/bin/sleep is missing";
        tag_ = std::to_string(getpid());
        // Four letters and, for example, a seven-digit pid make 11 characters. A longer name would
        // be cut by the kernel, and waitForName would never see it.
        linkName_ = "qvmk" + tag_;  // within the kernel's 15-character name
        link_ = scratch_.file(linkName_);
        // The kernel names a process after the path it was started by and not after the link's
        // target, so this child shows up under the link's name.
        ASSERT_EQ(0, symlink("/bin/sleep", link_.c_str()));
    }

    std::string tag_;
    std::string linkName_;
    std::string link_;
    testsupport::ScratchDirectory scratch_{"qvprocmetrics"};
};

TEST_F(ChildProcessTest, MatchesChildrenByNameAndCommandLineWithCaseRules) {
    const std::string marker = "qvMarkerArg" + tag_;
    // Each child can be found by one part of the pattern only: this one carries the link's name,
    // the other is named "sleep" and has the marker in argv[0].
    Child byName(link_, link_);
    Child byCommandLine("/bin/sleep", marker);
    ASSERT_TRUE(byName.started() && byCommandLine.started());
    ASSERT_TRUE(byName.waitForName(linkName_));
    ASSERT_TRUE(byCommandLine.waitForName("sleep"));
    struct Case {
        const char* name;
        std::string pattern;
        bool nameFound;
        bool commandLineFound;
    };
    // Each element contains the pid of this run, which keeps processes of other runs out.
    // "Marker*" begins in the middle of "qvMarkerArg", so the match need not start at the
    // beginning of the text.
    const Case cases[] = {
        {"both", linkName_ + ";" + marker, true, true},
        {"wildcards", "q?mk" + tag_ + ";Marker*" + tag_, true, true},
        {"otherCase", "QVMK" + tag_ + ";qvmarkerarg" + tag_, false, false},
    };
    for (const Case& c : cases) {
        ProcessMetricsImpl metrics(nullptr);
        ASSERT_TRUE(metrics.setPattern(c.pattern.c_str()));
        ProcessMetricRecord record;
        metrics.getMetrics(record);
        ASSERT_FALSE(record.processInfo.hasError) << c.name;
        const ProcessInfo* named = findProcess(record, byName.pid());
        const ProcessInfo* commanded = findProcess(record, byCommandLine.pid());
        EXPECT_EQ(c.nameFound, named != nullptr) << c.name;
        EXPECT_EQ(c.commandLineFound, commanded != nullptr) << c.name;
        if (named != nullptr) {
            EXPECT_STREQ(linkName_.c_str(), named->name.c_str());
            // The arguments are joined with one blank: the link's path, then the 60 given to
            // sleep.
            EXPECT_EQ(link_ + " 60", std::string(named->commandLine.c_str()));
            // The child is sleeping, yet any state that is not an ended one is expected to read as
            // RUNNING here.
            EXPECT_EQ(util::ProcessState::RUNNING, named->state);
        }
        if (commanded != nullptr) {
            EXPECT_STREQ("sleep", commanded->name.c_str());
            EXPECT_EQ(marker + " 60", std::string(commanded->commandLine.c_str()));
        }
    }
}

TEST_F(ChildProcessTest, ZombieIsTerminatedAndAProcessEndingMidWalkIsUnknown) {
    Child zombie(link_, link_);
    // Both children use the same link, so a single pattern matches them and only their end
    // differs.
    Child ending(link_, link_);
    ASSERT_TRUE(zombie.started() && ending.started());
    ASSERT_TRUE(zombie.waitForName(linkName_));
    ASSERT_TRUE(ending.waitForName(linkName_));
    zombie.kill();
    // The child is killed but not reaped, so it stays listed as a zombie until its destructor
    // waits for it.
    ASSERT_TRUE(zombie.waitForState('Z'));

    EndingSource source;
    source.endBeforeRead = ending.pid();
    // Reaping as well as killing removes the process from the kernel's list, so the read that
    // follows finds nothing. A mere kill would leave a zombie and give TERMINATED instead of
    // UNKNOWN.
    source.onRead = [&ending] {
        ending.kill();
        ending.reap();
    };
    ProcessMetricsImpl metrics(nullptr, &source);
    ASSERT_TRUE(metrics.setPattern(linkName_.c_str()));
    ProcessMetricRecord record;
    metrics.getMetrics(record);
    ASSERT_FALSE(record.processInfo.hasError);

    const ProcessInfo* dead = findProcess(record, zombie.pid());
    ASSERT_NE(nullptr, dead);
    EXPECT_EQ(util::ProcessState::TERMINATED, dead->state);
    EXPECT_STREQ("", dead->commandLine.c_str());
    EXPECT_STREQ("Terminated", util::ProcessState::toString(dead->state).c_str());

    const ProcessInfo* gone = findProcess(record, ending.pid());
    ASSERT_NE(nullptr, gone) << "still matched by the name of the snapshot";
    EXPECT_EQ(util::ProcessState::UNKNOWN, gone->state);
    EXPECT_STREQ("", gone->commandLine.c_str());
    EXPECT_STREQ(linkName_.c_str(), gone->name.c_str());
}

// --- The mutex between the controller and the timer thread. ---

// A collection that holds the mutex until released.
class BlockingMetrics : public ProcessMetrics {
public:
    explicit BlockingMetrics(agent::BaseAgent* agent) : ProcessMetrics(agent::AgentMetricsOwner::of(agent), true) {}
    bool collect(String&) override {
        // getMetrics calls this with the mutex held, so staying inside keeps setPattern waiting on
        // the other thread.
        gate.holdInside();
        return true;
    }

    testsupport::Gate gate;
};

TEST(ProcessMetricsTest, SetPatternGivesUpAfterFiveSecondsAndKeepsTheOldPattern) {
    testsupport::MetricsTestAgent agent;
    BlockingMetrics metrics(&agent);
    ASSERT_TRUE(metrics.setPattern("old"));
    std::thread collector([&metrics] {
        ProcessMetricRecord record;
        metrics.getMetrics(record);
    });
    // Without this the new pattern could be applied before the collector has the mutex, and the
    // call would succeed.
    metrics.gate.waitUntilInside();
    const auto start = std::chrono::steady_clock::now();
    const bool applied = metrics.setPattern("new");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The collector is let go and joined before the checks, so getPatterns does not compete with
    // it for the mutex.
    metrics.gate.release();
    collector.join();
    EXPECT_FALSE(applied);
    // Half a second below the five seconds, to allow for timer tolerance; an upper bound could
    // fail on a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_EQ((std::set<std::string>{"old"}), elements(metrics.getPatterns()));
    EXPECT_TRUE(agent.capture().contains(
        "ProcessMetrics: Unable to acquire mutex - applying new pattern is ignored! (Collecting "
        "process metrics took too long or  is blocked?)"));
}

TEST(ProcessMetricsTest, RecordsStayConsistentWhilePatternsChange) {
    EndingSource source(fixtures + "proc-good");
    ProcessMetricsImpl metrics(nullptr, &source);
    // Each pattern text with the elements a process of its record may have matched.
    const std::vector<std::pair<std::string, std::set<std::string>>> patterns = {
        {"sh", {"sh"}}, {"defunct;kworker", {"defunct", "kworker"}}, {"Worker;job", {"Worker", "job"}}, {"", {}}};
    std::atomic<bool> stop{false};
    std::thread controller([&] {
        // The 400 rounds go through the four texts 100 times each. The empty one makes the metrics
        // switch between having and not having a pattern.
        for (int round = 0; round < 400; ++round) {
            EXPECT_TRUE(metrics.setPattern(patterns[round % patterns.size()].first.c_str()));
        }
        stop = true;
    });
    int checked = 0;
    // The second condition guarantees at least one checked record, even if the controller is done
    // before the first pass.
    while (!stop || checked == 0) {
        ProcessMetricRecord record;
        metrics.getMetrics(record);
        ++checked;
        // Expected before the first pattern is set and whenever the empty one is in force; any
        // other error fails the test.
        if (record.processInfo.hasError) {
            EXPECT_STREQ("Metric value not set!", record.processInfo.error.c_str());
            continue;
        }
        // The record names the pattern it was collected under, which selects the elements its
        // processes may carry.
        const std::string text = record.processPatternString.c_str();
        const std::set<std::string>* allowed = nullptr;
        for (const auto& p : patterns) {
            if (p.first == text) allowed = &p.second;
        }
        ASSERT_NE(nullptr, allowed) << text;
        for (util::Map<int32_t, ProcessInfo>::Iterator it(record.processInfo.processes); it.hasNext();) {
            const ProcessInfo& info = it.next().second;
            for (const std::string& element : elements(info.matchedPatterns)) {
                // A record under "Worker;job" may hold only those two elements. Finding "sh" there
                // would mean that the pattern changed in the middle of a collection.
                EXPECT_EQ(1u, allowed->count(element)) << element << " under '" << text << "'";
            }
        }
    }
    controller.join();
}

}  // namespace
