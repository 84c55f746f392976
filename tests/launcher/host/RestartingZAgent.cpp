// The remote agent library of the launcher tests (tests/zrestart/libqvzagent.so): the library's
// service entry and service object as shipped, with a remote agent of the tests' own that asks
// its service for a restart as soon as it runs and then waits to be terminated. It plays the
// collector's restart request in a real run of the launcher program.
#include <condition_variable>
#include <mutex>

#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/QvzAgent.h"

namespace {

class RestartingAgent : public zagent::zos::AbstractZosAgent {
public:
    RestartingAgent(zagent::QvzAgent& service, zagent::base::ZConfiguration& configuration, util::Log& log)
        : AbstractZosAgent(&configuration, &log), service_(service), log_(&log) {}
    FILE* writeInitMessage(FILE* file, zagent::zos::DumpedAddressSpace*) override { return file; }
    bool forwardsLogFileRequests() const override { return true; }
    bool run() override {
        // Refused once no restart is left: the agent then runs until it is stopped.
        service_.requestRestart();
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
    Factory() { zagent::QvzAgent::setAgentFactory(this); }
    ~Factory() override { zagent::QvzAgent::setAgentFactory(nullptr); }
    zagent::zos::AbstractZosAgent* createProxyAgent(zagent::base::ZConfiguration&, util::Log&, util::AprPool&) override {
        return nullptr;
    }
    zagent::zos::AbstractZosAgent* createRemoteAgent(zagent::QvzAgent& service, zagent::base::ZConfiguration& configuration,
                                                  util::Log& log) override {
        return new RestartingAgent(service, configuration, log);
    }
};

// Registered while the library is loaded.
Factory factory;

}  // namespace
