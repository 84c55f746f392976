// The launcher program installed as qvwsagent runs the web-server master from its library, with an
// ini file of its own, against the collector stand-in and a web-server module of the tests (the
// module peer, a separate process on the same agent tree): the collector's capture setting
// reaches the module once the initial setup is complete, every metrics pass raises the trigger
// word and the module's report comes back as a WebserverMetrics event (the first pass takes the
// baseline), and the restart command makes the run end with 23 and the launcher start it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/HttpGet.h"
#include "support/base/ScratchDirectory.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using testsupport::CollectorStandIn;

// <root>/agent/lib64/qvwsagent (a copy of the launcher) beside libqvwsagent.so, the ini in
// <root>/agent/conf, the logs in <root>/log.
class Installation {
public:
    explicit Installation(const CollectorStandIn& standIn) : port_(testsupport::freeLoopbackUdpPort()) {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::create_directories(file("agent/conf"));
        std::filesystem::create_directories(file("log"));
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(QV_WS_AGENT_LIBRARY, file("agent/lib64/libqvwsagent.so"));
        chmod(program().c_str(), 0755);
        std::ofstream ini(file("agent/conf/qvwsagent.ini"));
        ini << "name=wsmaster\nserver=127.0.0.1:" << standIn.port() << "\nnobootstrap=true\nport=" << port_
            << "\nstorage=" << file("storage") << "\nlogfilepath=" << file("log") << "\nloglevel=finer\n";
    }
    std::string file(const std::string& name) const { return scratch_.file(name); }
    std::string program() const { return file("agent/lib64/qvwsagent"); }
    // Every log file of the master and the module, in name order.
    std::string logs() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(file("log"))) names.push_back(entry.path());
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) text += testsupport::readWholeFile(name);
        return text;
    }

private:
    testsupport::ScratchDirectory scratch_{"qvwsagent"};
    int port_;
};

class QvWsAgentTest : public ::testing::Test {
protected:
    // script: the collector's, else script().
    explicit QvWsAgentTest(const std::string& script = std::string())
        : standIn_(script.empty() ? this->script() : script),
          install_(standIn_),
          pool_(static_cast<apr_pool_t*>(nullptr), "QvWsAgentTest"),
          master_(nullptr, pool_.getPool()),
          module_(nullptr, pool_.getPool()) {
        setenv("QV_SERVICE_STATE_DIR", install_.file("services").c_str(), 1);
    }
    ~QvWsAgentTest() override {
        std::ofstream(install_.file("release")).put('x');
        module_.waitForExitWithin(10000);
        master_.sendSignal(SIGKILL);
        master_.waitForExitWithin(10000);
        unsetenv("QV_SERVICE_STATE_DIR");
    }

    // Web-request capture on, capture on, the setup completed; the restart waits for its file.
    std::string script() const {
        return R"({"channels": {"Controller": [{"commands": [
                      {"command": 14, "payload": "000000000100"},
                      {"command": 1, "value": 1},
                      {"command": 51},
                      {"command": 109, "afterFile": ")" +
               restartFile() + R"(", "replyStatus": false, "replyBytes": 0}]},
                  {"commands": []}]}})";
    }
    std::string restartFile() const { return scratchForFiles_.file("restart"); }

    // The master finds its tree from its own place: the storage variables of the test run (ctest
    // sets QV_STORAGE for every test) would move its configuration and logs elsewhere.
    void startMaster() {
        const std::string command = "exec '" + install_.program() + "' 2>'" + install_.file("master.err") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        std::vector<const char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            if (name != "QV_STORAGE" && name != "QV_HOME" && name != "QVD_HOME") environment.push_back(*entry);
        }
        environment.push_back(nullptr);
        ASSERT_EQ(APR_SUCCESS, master_.start("/bin/sh", arguments, environment.data()));
    }
    // The module: an Apache 2.4 sub-agent on the master's agent tree, its trigger receiver
    // polling every 200 ms.
    void startModule() {
        const std::string command = "exec '" + std::string(QV_MODULE_PEER) + "' metrics '" + install_.file("agent") +
                                    "' 8 '" + install_.file("release") + "' 180 200 >'" + install_.file("module.out") +
                                    "' 2>&1";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, module_.start("/bin/sh", arguments, nullptr));
    }
    std::string moduleOutput() const { return testsupport::readWholeFile(install_.file("module.out")); }
    bool waitForModule(const std::string& text, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (moduleOutput().find(text) != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    }
    bool waitForLog(const std::string& text, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (install_.logs().find(text) != std::string::npos) return true;
            apr_sleep(apr_time_from_msec(100));
        }
        return false;
    }
    std::string diagnostics() {
        std::string state = "running";
        std::string stacks;
        // A wait of 0 makes no attempt; one poll tells whether the master has ended.
        if (master_.waitForExitWithin(util::AprProcess::RETRY_MILLIS)) {
            state = "ended with " + std::to_string(master_.getExitCode());
        } else {
            // Where a master that is still running stands, thread by thread (bounded by timeout).
            const std::string out = install_.file("master.stacks");
            const std::string command = "timeout 60 gdb -p " + std::to_string(master_.getPid()) +
                                        " -batch -ex 'thread apply all bt' >'" + out + "' 2>&1";
            if (std::system(command.c_str()) != -1) stacks = "\n--- master stacks\n" + testsupport::readWholeFile(out);
        }
        std::string listing;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.file(""))) {
            listing += entry.path().string() + "\n";
        }
        return install_.logs() + "\n--- master " + state + ", stderr\n" +
               testsupport::readWholeFile(install_.file("master.err")) + "\n--- module\n" + moduleOutput() +
               "\n--- files\n" + listing + stacks;
    }

    testsupport::ScratchDirectory scratchForFiles_{"qvwsagentctl"};
    CollectorStandIn standIn_;
    Installation install_;
    util::AprPool pool_;
    util::AprProcess master_;
    util::AprProcess module_;
};

TEST_F(QvWsAgentTest, PublishesCaptureSendsMetricsAndRestartsOnRequest) {
    ASSERT_TRUE(standIn_.ready()) << standIn_.output();
    startMaster();
    ASSERT_TRUE(waitForLog("Successfully started agent", 60)) << diagnostics();
    EXPECT_TRUE(std::filesystem::exists(install_.file("agent/conf/quorVanelWebServerSharedMemory")));
    startModule();

    // The configuration the setup published, as the module reads it.
    ASSERT_TRUE(waitForModule("capture=1", 60)) << diagnostics();

    // Metrics: the module answers each trigger; the first pass of the master takes the baseline,
    // the next one sends the difference of one trigger's growth (the passes are 10 s apart).
    auto metricsEvents = [](const CollectorStandIn& s) { return s.frames("event", "WebserverMetrics"); };
    ASSERT_TRUE(standIn_.waitFor(90, [&](const CollectorStandIn& s) { return !metricsEvents(s).empty(); }))
        << standIn_.record() << diagnostics();
    const std::string event = metricsEvents(standIn_).front();
    EXPECT_EQ(CollectorStandIn::field(event, "secondLongs"), "[100, 1000]") << event;
    const std::string ints = CollectorStandIn::field(event, "secondInts");
    EXPECT_EQ(ints.substr(0, ints.find(',')), "[10") << event;
    EXPECT_EQ(CollectorStandIn::field(event, "firstInts"), "[2, 3, 150, -1, -1]") << event;
    EXPECT_NE(moduleOutput().find("metrics 2"), std::string::npos) << diagnostics();

    // The restart command: the run returns 23, the launcher starts the service again, whose
    // controller connects once more.
    std::ofstream(restartFile()).put('x');
    ASSERT_TRUE(waitForLog("Stopped agent 'wsmaster' (will restart)", 60)) << diagnostics();
    auto controllerSessions = [](const CollectorStandIn& s) {
        size_t count = 0;
        for (const std::string& frame : s.frames("part2"))
            count += CollectorStandIn::field(frame, "channelName") == "\"Controller\"";
        return count;
    };
    ASSERT_TRUE(standIn_.waitFor(90, [&](const CollectorStandIn& s) { return controllerSessions(s) >= 2; }))
        << standIn_.record() << diagnostics();
    EXPECT_FALSE(master_.waitForExitWithin(util::AprProcess::RETRY_MILLIS)) << diagnostics();
    EXPECT_EQ(APR_SUCCESS, master_.sendSignal(SIGTERM));
    ASSERT_TRUE(master_.waitForExitWithin(30000)) << diagnostics();
    EXPECT_EQ(0, master_.getExitCode()) << diagnostics();
}

// A collector that commands a restart at every connection.
class QvWsAgentRestartLimitTest : public QvWsAgentTest {
protected:
    QvWsAgentRestartLimitTest()
        : QvWsAgentTest(R"({"channels": {"Controller": {"commands": [{"command": 109, "delay": 0.3}]}}})") {}
};

// Three restarts, then the fourth run's master refuses the command with one warning and keeps
// running: the launcher would end the service instead of starting it again.
TEST_F(QvWsAgentRestartLimitTest, CommandedRestartsStopAtTheLimitAndTheMasterKeepsRunning) {
    ASSERT_TRUE(standIn_.ready()) << standIn_.output();
    startMaster();
    const std::string refusal =
        "Restart requested by the collector refused: the agent was restarted 3 times within "
        "10 minutes; it keeps running until the service is started again";
    ASSERT_TRUE(waitForLog(refusal, 150)) << diagnostics();
    auto refused = [](const CollectorStandIn& s) {
        for (const std::string& frame : s.frames("controllerReply"))
            if (CollectorStandIn::field(frame, "status") == "500") return true;
        return false;
    };
    ASSERT_TRUE(standIn_.waitFor(30, refused)) << standIn_.record() << diagnostics();
    EXPECT_FALSE(master_.waitForExitWithin(util::AprProcess::RETRY_MILLIS)) << diagnostics();
    EXPECT_EQ(APR_SUCCESS, master_.sendSignal(SIGTERM));
    ASSERT_TRUE(master_.waitForExitWithin(30000)) << diagnostics();
    EXPECT_EQ(0, master_.getExitCode()) << diagnostics();
    const std::string logs = install_.logs();
    auto count = [&logs](const std::string& text) {
        size_t found = 0;
        for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count("Stopped agent 'wsmaster' (will restart)"), 3U) << logs;
    EXPECT_EQ(count(refusal), 1U) << logs;
}

}  // namespace
