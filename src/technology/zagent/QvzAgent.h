// The remote agent library's service object: built by getZAgentService from the launcher's
// arguments, it chooses at start the mode the process runs in, in this order: the simulated
// mainframe-side agents (testsimulator not 0), a one-shot terminate command to a running remote
// agent on this host (commandport not 0; start answers false), the relay for the mainframe side
// (tolvaragent names a remote agent; only the command line sets it), else the remote agent. It
// carries the process's return code: 23 after a restart request, which the launcher host answers
// with a fresh service under its restart bound.
//
// The relay and the remote agent are made by the process's ZosAgentFactory; without one the
// relay is this library's own; an agent missing otherwise makes start log it and answer false.
//
// Threads: init and run on the host's service thread, stop on its control thread while run (or
// the simulators' init) is blocked; requestRestart on the agent's controller thread. The agent
// pointer is written by init before run and read by stop under "agentMutex".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "technology/zagent/simulator/PellinSimulator.h"
#include "util/AprPool.h"
#include "util/String.h"

namespace zagent::zos {
class AbstractZosAgent;
}
namespace zagent::base {
class ZConfiguration;
}
namespace util {
class Log;
}

namespace zagent {

class QvzAgent;

// Makes the agents of the relay and remote-agent modes; the caller owns what it answers.
class ZosAgentFactory {
public:
    virtual ~ZosAgentFactory() = default;
    virtual zos::AbstractZosAgent* createProxyAgent(base::ZConfiguration& configuration, util::Log& log,
                                               util::AprPool& pool) = 0;
    virtual zos::AbstractZosAgent* createRemoteAgent(QvzAgent& service, base::ZConfiguration& configuration,
                                                util::Log& log) = 0;
};

class QvzAgent {
public:
    enum class Mode { NONE, SIMULATOR, COMMAND, PROXY, REMOTE };
    static constexpr int32_t RETURN_RESTART = 23;
    // The code of a run whose agent failed (run answered true): the launcher treats it as a
    // crash, restarting it under its restart policy.
    static constexpr int32_t RETURN_FAILED = 1;
    static constexpr int32_t COMMAND_SOCKET_BUFFER = 0x100000;

    // The process-wide factory of the relay and the remote agent (not owned; null: none).
    static void setAgentFactory(ZosAgentFactory* factory);
    static ZosAgentFactory* getAgentFactory();

    // argv[0] is the program path, the rest the options.
    QvzAgent(int32_t argc, char** argv);
    virtual ~QvzAgent();

    QvzAgent(const QvzAgent&) = delete;
    QvzAgent& operator=(const QvzAgent&) = delete;

    bool init();
    // 0, RETURN_RESTART after a granted restart request, RETURN_FAILED when the agent failed.
    int32_t run();
    bool stop();
    // Sets the return code to 23 and terminates the agent, unless the launcher granted no more
    // restarts when init ran (then it logs once and the agent keeps running). True when granted.
    bool requestRestart();

    Mode getMode() const { return mode_.load(); }
    int32_t getReturnCode() const { return returnCode_.load(); }
    util::Log& getLog() { return *log_; }
    base::ZConfiguration& getConfiguration() { return *configuration_; }
    simulator::PellinSimulatorManager& getSimulatorManager() { return simulatorManager_; }

private:
    // The terminate command to the remote agent on this host; never throws.
    void sendCommand(int64_t port);
    // Terminates the agent, or the one init is about to start.
    void terminateAgent();

    int32_t argumentCount_;
    char** arguments_;
    util::String programPath_;
    util::AprPool pool_;
    std::unique_ptr<util::Log> log_;
    std::atomic<int32_t> returnCode_{0};
    std::mutex agentMutex_;
    std::unique_ptr<zos::AbstractZosAgent> agent_;
    // A stop or restart asked before init published the agent (under agentMutex_).
    bool terminateAsked_ = false;
    simulator::PellinSimulatorManager simulatorManager_;
    std::unique_ptr<base::ZConfiguration> configuration_;
    std::atomic<Mode> mode_{Mode::NONE};
    bool restartAllowed_ = true;
    bool restartRefused_ = false;
};

}  // namespace zagent
