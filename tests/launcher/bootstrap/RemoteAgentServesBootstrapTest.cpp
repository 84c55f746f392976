// ctest-labels: threads
// The bootstrap's remote-agent road against the real remote agent: the launcher program installed
// as qvzagent fetches the library a mainframe-side bootstrap asks for from its collector (the
// stand-in), and answers the bootstrap request with the library's digest and the library, which
// the bootstrap stores verified and loads. A library without a digest is not sent: the bootstrap
// client is closed and the bootstrap fails cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/bootstrap/QvzAgentBootstrap.h"
#include "support/base/BootstrapLayout.h"
#include "support/base/BuildPaths.h"
#include "support/base/CollectorStandIn.h"
#include "support/base/Eventually.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "util/AprPool.h"
#include "util/AprProcess.h"
#include "util/HandOverState.h"

namespace {

using launcher::bootstrap::QvzAgentBootstrap;
using testsupport::CollectorStandIn;

// The collector's server id and capture switch (the agent handles the mainframe side's messages
// only then); with a library when one is given.
std::string script(const std::string& library) {
    return std::string(R"({"channels": {"Controller": {"commands": [
        {"command": 51}, {"command": 63, "value": 7, "replyStatus": false}, {"command": 1, "value": 1}]}})") +
           (library.empty() ? "" : R"(, "default": {"library": ")" + library + "\"}") + "}";
}

class RemoteAgentServesBootstrapTest : public ::testing::Test {
protected:
    RemoteAgentServesBootstrapTest()
        : pool_(static_cast<apr_pool_t*>(nullptr), "RemoteAgentServesBootstrapTest"), process_(nullptr, pool_.getPool()) {
        std::filesystem::create_directories(file("agent/lib64"));
        std::filesystem::copy_file(QV_LAUNCHER_PROGRAM, program());
        std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/libqvzagent.so", file("agent/lib64/libqvzagent.so"));
        chmod(program().c_str(), 0755);
        setenv("QV_SERVICE_STATE_DIR", file("services").c_str(), 1);
        setenv("QV_STUB_RECORD", file("stub-record.txt").c_str(), 1);
        unsetenv("QV_SERVER");
        util::storeAgentCorePath(file("install/agent/lib64/libqvagent.so").c_str());
    }
    ~RemoteAgentServesBootstrapTest() override {
        process_.sendSignal(SIGKILL);
        process_.waitForExitWithin(10000);
        unsetenv("QV_SERVICE_STATE_DIR");
        unsetenv("QV_STUB_RECORD");
    }

    std::string file(const std::string& name) const { return scratch_.file(name); }
    std::string program() const { return file("agent/lib64/qvzagent"); }
    std::string agentLog() const { return testsupport::readWholeFile(file("stderr")); }
    bool logged(const std::string& text, int seconds) {
        return testsupport::eventually([&] { return agentLog().find(text) != std::string::npos; },
                                       std::chrono::seconds(seconds));
    }
    // The remote agent against standIn, listening on port_ once it has its server id.
    void startAgent(CollectorStandIn& standIn) {
        port_ = static_cast<uint16_t>(testsupport::findFreeLoopbackPort());
        const std::string command = "cd '" + scratch_.path() + "' && exec '" + program() +
                                    "' nobootstrap=true storage=" + file("agent-storage") +
                                    " loglevel=fine loglevelcon=fine server=127.0.0.1:" + std::to_string(standIn.port()) +
                                    " osrlistenerport=" + std::to_string(port_) + " suppresscrashdump=true 2>'" +
                                    file("stderr") + "'";
        const char* const arguments[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        ASSERT_TRUE(logged("All listeners have started=true", 60)) << agentLog();
        ASSERT_TRUE(logged("ZAgent capturing ............ enabled", 60)) << agentLog();
    }
    void stopAgent() {
        ASSERT_EQ(APR_SUCCESS, process_.sendSignal(SIGTERM));
        ASSERT_TRUE(process_.waitForExitWithin(60000)) << agentLog();
        EXPECT_EQ(0, process_.getExitCode()) << agentLog();
        EXPECT_EQ(std::string::npos, agentLog().find("Sanitizer")) << agentLog();
    }

    // The mainframe-side bootstrap of its own storage, asking the remote agent.
    apr_status_t bootstrap() {
        bootstrap_.reset(new QvzAgentBootstrap());
        configuration_.reset(new zagent::base::ZConfiguration(&bootstrap_->getLog(), "qvzagent", "qvzagent"));
        const std::vector<std::string> options = {"storage=" + storage(), "loglevelcon=off", "wait=0",
                                                  "server=zcollector:9998",
                                                  "tolvaragent=127.0.0.1:" + std::to_string(port_)};
        std::vector<const char*> arguments;
        for (const std::string& o : options) arguments.push_back(o.c_str());
        configuration_->parseOptions(static_cast<int32_t>(arguments.size()), arguments.data(), false);
        return bootstrap_->loadAgent(launcher::bootstrap::Bootstrap::TECHNOLOGY_NATIVE, *configuration_, "qvzagent",
                                     "zagent", nullptr, nullptr);
    }
    std::string storage() const { return file("storage"); }
    std::string stored() const {
        return storage() + "/agent/downloads/veskor/native/7.2.0.1697/linux-x86-64/libqvzagent.so";
    }
    std::string bootstrapLog() const {
        return testsupport::BootstrapLayout::logsIn(storage() + "/log", "_bootstrap");
    }

    testsupport::ScratchDirectory scratch_{"qvzserved"};
    util::AprPool pool_;
    util::AprProcess process_;
    uint16_t port_ = 0;
    std::unique_ptr<QvzAgentBootstrap> bootstrap_;
    std::unique_ptr<zagent::base::ZConfiguration> configuration_;
};

TEST_F(RemoteAgentServesBootstrapTest, TheRequestIsAnsweredWithTheCollectorsLibraryAndItsDigest) {
    CollectorStandIn standIn(script(QV_STUB_AGENT_CORE));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);

    ASSERT_EQ(0, bootstrap()) << bootstrapLog() << agentLog();
    const std::string stub = testsupport::readWholeFile(QV_STUB_AGENT_CORE);
    EXPECT_EQ(stub, testsupport::readWholeFile(stored()));
    EXPECT_EQ(testsupport::toHex(testsupport::md5Of(stub)), testsupport::readWholeFile(stored() + ".md5"));
    EXPECT_NE(std::string::npos, bootstrapLog().find("Requesting Agent library from TolvarAgent")) << bootstrapLog();
    // The remote agent asked its collector for this platform's library, and closed the client.
    EXPECT_TRUE(standIn.waitFor(30, [](const CollectorStandIn& s) {
        for (const std::string& line : s.frames("decision")) {
            if (CollectorStandIn::field(line, "os") == "2" && CollectorStandIn::field(line, "bits") == "64") return true;
        }
        return false;
    })) << standIn.record();
    EXPECT_TRUE(logged("Bootstrap request from PellinAgent is completed.", 30)) << agentLog();
    EXPECT_TRUE(logged("BootstrapClientSocketListenerThread::terminate", 30)) << agentLog();
    stopAgent();
    // The remote agent only fetched the library for the mainframe side: it records no last used
    // library of its own, which its next start would otherwise load.
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(file("agent-storage/agent/conf"), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        EXPECT_NE(0u, it->path().filename().string().rfind("agent_", 0)) << it->path();
    }
}

// The collector names no library: the remote agent finds only a local one, without a digest to
// send with it.
TEST_F(RemoteAgentServesBootstrapTest, WithoutADigestNothingIsSentAndTheClientIsClosed) {
    CollectorStandIn standIn(script(""));
    ASSERT_TRUE(standIn.ready()) << standIn.output();
    startAgent(standIn);

    EXPECT_EQ(2, bootstrap());
    EXPECT_NE(0, access(stored().c_str(), F_OK));
    EXPECT_TRUE(logged("Error while writing the hash for the PellinAgent:", 30)) << agentLog();
    EXPECT_TRUE(logged("BootstrapClientSocketListenerThread::terminate", 30)) << agentLog();
    stopAgent();
}

}  // namespace
