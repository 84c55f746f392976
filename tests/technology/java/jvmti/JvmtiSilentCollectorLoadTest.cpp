// A real JDK 17 virtual machine runs qvtest.LoadApp (threads that define copies of qvtest.Plain,
// each in a new class loader, and time each definition) with the test build of the agent core,
// while the collector stand-in is stopped (SIGSTOP) after the program has started. No class
// load waits longer than the channel's answer bound (2 s, plus a margin for a busy machine), the
// load takes at most 1.3 times what it takes without the agent plus that bound, and after SIGCONT
// the copies that loaded untransformed pass the collector again and are retransformed (the agent
// asks for the capability without any flag); when the collector does not allow the capability
// they stay as they loaded, and the log says why.
//
// qvtest.PauseApp loads three classes at once on three threads while the channel does not answer
// (the stand-in stopped, or answers for these classes that come 1.5 s late, so that each holds
// the channel nearly the whole bound): each load waits at most the bound, not one after the
// other, and once the channel answers again the classes are retransformed: the calls of their
// methods reach the stand-in as sensor events.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/ChildProgram.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/JavaChild.h"
#include "support/base/ScratchDirectory.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

const std::string FIXTURES = std::string(QV_BINARY_DIR) + "/java-fixtures";
constexpr int THREADS = 4;
constexpr int PER_THREAD = 50;
constexpr int CLASSES = THREADS * PER_THREAD;
// The channel's answer bound and what a busy machine adds to it (the run with the agent and the
// run without it may meet different loads), far below the socket time-out of 30 s a load waited
// without the bound.
constexpr long BOUND_MS = 2000;
constexpr long MARGIN_MS = 5000;

// A shell command's child, stopped at the end of the scope unless it ended by itself.
class ShellChild {
public:
    explicit ShellChild(const std::string& command) {
        apr_pool_create(&pool_, nullptr);
        running_ = testsupport::startShell(&process_, command, pool_);
    }
    ~ShellChild() {
        if (running_) testsupport::stopChild(&process_);
        apr_pool_destroy(pool_);
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    bool started() const { return running_; }
    // Waits at most 60 s for the child's end; true with its exit code when it ended.
    bool waitForEnd(int& exitCode) {
        apr_exit_why_e why = APR_PROC_EXIT;
        apr_status_t status = APR_CHILD_NOTDONE;
        for (int i = 0; i < 600 && status == APR_CHILD_NOTDONE; ++i) {
            status = apr_proc_wait(&process_, &exitCode, &why, APR_NOWAIT);
            if (status == APR_CHILD_NOTDONE) apr_sleep(apr_time_from_msec(100));
        }
        running_ = running_ && status != APR_CHILD_DONE;
        return status == APR_CHILD_DONE;
    }

private:
    apr_pool_t* pool_ = nullptr;
    apr_proc_t process_{};
    bool running_ = false;
};

// The done file's figures; -1 when they could not be read.
struct LoadFigures {
    long work = -1;
    long max = -1;
    long classes = -1;
};

LoadFigures figuresOf(const std::string& text) {
    LoadFigures figures;
    if (std::sscanf(text.c_str(), "work=%ld max=%ld classes=%ld", &figures.work, &figures.max, &figures.classes) != 3) {
        return LoadFigures();
    }
    return figures;
}

bool waitForFile(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (!testsupport::readWholeFile(path).empty()) return true;
        apr_sleep(apr_time_from_msec(50));
    }
    return false;
}

// The files of one run of LoadApp, in scratch under prefix.
struct LoadFiles {
    LoadFiles(const ScratchDirectory& scratch, const std::string& prefix)
        : ready(scratch.file(prefix + "ready")),
          go(scratch.file(prefix + "go")),
          done(scratch.file(prefix + "done")),
          finish(scratch.file(prefix + "finish")) {}
    std::vector<std::string> arguments() const {
        return {"qvtest.LoadApp", ready, go, done, finish, std::to_string(THREADS), std::to_string(PER_THREAD)};
    }
    std::string ready, go, done, finish;
};

size_t plainRequests(const CollectorStandIn& standIn) {
    size_t n = 0;
    for (const std::string& frame : standIn.frames("request")) {
        if (CollectorStandIn::field(frame, "request") == "3" &&
            CollectorStandIn::field(frame, "className") == "\"qvtest/Plain\"") {
            ++n;
        }
    }
    return n;
}

// A stand-in script whose collector allows every capability but the two of retransformation.
std::string withoutRetransformation() {
    std::string bits;
    for (int bit = 0; bit < 128; ++bit) {
        if (bit == 37 || bit == 38) continue;  // can_retransform_classes, can_retransform_any_class
        bits += (bits.empty() ? "" : ", ") + std::to_string(bit);
    }
    return R"({"channels": {"Instrumentation": {"allowedSets": {"1": [)" + bits + "]}}}}";
}

struct Case {
    const char* name;
    bool retransforms;  // the collector allows can_retransform_classes
};

class JvmtiSilentCollectorLoadTest : public ::testing::TestWithParam<Case> {};

TEST_P(JvmtiSilentCollectorLoadTest, ClassLoadsDoNotWaitAndAreRetransformedOnceTheCollectorAnswers) {
    const Case& c = GetParam();
    ScratchDirectory scratch{"qvsilentload"};

    // The same program without the agent.
    const LoadFiles base(scratch, "base-");
    testsupport::writeWholeFile(base.go, "go");
    testsupport::writeWholeFile(base.finish, "finish");
    std::vector<std::string> plainRun = {QV_JAVA, "-cp", FIXTURES};
    for (const std::string& argument : base.arguments()) plainRun.push_back(argument);
    const testsupport::ChildResult baseline =
        testsupport::runChild(plainRun, testsupport::jvmSanitizerEnvironment(), std::string(), 120);
    ASSERT_EQ(0, baseline.exitStatus) << baseline.output;
    const LoadFigures without = figuresOf(testsupport::readWholeFile(base.done));
    ASSERT_GE(without.work, 0) << baseline.output;

    CollectorStandIn standIn(c.retransforms ? std::string() : withoutRetransformation());
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const LoadFiles run(scratch, "agent-");
    const std::string output = scratch.file("output");
    // ctimeout=2: the instrumentor thread looks at the channel every 2 s.
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                ",agentname=loadapp,loglevelcon=off,loglevelfile=fine,wait=10,ctimeout=2";
    std::string command = testsupport::jvmShellPrefix() +
                          " '" QV_JAVA "' '-agentpath:" + std::string(QV_AGENT_CORE_TESTVM_LIBRARY) + "=" + options +
                          "' -cp '" + FIXTURES + "'";
    for (const std::string& argument : run.arguments()) command += " '" + argument + "'";
    command += " > '" + output + "' 2>&1";
    ShellChild program(command);
    ASSERT_TRUE(program.started());
    auto agentLog = [&scratch] { return testsupport::agentLogText(scratch.path(), "loadapp"); };

    ASSERT_TRUE(waitForFile(run.ready, 60)) << testsupport::readWholeFile(output) << agentLog();
    ASSERT_TRUE(standIn.waitFor(30, [](const CollectorStandIn& s) { return plainRequests(s) >= 1; }))
        << "the first copy went through the collector\n"
        << standIn.record();
    ASSERT_TRUE(standIn.suspend());
    testsupport::writeWholeFile(run.go, "go");
    ASSERT_TRUE(waitForFile(run.done, 90)) << testsupport::readWholeFile(output) << agentLog();
    const LoadFigures with = figuresOf(testsupport::readWholeFile(run.done));
    ASSERT_EQ(CLASSES, with.classes) << testsupport::readWholeFile(run.done);
    EXPECT_LE(with.max, BOUND_MS + MARGIN_MS) << "no class load waits beyond the bound";
    EXPECT_LE(with.work, without.work * 13 / 10 + BOUND_MS + MARGIN_MS)
        << "with the agent " << with.work << " ms, without " << without.work << " ms";
    EXPECT_NE(std::string::npos, agentLog().find("Instrumentor channel did not answer within 2000 ms")) << agentLog();
    const size_t beforeResume = plainRequests(standIn);

    // The collector goes on: the copies that loaded untransformed reach it, and the virtual
    // machine takes the collector's answers.
    ASSERT_TRUE(standIn.resume());
    auto logWaitFor = [&agentLog](const char* fragment) {
        for (int i = 0; i < 900; ++i) {
            if (agentLog().find(fragment) != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    };
    EXPECT_TRUE(logWaitFor("Instrumentor channel answers again")) << agentLog();
    if (c.retransforms) {
        EXPECT_TRUE(standIn.waitFor(
            90, [](const CollectorStandIn& s) { return plainRequests(s) >= static_cast<size_t>(1 + CLASSES); }))
            << "before SIGCONT " << beforeResume << " requests for qvtest/Plain, now " << plainRequests(standIn) << "\n"
            << agentLog();
        EXPECT_TRUE(logWaitFor("Successfully transformed")) << agentLog();
    }
    testsupport::writeWholeFile(run.finish, "finish");
    int exitCode = -1;
    ASSERT_TRUE(program.waitForEnd(exitCode)) << "the program ends after the finish file";
    EXPECT_EQ(0, exitCode) << testsupport::readWholeFile(output);
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(output).find("load: end"));

    const std::string text = agentLog();
    EXPECT_EQ(std::string::npos, text.find("Could not retransform classes")) << text;
    EXPECT_EQ(std::string::npos, text.find("Caught exception")) << text;
    if (!c.retransforms) {
        EXPECT_NE(std::string::npos, text.find("(capability can_retransform_classes not available)")) << text;
        EXPECT_NE(std::string::npos, text.find("Capability can_retransform_classes not available.")) << text;
        EXPECT_EQ(std::string::npos, text.find("About to retransform")) << text;
        EXPECT_EQ(2u, plainRequests(standIn)) << "the first copy and the one whose answer came late\n"
                                              << standIn.record();
    }
}

INSTANTIATE_TEST_SUITE_P(Capability, JvmtiSilentCollectorLoadTest,
                         ::testing::Values(Case{"Retransformable", true}, Case{"NotRetransformable", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The files of one run of PauseApp.
struct PauseFiles {
    explicit PauseFiles(const ScratchDirectory& scratch)
        : ready(scratch.file("ready")),
          go(scratch.file("go")),
          done(scratch.file("done")),
          call(scratch.file("call")),
          finish(scratch.file("finish")) {}
    std::string ready, go, done, call, finish;
};

const char* const PAUSED_CLASSES[] = {"qvtest/PauseA", "qvtest/PauseB", "qvtest/PauseC"};

// The sensor ids the stand-in gave the methods of className (internal form).
std::set<std::string> sensorIds(const CollectorStandIn& standIn, const std::string& className) {
    std::set<std::string> ids;
    for (const std::string& frame : standIn.frames("request")) {
        if (CollectorStandIn::field(frame, "className") != "\"" + className + "\"") continue;
        for (size_t at = frame.find("\"id\": "); at != std::string::npos; at = frame.find("\"id\": ", at + 1)) {
            const size_t from = at + 6;
            const size_t to = frame.find_first_not_of("0123456789", from);
            ids.insert(frame.substr(from, to - from));
        }
    }
    return ids;
}

// True when a MethodEntry event of one of className's methods has arrived.
bool sensorCallArrived(const CollectorStandIn& standIn, const std::string& className) {
    const std::set<std::string> ids = sensorIds(standIn, className);
    for (const std::string& frame : standIn.frames("event", "MethodEntry")) {
        if (ids.count(CollectorStandIn::field(frame, "methodId")) != 0) return true;
    }
    return false;
}

struct PauseCase {
    const char* name;
    bool suspend;           // SIGSTOP while the classes load
    const char* transforms; // the stand-in's transforms rule
};

class JvmtiPausedClassLoadTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(JvmtiPausedClassLoadTest, ClassesLoadedDuringAPauseWaitSideBySideAndAreTransformedAfterwards) {
    const PauseCase& c = GetParam();
    ScratchDirectory scratch{"qvpausedload"};
    CollectorStandIn::Options standInOptions;
    standInOptions.script =
        std::string(R"({"channels": {"Instrumentation": {"sensors": ["qvtest.PauseA.*", "qvtest.PauseB.*", )"
                    R"("qvtest.PauseC.*"], "transforms": )") +
        c.transforms + "}}}";
    standInOptions.instrumenter = true;
    CollectorStandIn standIn(standInOptions);
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const PauseFiles files(scratch);
    const std::string output = scratch.file("output");
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                ",agentname=pauseapp,loglevelcon=off,loglevelfile=fine,wait=10,ctimeout=2";
    std::string command = testsupport::jvmShellPrefix() + " '" QV_JAVA "' '-agentpath:" +
                          std::string(QV_AGENT_CORE_TESTVM_LIBRARY) + "=" + options + "' -cp '" + FIXTURES +
                          "' qvtest.PauseApp";
    for (const std::string* file : {&files.ready, &files.go, &files.done, &files.call, &files.finish}) {
        command += " '" + *file + "'";
    }
    command += " > '" + output + "' 2>&1";
    ShellChild program(command);
    ASSERT_TRUE(program.started());
    auto agentLog = [&scratch] { return testsupport::agentLogText(scratch.path(), "pauseapp"); };
    auto logWaitFor = [&agentLog](const char* fragment) {
        for (int i = 0; i < 900; ++i) {
            if (agentLog().find(fragment) != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    };

    ASSERT_TRUE(waitForFile(files.ready, 60)) << testsupport::readWholeFile(output) << agentLog();
    if (c.suspend) {
        ASSERT_TRUE(standIn.suspend());
    }
    testsupport::writeWholeFile(files.go, "go");
    ASSERT_TRUE(waitForFile(files.done, 90)) << testsupport::readWholeFile(output) << agentLog();
    long total = -1;
    long max = -1;
    ASSERT_EQ(2, std::sscanf(testsupport::readWholeFile(files.done).c_str(), "total=%ld max=%ld", &total, &max));
    // Side by side the three loads take about one bound; one after the other, about three.
    EXPECT_LE(max, BOUND_MS + 1500) << "no class load waits beyond the bound";
    EXPECT_LE(total, 2 * BOUND_MS) << "the three loads do not wait one after the other";
    if (c.suspend) {
        ASSERT_TRUE(standIn.resume());
    }

    // Once the channel answers again the classes are retransformed, and their methods' calls
    // reach the collector.
    testsupport::writeWholeFile(files.call, "call");
    EXPECT_TRUE(logWaitFor("Instrumentor channel answers again")) << agentLog();
    for (const char* className : PAUSED_CLASSES) {
        EXPECT_TRUE(standIn.waitFor(90, [className](const CollectorStandIn& s) {
            return sensorCallArrived(s, className);
        })) << className << " runs instrumented\n"
            << standIn.record() << agentLog();
    }
    testsupport::writeWholeFile(files.finish, "finish");
    int exitCode = -1;
    ASSERT_TRUE(program.waitForEnd(exitCode)) << "the program ends after the finish file";
    EXPECT_EQ(0, exitCode) << testsupport::readWholeFile(output);
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(output).find("pause: called true"))
        << testsupport::readWholeFile(output);
    const std::string text = agentLog();
    EXPECT_EQ(std::string::npos, text.find("Could not retransform classes")) << text;
    EXPECT_EQ(std::string::npos, text.find("Caught exception")) << text;
}

INSTANTIATE_TEST_SUITE_P(Pause, JvmtiPausedClassLoadTest,
                         ::testing::Values(PauseCase{"CollectorStopped", true, "{}"},
                                           PauseCase{"SlowAnswersHoldTheChannel", false,
                                                     R"({"qvtest/PauseA": {"pauseAfter": 1, "pauseSeconds": 1.5},)"
                                                     R"( "qvtest/PauseB": {"pauseAfter": 1, "pauseSeconds": 1.5},)"
                                                     R"( "qvtest/PauseC": {"pauseAfter": 1, "pauseSeconds": 1.5}})"}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

}  // namespace
