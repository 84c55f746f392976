// ctest-labels: threads
// The launcher program installed as qvzagent: it fetches the remote agent library through the
// bootstrap (from the collector stand-in) and runs the simulators against a listener of the tests
// until SIGTERM ends it with 0; with a library whose agent asks for a restart as soon as it runs,
// the launcher restarts the service three times, the fourth agent refuses and runs until stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/HandshakePeer.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"

namespace {

using testsupport::CollectorStandIn;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class QvzAgentProgramTest : public ::testing::Test {
protected:
    // <root>/agent/lib64/qvzagent, a copy of the launcher (the program learns its name from its file).
    QvzAgentProgramTest()
        : pool_(static_cast<apr_pool_t*>(nullptr), "QvzAgentProgramTest"), process_(nullptr, pool_.getPool()) {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        chmod(program().c_str(), 0755);
        setenv("QV_SERVICE_STATE_DIR", file("services").c_str(), 1);
    }
    ~QvzAgentProgramTest() override {
        process_.sendSignal(SIGKILL);
        process_.waitForExitWithin(10000);
        unsetenv("QV_SERVICE_STATE_DIR");
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }
    std::string program() const { return file("agent/lib64/qvzagent"); }
    // The program in the background in the installation's root (where the simulators write their
    // log), the service's log lines on its standard error.
    void start(const std::string& options) {
        const std::string command = "cd '" + scratch_.path() + "' && exec '" + program() + "' storage=" +
                                    file("storage") + " loglevel=info loglevelcon=info " + options + " 2>'" +
                                    file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
    }
    std::string standardError() const { return testsupport::readWholeFile(file("stderr")); }
    bool logged(const std::string& text, int seconds) {
        return testsupport::eventually([&] { return standardError().find(text) != std::string::npos; },
                                       std::chrono::seconds(seconds));
    }
    // SIGTERM: the process ends with 0, its sanitizers silent.
    void terminateAndExpectZero() {
        EXPECT_FALSE(process_.waitForExitWithin(0)) << standardError();
        ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << standardError();
        EXPECT_EQ(0, process_.getExitCode()) << standardError();
        EXPECT_EQ(std::string::npos, standardError().find("Sanitizer")) << standardError();
    }

    testsupport::ScratchDirectory scratch_{"qvzprogram"};
    util::AprPool pool_;
    util::AprProcess process_;
};

TEST_F(QvzAgentProgramTest, FetchesTheLibraryAndRunsTheSimulatorsUntilTerminated) {
    testsupport::HandshakePeer listener;
    CollectorStandIn standIn(std::string(R"({"channels": {"Bootstrap": {"library": ")") + QV_BINARY_DIR +
                             "/libqvzagent.so\"}}}");
    ASSERT_TRUE(standIn.ready());
    start("server=127.0.0.1:" + std::to_string(standIn.port()) + " testsimulator=2 osrlistenerport=" +
          std::to_string(listener.port()));
    // Both simulators complete their connect cycles: data and control channel, then the init message.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return listener.countType(2) >= 4 && listener.messages().size() >= 4; }, std::chrono::seconds(90)))
        << standardError() << standIn.record();
    terminateAndExpectZero();
    const std::string log = standardError();
    EXPECT_NE(std::string::npos, log.find("Agent terminated with returncode=0")) << log;
    EXPECT_NE(std::string::npos, log.find("0 run Threads are still active.")) << log;
    EXPECT_NE(std::string::npos, log.find("0 connect Threads are still active.")) << log;
    EXPECT_EQ(0u, occurrences(log, "Agent restart requested")) << log;
    // The library the program ran is the one the collector served, stored on the way.
    EXPECT_EQ(1u, standIn.frames("download").size()) << standIn.record();
    const std::string stored = file("storage/agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvzagent.so");
    EXPECT_NE(std::string::npos, log.find("Successfully loaded agent binary " + stored)) << log;
    EXPECT_TRUE(testsupport::readWholeFile(std::string(QV_BINARY_DIR) + "/libqvzagent.so") ==
                testsupport::readWholeFile(stored));
    EXPECT_FALSE(testsupport::readWholeFile(file("qvzsimulator.0.log")).empty());
}

TEST_F(QvzAgentProgramTest, RestartsWithinTheBoundThenRunsUntilTerminated) {
    std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/tests/zrestart/libqvzagent.so",
                               file("agent/lib64/libqvzagent.so"));
    start("nobootstrap=true");
    const std::string refusal = "Restart requested by the collector refused: the agent was restarted 3 times within "
                                "10 minutes; it keeps running until the service is started again";
    ASSERT_TRUE(logged(refusal, 120)) << standardError();
    terminateAndExpectZero();
    const std::string log = standardError();
    EXPECT_EQ(3u, occurrences(log, "Agent restart requested, setting returncode=23")) << log;
    EXPECT_EQ(3u, occurrences(log, "Agent terminated with returncode=23")) << log;
    EXPECT_EQ(1u, occurrences(log, refusal)) << log;
    EXPECT_EQ(1u, occurrences(log, "Agent terminated with returncode=0")) << log;
    EXPECT_EQ(4u, occurrences(log, "Successfully loaded agent binary")) << log;
    EXPECT_EQ(std::string::npos, log.find("Too many restart tries")) << log;
}

}  // namespace
