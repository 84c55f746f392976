// The launcher program installed as qvhostagent, in console mode against the collector stand-in:
// host metrics from the host agent it runs through the bootstrap, the stop on SIGINT, the
// restart the collector asks for, and the bound on restarts when it asks at every connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using testsupport::CollectorStandIn;
using testsupport::ScratchDirectory;

// An installation: <root>/agent/lib64/qvhostagent (a copy of the launcher: the program learns
// its name from its file) beside the agent library.
class Installation {
public:
    Installation() {
        std::filesystem::create_directories(lib());
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(QV_AGENT_CORE_LIBRARY, lib() + "/libqvagentcore.so");
        chmod(program().c_str(), 0755);
    }
    std::string lib() const { return scratch_.file("agent/lib64"); }
    std::string program() const { return lib() + "/qvhostagent"; }
    std::string file(const std::string& name) const { return scratch_.file(name); }
    // The agent's log files (named after "agent.log", with process id and index), in name order.
    std::string agentLog() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("agent", 0) == 0 && name.find(".log") != std::string::npos) names.push_back(entry.path());
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) text += testsupport::readWholeFile(name);
        return text;
    }

private:
    ScratchDirectory scratch_{"qvlauncher"};
};

class QvHostAgentTest : public ::testing::Test {
protected:
    // The program's service state and event log go to the installation.
    QvHostAgentTest()
        : pool_(static_cast<apr_pool_t*>(nullptr), "QvHostAgentTest"), process_(nullptr, pool_.getPool()) {
        setenv("QV_SERVICE_STATE_DIR", install_.file("services").c_str(), 1);
    }
    ~QvHostAgentTest() override {
        process_.sendSignal(SIGKILL);
        process_.waitForExitWithin(10000);
        unsetenv("QV_SERVICE_STATE_DIR");
    }

    // The program in the background, its standard error into a file.
    void start(const CollectorStandIn& standIn) {
        const std::string command =
            "exec '" + install_.program() + "' server=127.0.0.1:" + std::to_string(standIn.port()) +
            " storage=" + install_.file("storage") + " nobootstrap=true logfile=" + install_.file("agent.log") +
            " loglevel=info loglevelcon=none 2>'" + install_.file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
    }
    bool waitForLog(const std::string& text, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (install_.agentLog().find(text) != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    }
    std::string standardError() const { return testsupport::readWholeFile(install_.file("stderr")); }

    Installation install_;
    util::AprPool pool_;
    util::AprProcess process_;
};

TEST_F(QvHostAgentTest, ReportsHostMetricsAndStopsOnInterrupt) {
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    start(standIn);
    ASSERT_TRUE(standIn.waitForFrames("event", 1, 30));
    ASSERT_TRUE(standIn.waitFor(40, [](const CollectorStandIn& s) { return !s.frames("event", "HostMetric").empty(); }))
        << standIn.record() << standardError();
    EXPECT_FALSE(process_.waitForExitWithin(0));
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(SIGINT));
    ASSERT_TRUE(process_.waitForExitWithin(30000)) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    EXPECT_NE(std::string::npos, install_.agentLog().find("Stopping HostAgent Service...")) << install_.agentLog();
}

TEST_F(QvHostAgentTest, RestartCommandStartsTheServiceAgain) {
    CollectorStandIn standIn(R"({"channels": {"Controller": [{"commands": [{"command": 109, "delay": 0.5}]},
                                                            {"commands": []}]}})");
    ASSERT_TRUE(standIn.ready());
    start(standIn);
    ASSERT_TRUE(waitForLog("HostAgent terminated, return code: 23", 60)) << install_.agentLog() << standardError();
    // The second run connects its controller and goes on until it is stopped.
    auto controllerSessions = [](const CollectorStandIn& s) {
        size_t count = 0;
        for (const std::string& frame : s.frames("part2"))
            count += CollectorStandIn::field(frame, "channelName") == "\"Controller\"";
        return count;
    };
    ASSERT_TRUE(standIn.waitFor(60, [&](const CollectorStandIn& s) { return controllerSessions(s) >= 2; }))
        << standIn.record() << standardError();
    EXPECT_FALSE(process_.waitForExitWithin(1000)) << standardError();
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    ASSERT_TRUE(process_.waitForExitWithin(30000)) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    const std::string log = install_.agentLog();
    // Each run writes its own log file: the second run's ended with the stop.
    EXPECT_NE(std::string::npos, log.find("HostAgent terminated, return code: 0")) << log;
}

// A collector that commands a restart at every connection: three restarts, then the fourth run's
// agent refuses the command with one warning and goes on reporting.
TEST_F(QvHostAgentTest, CommandedRestartsStopAtTheLimitAndTheAgentKeepsRunning) {
    CollectorStandIn standIn(R"({"channels": {"Controller": {"commands": [{"command": 109, "delay": 0.3}]}}})");
    ASSERT_TRUE(standIn.ready());
    start(standIn);
    const std::string refusal = "Restart requested by the collector refused: the agent was restarted 3 times within "
                                "10 minutes; it keeps running until the service is started again";
    ASSERT_TRUE(waitForLog(refusal, 150)) << install_.agentLog() << standardError();
    // The refused command is answered 500 and the agent stays connected: its metrics go on.
    auto refused = [](const CollectorStandIn& s) {
        for (const std::string& frame : s.frames("controllerReply"))
            if (CollectorStandIn::field(frame, "status") == "500") return true;
        return false;
    };
    ASSERT_TRUE(standIn.waitFor(30, refused)) << standIn.record();
    const size_t metrics = standIn.frames("event", "HostMetric").size();
    ASSERT_TRUE(standIn.waitFor(40, [&](const CollectorStandIn& s) {
        return s.frames("event", "HostMetric").size() > metrics;
    })) << standIn.record() << standardError();
    EXPECT_FALSE(process_.waitForExitWithin(0)) << standardError();
    EXPECT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
    ASSERT_TRUE(process_.waitForExitWithin(30000)) << standardError();
    EXPECT_EQ(0, process_.getExitCode()) << standardError();
    const std::string log = install_.agentLog();
    size_t restarts = 0;
    for (size_t at = log.find("HostAgent terminated, return code: 23"); at != std::string::npos;
         at = log.find("HostAgent terminated, return code: 23", at + 1))
        ++restarts;
    EXPECT_EQ(3u, restarts) << log;
    size_t warnings = 0;
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++warnings;
    EXPECT_EQ(1u, warnings) << log;
    EXPECT_EQ(std::string::npos, standardError().find("Too many restart tries")) << standardError();
}

}  // namespace
