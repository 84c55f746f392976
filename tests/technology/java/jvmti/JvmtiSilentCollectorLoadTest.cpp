// A real JDK 17 virtual machine runs qvtest.LoadApp (threads that define copies of qvtest.Plain,
// each in a new class loader, and time each definition) with the test build of the agent core,
// while the collector stand-in is stopped (SIGSTOP) after the program has started. No class
// load waits longer than the channel's answer bound (2 s, plus a margin for a busy machine), the
// load takes at most 1.3 times what it takes without the agent plus that bound, and after SIGCONT
// the copies that loaded untransformed pass the collector again and are retransformed; without
// the capability to retransform they stay as they loaded, and the log says why.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/ChildProgram.h"
#include "support/CollectorStandIn.h"
#include "support/JavaChild.h"
#include "support/ScratchDirectory.h"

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

struct Case {
    const char* name;
    const char* options;  // more agent options
    bool retransforms;    // the agent holds can_retransform_classes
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

    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    const LoadFiles run(scratch, "agent-");
    const std::string output = scratch.file("output");
    // ctimeout=2: the instrumentor thread looks at the channel every 2 s.
    const std::string options = "server=127.0.0.1:" + std::to_string(standIn.port()) + ",storage=" + scratch.path() +
                                ",agentname=loadapp,loglevelcon=off,loglevelfile=fine,wait=10,ctimeout=2" + c.options;
    std::string command = testsupport::jvmShellPrefix() +
                          " '" QV_JAVA "' '-agentpath:" + std::string(QV_AGENT_CORE_TESTVM_LIBRARY) + "=" + options +
                          "' -cp '" + FIXTURES + "'";
    for (const std::string& argument : run.arguments()) command += " '" + argument + "'";
    command += " > '" + output + "' 2>&1";
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_proc_t process{};
    ASSERT_TRUE(testsupport::startShell(&process, command, pool));
    struct Ender {
        apr_proc_t* process;
        apr_pool_t* pool;
        bool running = true;
        ~Ender() {
            if (running) testsupport::stopChild(process);
            apr_pool_destroy(pool);
        }
    } ender{&process, pool};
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
    apr_exit_why_e why = APR_PROC_EXIT;
    apr_status_t status = APR_CHILD_NOTDONE;
    for (int i = 0; i < 600 && status == APR_CHILD_NOTDONE; ++i) {
        status = apr_proc_wait(&process, &exitCode, &why, APR_NOWAIT);
        if (status == APR_CHILD_NOTDONE) apr_sleep(apr_time_from_msec(100));
    }
    ASSERT_EQ(APR_CHILD_DONE, status) << "the program ends after the finish file";
    ender.running = false;
    EXPECT_EQ(0, exitCode) << testsupport::readWholeFile(output);
    EXPECT_NE(std::string::npos, testsupport::readWholeFile(output).find("load: end"));

    const std::string text = agentLog();
    EXPECT_EQ(std::string::npos, text.find("Could not retransform classes")) << text;
    EXPECT_EQ(std::string::npos, text.find("Caught exception")) << text;
    if (!c.retransforms) {
        EXPECT_NE(std::string::npos, text.find("(capability can_retransform_classes not available)")) << text;
        EXPECT_EQ(std::string::npos, text.find("About to retransform")) << text;
        EXPECT_EQ(2u, plainRequests(standIn)) << "the first copy and the one whose answer came late\n"
                                              << standIn.record();
    }
}

INSTANTIATE_TEST_SUITE_P(Capability, JvmtiSilentCollectorLoadTest,
                         ::testing::Values(Case{"Retransformable", ",debugRetransformNative=true", true},
                                           Case{"NotRetransformable", "", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
