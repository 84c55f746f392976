// ctest-labels: threads
// The launcher host running the remote agent library's service record as qvzagent, from the
// console and as a service: a stop ends the run with 0; restart requests restart the service
// with a fresh record until the restart bound is used up, after which the last agent refuses the
// request and keeps running.
#include <gtest/gtest.h>

#include <qvzagent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/host/AgentHost.h"
#include "platform/ProcessSelf.h"
#include "platform/ServiceControl.h"
#include "support/base/Eventually.h"
#include "support/base/ScratchDirectory.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/QvzAgent.h"

namespace {

using launcher::host::AgentHost;

// Installs itself as the process-wide source of the executable path while it lives and puts
// nullptr back on destruction. At most one may exist at a time, since a second would replace the
// first and then clear the setting.
class ProgramPath : public platform::ProcessSelfSource {
public:
    explicit ProgramPath(std::string path) : path_(std::move(path)) { platform::ProcessSelfSource::setCurrent(this); }
    ~ProgramPath() override { platform::ProcessSelfSource::setCurrent(nullptr); }
    bool readExecutablePath(std::string& path) const override {
        path = path_;
        return true;
    }

private:
    std::string path_;
};

// These live at namespace scope because the agents are created through the factory while the host
// runs, so the test holds no pointer to them. They are atomic because the agent runs on the loop's
// side while the test polls from its own thread.
std::atomic<int> agentRuns{0};
std::atomic<bool> asksRestart{false};
std::atomic<bool> inRun{false};

// An agent whose run asks its service for a restart when told to, then waits to be terminated.
class RestartingAgent : public zagent::zos::AbstractZosAgent {
public:
    // Keeps a reference to the service and a pointer to the log, so both must outlive the agent.
    RestartingAgent(zagent::QvzAgent& service, zagent::base::ZConfiguration& configuration, util::Log& log)
        : AbstractZosAgent(&configuration, &log), service_(service), log_(&log) {}
    FILE* writeInitMessage(FILE* file, zagent::zos::DumpedAddressSpace*) override { return file; }
    bool forwardsLogFileRequests() const override { return true; }
    bool run() override {
        // The count rises first and inRun is set last, just before the wait. Each run clears inRun
        // before it returns, so with agents running one after another, a count of 4 together with
        // inRun true means the fourth agent got this far.
        agentRuns.fetch_add(1);
        // The answer is not looked at: granted or refused, the agent goes on to wait, so a granted
        // restart has to end this run through terminate().
        if (asksRestart.load()) service_.requestRestart();
        inRun.store(true);
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a terminate() that came before this wait: terminated_ is already
        // true and the wait returns at once.
        condition_.wait(lock, [this] { return terminated_; });
        inRun.store(false);
        return false;
    }
    void terminate() override {
        AbstractZosAgent::terminate();
        // The flag changes under the mutex, so the change cannot fall between the waiter's check
        // of the predicate and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_ = true;
        condition_.notify_all();
    }
    bool isServerConnected() const override { return true; }
    void logClients() override {}
    util::Log* getLog() const override { return log_; }
    util::TimeProvider* getTimeProvider() override { return nullptr; }

private:
    zagent::QvzAgent& service_;
    util::Log* log_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool terminated_ = false;
};

class Factory : public zagent::ZosAgentFactory {
public:
    zagent::zos::AbstractZosAgent* createProxyAgent(zagent::base::ZConfiguration&, util::Log&, util::AprPool&) override {
        return nullptr;
    }
    zagent::zos::AbstractZosAgent* createRemoteAgent(zagent::QvzAgent& service, zagent::base::ZConfiguration& configuration,
                                                  util::Log& log) override {
        // A new agent for every call; the factory keeps no pointer to it.
        return new RestartingAgent(service, configuration, log);
    }
};

class ZAgentHostTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the state directory exists and factory_ can
    // be pointed to. Both settings are process-wide, and the destructor takes them back before the
    // members go away.
    ZAgentHostTest() : program_("/opt/quorvanel/agent/lib64/qvzagent") {
        platform::service::setStateDirectory(state_.path());
        zagent::QvzAgent::setAgentFactory(&factory_);
        agentRuns.store(0);
        inRun.store(false);
    }
    ~ZAgentHostTest() override {
        zagent::QvzAgent::setAgentFactory(nullptr);
        platform::service::setStateDirectory("");
        // The environment outlives the fixture, so a value left here would carry over into a later
        // test.
        unsetenv(QV_RESTARTS_LEFT_VARIABLE);
    }
    std::vector<launcher::host::ServiceEntry> services() {
        return {{"qvzagent", "Quorvanel Tolvar Agent", &getZAgentService, &releaseZAgentService}};
    }
    // Builds an argv-like array: two arguments and a closing null pointer that the count of 2
    // leaves out. The strings and pointers are members so that they stay valid after this returns,
    // while the host runs. Assigning arguments_ can move the strings, so the pointers are
    // collected afresh for each case.
    bool select(AgentHost& host) {
        arguments_ = {"qvzagent", "storage=" + storage_.path()};
        pointers_.clear();
        for (std::string& a : arguments_) pointers_.push_back(&a[0]);
        pointers_.push_back(nullptr);
        return host.selectAgentService(static_cast<int>(arguments_.size()), pointers_.data());
    }

    testsupport::ScratchDirectory state_{"qvzstate"};
    testsupport::ScratchDirectory storage_{"qvzstorage"};
    ProgramPath program_;
    Factory factory_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

TEST_F(ZAgentHostTest, RunsUntilStoppedOrRestartsWithinTheBound) {
    struct Case {
        const char* name;
        bool restart;
        bool service;
        int runs;  // agents run before the stop finds one waiting
    } const cases[] = {
        {"a stop ends the first run with 0", false, false, 1},
        // Three restarts are granted; the fourth agent is told none is left and keeps running.
        {"restarts until the bound, then keeps running", true, false, 4},
        {"as a service, under the service's shared bound", true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agentRuns.store(0);
        asksRestart.store(c.restart);
        AgentHost host(services());
        // A clock without real time: the first reading gives 1000000 and each later one 1000000
        // more, so time passes for the host by reading it.
        int64_t now = 0;
        host.setClock([&now] { return now += 1000000; });
        ASSERT_TRUE(select(host));
        host.setServiceMode(c.service);
        // The async policy forces a separate thread. A deferred call would not start until the
        // future is asked for, and the poll below would see no agent.
        std::future<int> loop = std::async(std::launch::async, [&] { return host.run(); });
        // A failed expectation below still ends the loop before the future is destroyed.
        struct Stopper {
            AgentHost& host;
            // Declared after loop, so it is destroyed first; the future's destructor then waits
            // for a run that has been told to stop. In a passing case this is a second onStop(),
            // after run() has returned.
            ~Stopper() { host.onStop(); }
        } stopper{host};
        ASSERT_TRUE(testsupport::eventually([&] { return agentRuns.load() == c.runs && inRun.load(); },
                                            std::chrono::seconds(10)))
            << agentRuns.load();
        // A timeout is the expected answer here: the last agent is still waiting and has not ended
        // the run by itself.
        EXPECT_EQ(std::future_status::timeout, loop.wait_for(std::chrono::milliseconds(20)));
        host.onStop();
        // The bounded wait comes before get(), which would block without limit if the stop were
        // not obeyed.
        ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(0, loop.get());
        // The count is unchanged after the stop, so stopping started no further agent.
        EXPECT_EQ(c.runs, agentRuns.load());
        EXPECT_FALSE(host.hasService());
    }
}

}  // namespace
