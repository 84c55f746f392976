// A real JDK 17 virtual machine runs the agent core against the collector stand-in: the capability
// and event sets exchanged (kinds 1 and 3) without a connection, with a collector that allows no
// event, with jdwp on the command line and with instrumentation disabled or enabled (the test
// build of the library); then the callbacks: a class of a throw-away loader unloaded, the listing
// of a data-dump request (SIGQUIT), and running out of heap twice within 5 seconds.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/LogCapture.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";

// Capability bits (the JVMTI structure's order) and event numbers the cases look at.
constexpr int REDEFINE = 9, SUSPEND = 20, ALL_CLASS_HOOK = 26, GC_EVENTS = 31, OBJECT_FREE = 32;
// The two sets do not overlap. With instrumentation enabled the agent is expected to possess their
// 13 events together, with it disabled only the seven of ALWAYS_EVENTS.
const std::set<int> INSTRUMENTATION_EVENTS = {54, 55, 56, 81, 82, 83};
const std::set<int> ALWAYS_EVENTS = {50, 51, 52, 53, 57, 71, 80};

int countOf(const std::string& text, const std::string& fragment) {
    int n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// The numbers of a JSON list of integers.
std::set<int> numbers(const std::string& list) {
    std::set<int> out;
    // The loop header has no step because both branches advance i themselves. For "[54, 55]" the
    // bracket is skipped, stoi reads 54 and sets end to 2, and i moves from 1 to 3. Signs are
    // skipped like any other character, and "[]" gives an empty set.
    for (size_t i = 0; i < list.size();) {
        if (std::isdigit(static_cast<unsigned char>(list[i]))) {
            size_t end = i;
            out.insert(std::stoi(list.substr(i), &end));
            i += end;
        } else {
            ++i;
        }
    }
    return out;
}

// The first set is taken by value, so the constants passed in stay unchanged.
std::set<int> unite(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class JvmtiNegotiationJvmTest : public ::testing::Test {
protected:
    // A new stand-in with script, and a new storage directory.
    void start(const std::string& script) {
        standIn.reset();
        scratch.reset(new ScratchDirectory("qvnegotiation"));
        standIn.reset(new CollectorStandIn(script));
        ASSERT_TRUE(standIn->ready()) << standIn->output();
    }
    // The extra text is appended as it is and must begin with a comma. It comes last, so ",wait=0"
    // follows the default wait=10, and the test without a connection relies on the later value
    // taking effect.
    std::string options(const std::string& extra = "") const {
        return "server=127.0.0.1:" + std::to_string(standIn->port()) + ",storage=" + scratch->path() +
               ",agentname=negotiation,loglevelcon=off,loglevelfile=finest,wait=10" + extra;
    }
    std::string log() const { return testsupport::agentLogText(scratch->path(), "negotiation"); }
    // The stand-in's request frames of that code (and bitset kind).
    std::vector<std::string> requests(int request, int kind = -1) const {
        std::vector<std::string> out;
        for (const std::string& frame : standIn->frames("request")) {
            // The field helper returns the raw JSON text of a value, so numbers are compared as
            // strings here, and string values elsewhere are expected with their quotes. A negative
            // kind accepts frames of every kind.
            if (CollectorStandIn::field(frame, "request") != std::to_string(request)) continue;
            if (kind >= 0 && CollectorStandIn::field(frame, "kind") != std::to_string(kind)) continue;
            out.push_back(frame);
        }
        return out;
    }
    // The bits of the last possessed set of a kind the agent sent (request 13).
    std::set<int> possessed(int kind) const {
        const std::vector<std::string> sent = requests(13, kind);
        // The set holding -1 means that no such frame was sent, which differs from a frame with an
        // empty list. It cannot be confused with real data, since numbers() drops signs and never
        // returns a negative value.
        return sent.empty() ? std::set<int>{-1} : numbers(CollectorStandIn::field(sent.back(), "bits"));
    }
    bool waitForPossessed(int kinds) const {
        // The frames of kinds 1 and 3 are added up, so a value of 2 stands for one capability set
        // and one event set. Call this before possessed(), which looks only at what has arrived so
        // far.
        return standIn->waitFor(30, [this, kinds](const CollectorStandIn&) {
            return requests(13, 1).size() + requests(13, 3).size() >= static_cast<size_t>(kinds);
        });
    }
    // This returns only when the virtual machine has ended, so it suits programs that need no
    // signal from the test. Those that must be watched while running use Paused.
    testsupport::ChildResult runJava(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {QV_JAVA};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testsupport::runChild(command, testsupport::jvmSanitizerEnvironment());
    }

    // A virtual machine started in the background that pauses until go() (at most 60 s).
    struct Paused {
        apr_pool_t* pool = nullptr;
        apr_proc_t process{};
        std::string pid;
        std::string goFile;
        std::string outputFile;
        int exitCode = -1;
        // The go file lets the program continue, and the wait then blocks until it has ended and
        // fills exitCode, which is -1 until then. The pool is destroyed only afterwards because
        // the process record was set up with it; a null pool marks the work as done.
        void go() {
            testsupport::writeWholeFile(goFile, "go");
            apr_exit_why_e why = APR_PROC_EXIT;
            apr_proc_wait(&process, &exitCode, &why, APR_WAIT);
            apr_pool_destroy(pool);
            pool = nullptr;
        }
        // A failed assertion leaves the test early, and the waiting child would then remain
        // behind. The destructor releases and reaps it, unless go() has already run. The local
        // Paused dies before the fixture, so the scratch directory for the go file still exists.
        ~Paused() {
            if (pool != nullptr) go();
        }
    };
    // Starts NegotiationApp with arguments (already quoted) and the go file as its last one.
    void startWithGoFile(Paused& paused, const std::string& agentPath, const std::string& arguments) {
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&paused.pool, nullptr));
        paused.goFile = scratch->file("go");
        paused.outputFile = scratch->file("output");
        // Paths and the agent options are wrapped in single quotes for the shell, so none of them
        // may contain one. Both output streams go to one file, which the tests print when
        // something fails.
        std::string command = testsupport::jvmShellPrefix() + " '" QV_JAVA "' '" + agentPath + "' -cp '" + FIXTURES +
                              "' qvtest.NegotiationApp " + arguments + " '" + paused.goFile + "' > '" +
                              paused.outputFile + "' 2>&1";
        ASSERT_TRUE(testsupport::startShell(&paused.process, command, paused.pool));
    }
    void startPaused(Paused& paused, const std::string& agentPath) {
        const std::string pidFile = scratch->file("pid");
        startWithGoFile(paused, agentPath, "pause '" + pidFile + "'");
        // The program is taken as started once its pid file has content. The loop gives it up to
        // 300 times 100 ms, about 30 seconds, and the assertion then shows what the program
        // printed.
        for (int i = 0; i < 300 && paused.pid.empty(); ++i) {
            apr_sleep(apr_time_from_msec(100));
            paused.pid = testsupport::readWholeFile(pidFile);
        }
        ASSERT_FALSE(paused.pid.empty()) << testsupport::readWholeFile(paused.outputFile);
    }

    std::unique_ptr<CollectorStandIn> standIn;
    std::unique_ptr<ScratchDirectory> scratch;
};

// Without a connection (no wait for the collector at load) everything possible is allowed; the
// possessed sets reach the collector when the instrumentation channel connects later.
TEST_F(JvmtiNegotiationJvmTest, NoConnectionAllowsThePotentialSets) {
    start("");
    Paused paused;
    startPaused(paused, std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(",wait=0"));
    // The sets are awaited while the program is still paused, because the connection is made only
    // after load; if it were released first, it might end before they were sent.
    ASSERT_TRUE(waitForPossessed(2)) << standIn->record() << log();
    paused.go();
    EXPECT_EQ(0, paused.exitCode) << testsupport::readWholeFile(paused.outputFile);
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("No connection to server; setting default allowed capabilities")) << text;
    EXPECT_NE(std::string::npos, text.find("No connection to server; setting default allowed event notifications"));
    EXPECT_TRUE(requests(12).empty()) << "nothing asked without a connection";
    // No connection disables instrumentation: the instrumentation events and capabilities stay out.
    EXPECT_EQ(ALWAYS_EVENTS, possessed(3));
    // With no jdwp on the command line the agent keeps can_suspend, in contrast to the jdwp test
    // below. The class hook capability also stays, although its event is missing from the
    // possessed events.
    const std::set<int> capabilities = possessed(1);
    EXPECT_EQ(1u, capabilities.count(ALL_CLASS_HOOK));
    EXPECT_EQ(1u, capabilities.count(SUSPEND));
    for (int bit : {REDEFINE, OBJECT_FREE, GC_EVENTS}) EXPECT_EQ(0u, capabilities.count(bit)) << bit;
}

// The shipped library disables instrumentation on Java 17 (reason 17), the test build does not:
// the same exchange, with and without the instrumentation events and capabilities.
TEST_F(JvmtiNegotiationJvmTest, InstrumentationDisabledOrEnabled) {
    // Both libraries run the same program with the same options, so a difference in the possessed
    // sets comes from the library alone.
    const struct {
        const char* library;
        bool instrumentation;
    } rows[] = {{QV_AGENT_CORE_LIBRARY, false}, {QV_AGENT_CORE_TESTVM_LIBRARY, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.library);
        start("");
        testsupport::ChildResult result = runJava(
            {std::string("-agentpath:") + row.library + "=" + options(), "-cp", FIXTURES, "qvtest.NegotiationApp"});
        ASSERT_TRUE(waitForPossessed(2)) << standIn->record() << result.output;
        // Each potential set must be asked about exactly once; the frame at index 0 below depends
        // on this check.
        ASSERT_EQ(1u, requests(12, 1).size());
        ASSERT_EQ(1u, requests(12, 3).size());
        const std::set<int> potentialEvents = numbers(CollectorStandIn::field(requests(12, 3)[0], "bits"));
        // A size of 35 with 50 as the smallest and 84 as the largest number leaves no gap, since
        // 84 - 50 + 1 = 35. The three checks together prove that each event number in the range
        // was offered.
        EXPECT_EQ(35u, potentialEvents.size());
        EXPECT_EQ(50, *potentialEvents.begin());
        EXPECT_EQ(84, *potentialEvents.rbegin());
        const std::set<int> events = possessed(3);
        const std::set<int> capabilities = possessed(1);
        if (row.instrumentation) {
            EXPECT_EQ(unite(ALWAYS_EVENTS, INSTRUMENTATION_EVENTS), events);
            for (int bit : {REDEFINE, OBJECT_FREE, GC_EVENTS, ALL_CLASS_HOOK})
                EXPECT_EQ(1u, capabilities.count(bit)) << bit;
        } else {
            EXPECT_EQ(ALWAYS_EVENTS, events);
            for (int bit : {REDEFINE, OBJECT_FREE, GC_EVENTS}) EXPECT_EQ(0u, capabilities.count(bit)) << bit;
            EXPECT_EQ(1u, capabilities.count(ALL_CLASS_HOOK));
        }
        EXPECT_EQ(0, result.exitStatus) << result.output;
        EXPECT_EQ(std::string::npos, log().find("event not available")) << log();
        EXPECT_EQ(std::string::npos, log().find("Capability can_")) << "all potential at load";
    }
}

TEST_F(JvmtiNegotiationJvmTest, CollectorAllowingNoEvents) {
    start(R"({"channels": {"Instrumentation": {"allowedSets": {"3": []}}}})");
    testsupport::ChildResult result =
        runJava({std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(), "-cp", FIXTURES, "qvtest.NegotiationApp"});
    EXPECT_EQ(0, result.exitStatus) << result.output;
    ASSERT_TRUE(waitForPossessed(2)) << standIn->record();
    // An empty set is the expected value here; had no frame come, possessed() would have returned
    // the set with -1 and the check would fail.
    EXPECT_EQ(std::set<int>{}, possessed(3)) << "the empty possessed set is still sent";
    const std::string text = log();
    for (const char* warning :
         {"JVMTI based class load interception not available\nContinuing with uninstrumented program execution.",
          "JVMTI VMStart event not available", "JVMTI VMInit event not available", "JVMTI VMDeath event not available",
          "JVMTI ThreadStart event not available", "JVMTI ThreadEnd event not available",
          "JVMTI ClassLoad event not available", "JVMTI ClassPrepare event not available",
          "JVMTI DataDumpRequest event not available",
          "JVMTI ObjectFree event not available\nUnloaded classes won't be freed at the server and may cause memory "
          "problems.",
          "JVMTI GarbageCollectionStart event not available", "JVMTI GarbageCollectionFinish event not available",
          "JVMTI ResourceExchausted event not available"}) {
        // Each warning must appear exactly once, so a repeated message fails as well as a lost
        // one. Some texts span two lines and are first converted to the form they have in the log.
        EXPECT_EQ(1, countOf(text, testsupport::asLogged(warning))) << warning << "\n" << text;
    }
    EXPECT_EQ(0, countOf(text, "Exception event")) << "only with debugExceptionNative";
    EXPECT_EQ(std::string::npos, text.find("Agent_OnLoad returned")) << text;
}

// jdwp loaded after the agent still gets can_suspend: the agent, seeing jdwp on the command
// line, does not take it.
TEST_F(JvmtiNegotiationJvmTest, JdwpOnTheCommandLineLeavesSuspensionToIt) {
    start("");
    testsupport::ChildResult result =
        runJava({std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(),
                 "-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:0", "-cp", FIXTURES,
                 "qvtest.NegotiationApp"});
    EXPECT_EQ(0, result.exitStatus) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("JDWP unable to get necessary JVMTI capabilities"))
        << result.output;
    ASSERT_TRUE(waitForPossessed(2)) << standIn->record();
    // The potential set still contains the suspend bit, so the capability was available when the
    // agent asked. Its absence from the possessed set is therefore the agent's own restraint and
    // not a refusal by the virtual machine.
    EXPECT_EQ(1u, numbers(CollectorStandIn::field(requests(12, 1)[0], "bits")).count(SUSPEND)) << "potential";
    EXPECT_EQ(0u, possessed(1).count(SUSPEND));
    EXPECT_NE(std::string::npos,
              log().find("Capability can_suspend not available, this is often due to another agent running (e.g. "
                         "jdwp). Suspending threads might be unreliable."))
        << log();
}

TEST_F(JvmtiNegotiationJvmTest, ClassOfAThrowAwayLoaderUnloaded) {
    start("");
    Paused child;
    startWithGoFile(child, std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(), "unload '" + FIXTURES + "/'");
    // The unload report has to arrive while the program is still held, so that it stems from the
    // unloading and not from the end of the virtual machine. The result is only stored here and
    // checked after go(), which lets the child finish in either case.
    const bool told = standIn->waitFor(20, [this](const CollectorStandIn&) { return !requests(7).empty(); });
    child.go();
    const std::string output = testsupport::readWholeFile(child.outputFile);
    EXPECT_EQ(0, child.exitCode) << output;
    ASSERT_NE(std::string::npos, output.find("unloaded=true")) << output;
    ASSERT_TRUE(told) << standIn->record() << log();
    const std::vector<std::string> unloaded = requests(7);
    ASSERT_EQ(1u, unloaded.size()) << standIn->record();
    EXPECT_EQ("\"qvtest/Unloadable\"", CollectorStandIn::field(unloaded[0], "className"));
}

TEST_F(JvmtiNegotiationJvmTest, DataDumpRequestListsTheClasses) {
    start("");
    Paused paused;
    startPaused(paused, std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" +
                            options(",debugDataDumpRequestLoadedClassesInformationNative=true,"
                                    "debugDataDumpRequestClassInformationNative=true"));
    // A Java virtual machine does not end on SIGQUIT but treats it as a request for a dump, which
    // raises the agent's data-dump event. The pid comes from the file the program itself wrote.
    ASSERT_EQ(0, kill(std::atoi(paused.pid.c_str()), SIGQUIT));
    // The dump is written in the other process at its own pace, so the log is read again every 100
    // ms, for at least 30 seconds in all, until the line about array and primitive classes shows
    // up.
    const bool listed = [this] {
        for (int i = 0; i < 300; ++i) {
            if (log().find("array / primitive classes loaded") != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    }();
    paused.go();
    ASSERT_TRUE(listed) << log();
    const std::string text = log();
    for (const char* fragment :
         {" ClassInfos", " ClassLoader", "Loaded classes overview [", "C 'java/lang/Object'", "I 'java/lang/Runnable'",
          "C 'qvtest/NegotiationApp' loaded by 'jdk/internal/loader/ClassLoaders$AppClassLoader@",
          "c 'qvtest/Unlinked' loaded by 'jdk/internal/loader/ClassLoaders$AppClassLoader@"}) {
        EXPECT_NE(std::string::npos, text.find(fragment)) << fragment << "\n" << text;
    }
    // The binary name of an array class begins with a bracket, so a quoted name starting with one
    // would reveal an array in the listing.
    EXPECT_EQ(std::string::npos, text.find("'[")) << "arrays are not listed";
    EXPECT_EQ(0, paused.exitCode);
}

// Two heap exhaustions at once: the first asks the collector (request 28) and follows its answer,
// the second, within 5 s, only logs that it is ignored.
TEST_F(JvmtiNegotiationJvmTest, ResourceExhaustedOncePerWindow) {
    // The two answers are tested as wholes: one must lead to the line about not creating a dump,
    // the other to the line about creating it. What each single element contributes is not
    // separated here.
    const struct {
        const char* answer;
        const char* line;
    } rows[] = {{"[0, 1, 1, 1]", "Got ResourceExhausted Notification: Java heap space, not creating Memory Dump"},
                {"[1, 1, 0, 0]", "Creating Memory Dump upon ResourceExhausted Notification: Java heap space"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        start(std::string(R"({"channels": {"Instrumentation": {"resourceAnswer": )") + row.answer + "}}}");
        testsupport::ChildResult result =
            runJava({"-Xmx24m", std::string("-agentpath:") + QV_AGENT_CORE_TESTVM_LIBRARY + "=" + options(), "-cp", FIXTURES,
                     "qvtest.NegotiationApp", "oom", "2"});
        EXPECT_EQ(0, result.exitStatus) << result.output;
        EXPECT_NE(std::string::npos, result.output.find("oom=2")) << result.output;
        const std::vector<std::string> reports = requests(28);
        // The program runs out of heap twice, as "oom=2" confirms, yet only one request may reach
        // the collector.
        ASSERT_EQ(1u, reports.size()) << standIn->record();
        EXPECT_EQ("3", CollectorStandIn::field(reports[0], "flags"));
        EXPECT_EQ("\"Java heap space\"", CollectorStandIn::field(reports[0], "text"));
        // The report describes what happened before this exhaustion: none so far, hence a count of
        // 0, and no earlier time to measure from, hence -1 seconds.
        EXPECT_EQ("0", CollectorStandIn::field(reports[0], "exhaustionCount"));
        EXPECT_EQ("-1", CollectorStandIn::field(reports[0], "secondsSinceHeapExhaustion"));
        const std::string text = log();
        EXPECT_EQ(1, countOf(text, row.line)) << text;
        EXPECT_EQ(1, countOf(text, "Ignoring ResourceExhausted, timeDiff=")) << text;
    }
}

}  // namespace
