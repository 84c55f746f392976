// The remote agent's service object: the mode its configuration picks (simulator, command,
// relay, remote agent, in that order; QV_SERVER never makes a relay), the terminate command
// against a listener of the tests and against nothing, and run's return code after a stop, a
// restart request and a refused restart, also when they come before init has made the agent.
// ctest-labels: threads
#include "technology/zagent/QvzAgent.h"

#include <gtest/gtest.h>

#include <qvhostagent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "support/base/LoopbackServer.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/HandshakePeer.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "util/Apr.h"

namespace {

using zagent::QvzAgent;
using Mode = zagent::QvzAgent::Mode;

// An agent whose run blocks until it is terminated.
class BlockingAgent : public zagent::zos::AbstractZosAgent {
public:
    BlockingAgent(zagent::base::ZConfiguration& configuration, util::Log& log)
        : AbstractZosAgent(&configuration, &log), log_(&log) {}
    FILE* writeInitMessage(FILE* file, zagent::zos::DumpedAddressSpace*) override { return file; }
    bool forwardsLogFileRequests() const override { return false; }
    bool run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return terminated_; });
        return false;
    }
    void terminate() override {
        AbstractZosAgent::terminate();
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_ = true;
        condition_.notify_all();
    }
    bool isServerConnected() const override { return false; }
    void logClients() override {}
    util::Log* getLog() const override { return log_; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }

private:
    util::Log* log_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool terminated_ = false;
};

class Factory : public zagent::ZosAgentFactory {
public:
    zagent::zos::AbstractZosAgent* createProxyAgent(zagent::base::ZConfiguration& configuration, util::Log& log,
                                                 util::AprPool&) override {
        if (beforeAgent) beforeAgent();
        return new BlockingAgent(configuration, log);
    }
    zagent::zos::AbstractZosAgent* createRemoteAgent(QvzAgent&, zagent::base::ZConfiguration& configuration,
                                                  util::Log& log) override {
        if (beforeAgent) beforeAgent();
        return new BlockingAgent(configuration, log);
    }
    // Called inside init once the mode is chosen, before the agent is made.
    std::function<void()> beforeAgent;
};

class QvzAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        util::initializeApr();
        unsetenv("QV_SERVER");
        unsetenv(QV_RESTARTS_LEFT_VARIABLE);
        QvzAgent::setAgentFactory(&factory_);
    }
    void TearDown() override {
        QvzAgent::setAgentFactory(nullptr);
        unsetenv("QV_SERVER");
        unsetenv(QV_RESTARTS_LEFT_VARIABLE);
        util::terminateApr();
    }

    // A service made from "qvzagent" and the options; its log goes to capture.
    std::unique_ptr<QvzAgent> make(std::vector<std::string> options) {
        // The program and its storage lie in the scratch directory.
        arguments_ = {scratch_.file("qvzagent"), "storage=" + scratch_.path()};
        for (std::string& option : options) arguments_.push_back(option);
        pointers_.clear();
        for (std::string& argument : arguments_) pointers_.push_back(&argument[0]);
        pointers_.push_back(nullptr);
        auto service = std::make_unique<QvzAgent>(static_cast<int32_t>(arguments_.size()), pointers_.data());
        testsupport::LogCapture::writeEverythingTo(service->getLog(), scratch_.file("service.log"));
        current_ = service.get();
        service->getSimulatorManager().setLogFile(util::String(scratch_.file("qvzsimulator.log").c_str()));
        return service;
    }
    std::string logged() {
        current_->getLog().flush();
        return testsupport::readWholeFile(current_->getLog().getFileName().c_str());
    }

    Factory factory_;
    testsupport::ScratchDirectory scratch_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    QvzAgent* current_ = nullptr;
};

TEST_F(QvzAgentTest, ModeChoiceInItsOrder) {
    const std::string idle = std::to_string(testsupport::findFreeLoopbackPort());
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* environment;  // QV_SERVER, or null
        Mode mode;
        bool started;
    } const cases[] = {
        {"simulator first", {"testsimulator=1", "commandport=" + idle, "tolvaragent=zhost", "osrlistenerport=" + idle},
         nullptr, Mode::SIMULATOR, true},
        {"command before relay", {"commandport=" + idle, "tolvaragent=zhost"}, nullptr, Mode::COMMAND, false},
        {"relay", {"tolvaragent=zhost:7000"}, nullptr, Mode::PROXY, true},
        {"remote agent", {}, nullptr, Mode::REMOTE, true},
        {"QV_SERVER names the collector only", {}, "envhost:7100", Mode::REMOTE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environment != nullptr) setenv("QV_SERVER", c.environment, 1);
        std::unique_ptr<QvzAgent> service = make(c.options);
        unsetenv("QV_SERVER");
        std::future<bool> started = std::async(std::launch::async, [&] { return service->init(); });
        ASSERT_TRUE(testsupport::eventually([&] { return service->getMode() != Mode::NONE; }));
        EXPECT_EQ(c.mode, service->getMode());
        // The simulators run inside start until stopped; the agents until their run is stopped.
        EXPECT_TRUE(service->stop());
        EXPECT_EQ(c.started, started.get());
        if (c.started) {
            EXPECT_EQ(0, service->run());
        }
    }
}

// A stop or restart that comes before init has made the agent (a service stopped as it starts:
// before init, or from inside it with the mode already chosen) ends the agent's run once it is
// made.
TEST_F(QvzAgentTest, ATerminateBeforeTheAgentIsMadeEndsItsRun) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool restart;
        bool whileMade;  // asked from inside init, as it makes the agent
        int32_t code;
    } const cases[] = {
        {"relay stopped", {"tolvaragent=zhost:7000"}, false, false, 0},
        {"remote agent stopped", {}, false, false, 0},
        {"remote agent asked to restart", {}, true, false, 23},
        {"relay stopped while made", {"tolvaragent=zhost:7000"}, false, true, 0},
        {"remote agent stopped while made", {}, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QvzAgent> service = make(c.options);
        const auto terminate = [&] { EXPECT_TRUE(c.restart ? service->requestRestart() : service->stop()); };
        if (c.whileMade) {
            factory_.beforeAgent = terminate;
        } else {
            terminate();
        }
        ASSERT_TRUE(service->init());
        factory_.beforeAgent = nullptr;
        std::future<int32_t> run = std::async(std::launch::async, [&] { return service->run(); });
        const bool ended = testsupport::eventually(
            [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(ended);
        if (!ended) service->stop();
        EXPECT_EQ(c.code, run.get());
    }
}

TEST_F(QvzAgentTest, RunAnswersTheReturnCode) {
    struct Case {
        const char* name;
        const char* restartsLeft;  // null: no bound
        bool restart;
        int32_t code;
    } const cases[] = {
        {"plain stop", nullptr, false, 0},
        {"restart requested", nullptr, true, 23},
        {"restart granted while one is left", "1", true, 23},
        {"restart refused when none is left", "0", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.restartsLeft != nullptr) setenv(QV_RESTARTS_LEFT_VARIABLE, c.restartsLeft, 1);
        std::unique_ptr<QvzAgent> service = make({});
        ASSERT_TRUE(service->init());
        unsetenv(QV_RESTARTS_LEFT_VARIABLE);
        std::future<int32_t> run = std::async(std::launch::async, [&] { return service->run(); });
        if (c.restart) {
            const bool granted = service->requestRestart();
            EXPECT_EQ(c.code == 23, granted);
            if (!granted) {
                // The agent keeps running until it is stopped.
                EXPECT_EQ(std::future_status::timeout, run.wait_for(std::chrono::milliseconds(50)));
                EXPECT_NE(std::string::npos, logged().find("Restart requested by the collector refused"));
                service->stop();
            }
        } else {
            service->stop();
        }
        EXPECT_EQ(c.code, run.get());
        EXPECT_NE(std::string::npos, logged().find("Agent terminated with returncode=" + std::to_string(c.code)));
    }
}

TEST_F(QvzAgentTest, TerminateCommandReachesAListener) {
    testsupport::HandshakePeer peer;
    std::unique_ptr<QvzAgent> service = make({"commandport=" + std::to_string(peer.port()), "server=collhost:9998"});
    EXPECT_FALSE(service->init());
    ASSERT_TRUE(testsupport::eventually([&] { return peer.countType(5) == 1; }));
    const testsupport::HandshakePeer::Channel channel = peer.channels().front();
    EXPECT_EQ("collhost", channel.host);
    EXPECT_EQ(getpid(), channel.processId);
    const std::string text = logged();
    EXPECT_NE(std::string::npos, text.find("Sending a command to localhost on port " + std::to_string(peer.port())));
    EXPECT_NE(std::string::npos, text.find("The command was sent successfully to port " + std::to_string(peer.port())));
    EXPECT_EQ(Mode::COMMAND, service->getMode());
}

TEST_F(QvzAgentTest, TerminateCommandWithoutAListener) {
    std::unique_ptr<QvzAgent> service = make({"commandport=" + std::to_string(testsupport::findFreeLoopbackPort())});
    EXPECT_FALSE(service->init());
    EXPECT_NE(std::string::npos, logged().find("The command channel could not be opened."));
    EXPECT_EQ(0, service->run());
}

TEST_F(QvzAgentTest, WithoutAnAgentStartFails) {
    QvzAgent::setAgentFactory(nullptr);
    std::unique_ptr<QvzAgent> service = make({});
    EXPECT_FALSE(service->init());
    EXPECT_NE(std::string::npos, logged().find("The remote agent is not available in this library."));
    EXPECT_EQ(0, service->run());
}

}  // namespace

namespace {

// Without a factory the relay mode runs the library's own relay; with no listener to read the
// data collector from (no data pipe, no listening port), it does not connect and its run ends at
// once.
TEST_F(QvzAgentTest, WithoutAFactoryTheRelayIsTheLibrarysOwn) {
    QvzAgent::setAgentFactory(nullptr);
    const std::string port = std::to_string(testsupport::findFreeLoopbackPort());
    std::unique_ptr<QvzAgent> service = make({"tolvaragent=127.0.0.1:" + port, "osrlistenerport=0"});
    EXPECT_TRUE(service->init());
    EXPECT_EQ(Mode::PROXY, service->getMode());
    EXPECT_EQ(0, service->run());
    EXPECT_TRUE(service->stop());
    const std::string text = logged();
    EXPECT_NE(std::string::npos, text.find("Trying to connect to quorVanel Tolvar Agent for up to 60 seconds"));
    EXPECT_NE(std::string::npos, text.find("Creating listeners..."));
    EXPECT_EQ(std::string::npos, text.find("is not available in this library"));
}

}  // namespace
