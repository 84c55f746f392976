/*
 * Carries the process through one run: init picks the mode from the configuration and, for the
 * relay and the remote agent, publishes and starts an agent; run then calls that agent and turns
 * its result into the return code. stop and requestRestart work from other threads and meet in
 * terminateAgent. The agent pointer and terminateAsked_ are shared under agentMutex_, so a request
 * made before the agent exists is kept for it. Calls that may block or take long, such as the
 * agent's start and run, are made outside that lock.
 */
#include "technology/zagent/QvzAgent.h"

#include <apr_network_io.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <qvhostagent.h>

#include "platform/ServiceControl.h"
#include "platform/Thread.h"
#include "technology/zagent/zos/AbstractZosAgent.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/communication/Wire.h"
#include "technology/zagent/proxy/ProxyAssembly.h"
#include "technology/zagent/proxy/ProxyZosAgent.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace zagent {

namespace {

// Nothing here deletes the factory, so it must stay alive for as long as an init may call it.
std::atomic<ZosAgentFactory*> agentFactory{nullptr};

}  // namespace

void QvzAgent::setAgentFactory(ZosAgentFactory* factory) { agentFactory.store(factory); }

ZosAgentFactory* QvzAgent::getAgentFactory() { return agentFactory.load(); }

// With argc 3 the count becomes 2 and arguments_ points at argv[1]; with argc 0 or a null argv the
// count is 0, the pointer null and the path empty. arguments_ points into the caller's array and
// is not a copy.
QvzAgent::QvzAgent(int32_t argc, char** argv)
    : argumentCount_(argc > 0 && argv != nullptr ? argc - 1 : 0),
      arguments_(argc > 0 && argv != nullptr ? argv + 1 : nullptr),
      programPath_(argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : ""),
      pool_(static_cast<apr_pool_t*>(nullptr), "QvzAgent") {
    // The order matters: the log is made from the pool, and the configuration is given the log.
    log_.reset(new util::Log(pool_.getPool()));
    log_->setOrigin(util::Log::ORIGIN_NATIVE);
    configuration_.reset(new base::ZConfiguration(log_.get(), "qvzagent", programPath_));
    configuration_->parseOptions(argumentCount_, arguments_, false);
    log_->log(util::Log::FINE, "QvzAgent construction completed successfully");
}

QvzAgent::~QvzAgent() {
    log_->log(util::Log::FINE, "QvzAgent termination completed successfully");
    // The agent is deleted here and not left to the members' destruction: configuration_ is
    // declared after agent_ and would go first, while the agent may still refer to it. Moving the
    // pointer out under the lock lets terminateAgent find null, and the delete itself then runs
    // without the mutex held.
    std::unique_ptr<zos::AbstractZosAgent> agent;
    {
        std::lock_guard<std::mutex> lock(agentMutex_);
        agent = std::move(agent_);
    }
    agent.reset();
}

bool QvzAgent::init() {
    log_->log(util::Log::FINE, "Initializing the QvzAgent.");
    // The launcher publishes the restarts it still grants before each start.
    const char* restartsLeft = std::getenv(QV_RESTARTS_LEFT_VARIABLE);
    // Only the exact text "0" forbids a restart; an unset variable allows it.
    restartAllowed_ = restartsLeft == nullptr || std::strcmp(restartsLeft, "0") != 0;
    const int64_t simulators = configuration_->getTestSimulator();
    if (simulators != 0) {
        mode_.store(Mode::SIMULATOR);
        // The mode is already stored when a bad count is refused. The upper bound protects the
        // cast to int32_t below.
        if (simulators < 0 || simulators > INT32_MAX) {
            log_->log(util::Log::SEVERE, "Invalid value for testsimulator: %lld; the simulator needs a count of at least 1.",
                      static_cast<long long>(simulators));
            return false;
        }
        const int64_t port = configuration_->getOsrListenerPort();
        simulatorManager_.setCount(static_cast<int32_t>(simulators));
        // A port outside 1 to 65535, such as 0 or 70000, is ignored, and the manager keeps the
        // port it has.
        if (port > 0 && port <= 65535) simulatorManager_.setPort(static_cast<uint16_t>(port));
        simulatorManager_.run();
        return true;
    }
    if (configuration_->getCommandPort() != 0) {
        mode_.store(Mode::COMMAND);
        sendCommand(configuration_->getCommandPort());
        // False whether or not the command got through: there is no agent to run in this mode.
        return false;
    }
    ZosAgentFactory* factory = agentFactory.load();
    std::unique_ptr<zos::AbstractZosAgent> agent;
    if (configuration_->hasRemoteAgent()) {
        mode_.store(Mode::PROXY);
        if (factory != nullptr) agent.reset(factory->createProxyAgent(*configuration_, *log_, pool_));
        // A factory that makes no relay leaves it to the library's own.
        if (agent == nullptr) {
            // The unique_ptr takes the relay before it is assembled, so an exception from
            // assembleRelay still frees it. The raw pointer keeps the concrete type that
            // assembleRelay is given.
            auto* relay = new proxy::ProxyZosAgent(configuration_.get(), log_.get(), &pool_);
            agent.reset(relay);
            proxy::assembleRelay(*relay);
        }
    } else {
        mode_.store(Mode::REMOTE);
        if (factory != nullptr) agent.reset(factory->createRemoteAgent(*this, *configuration_, *log_));
    }
    if (agent == nullptr) {
        log_->log(util::Log::SEVERE, "The %s is not available in this library.",
                  mode_.load() == Mode::PROXY ? "proxy agent" : "remote agent");
        return false;
    }
    // Taken before the move, which leaves the local unique_ptr null. It lets start run without the
    // lock, so a stop can get through meanwhile.
    zos::AbstractZosAgent* started = agent.get();
    {
        std::lock_guard<std::mutex> lock(agentMutex_);
        agent_ = std::move(agent);
    }
    started->start();
    // A stop that came while the agent was made found none to terminate: it is served here.
    std::lock_guard<std::mutex> lock(agentMutex_);
    // A stop that arrived after the agent was published has already called terminate, so the agent
    // can get that call twice.
    if (terminateAsked_) agent_->terminate();
    return true;
}

int32_t QvzAgent::run() {
    // The code starts at 0 with the object; a restart requested before run began stays asked.
    zos::AbstractZosAgent* agent = nullptr;
    {
        std::lock_guard<std::mutex> lock(agentMutex_);
        // The lock covers only the reading of the pointer. Held across the agent's run, it would
        // block terminateAgent, and with it the stop that is meant to end the run.
        agent = agent_.get();
    }
    const bool failed = configuration_->getTestSimulator() == 0 && agent != nullptr && agent->run();
    // A restart code set earlier wins: 23 stays 23 even when the agent's run answers true, while 0
    // becomes 1.
    if (failed && returnCode_.load() == 0) returnCode_.store(RETURN_FAILED);
    const int32_t code = returnCode_.load();
    log_->log(util::Log::INFO, "Agent terminated with returncode=%i", code);
    return code;
}

bool QvzAgent::stop() {
    const Mode mode = mode_.load();
    // NONE is included because a stop may come before init has stored the mode.
    if (mode == Mode::SIMULATOR || mode == Mode::NONE) simulatorManager_.markTerminated();
    terminateAgent();
    return true;
}

bool QvzAgent::requestRestart() {
    if (!restartAllowed_) {
        if (!restartRefused_) {
            restartRefused_ = true;
            log_->log(util::Log::WARNING,
                      "Restart requested by the collector refused: the agent was restarted %d times within %d minutes; "
                      "it keeps running until the service is started again",
                      static_cast<int>(platform::service::RestartLimit::MAX_RESTARTS),
                      static_cast<int>(platform::service::RestartLimit::WINDOW_MICROS / 60000000));
        }
        return false;
    }
    // Stored before the agent is terminated, since run may return at once and read the code; in
    // the other order it could still see 0.
    returnCode_.store(RETURN_RESTART);
    log_->log(util::Log::INFO, "Agent restart requested, setting returncode=%i", RETURN_RESTART);
    terminateAgent();
    return true;
}

void QvzAgent::terminateAgent() {
    std::lock_guard<std::mutex> lock(agentMutex_);
    // Set even when an agent exists, and not cleared again: init reads it after the start.
    terminateAsked_ = true;
    if (agent_ != nullptr) agent_->terminate();
}

// The handshake on the command channel is itself the command; no further data is sent after it.
// Each failure ends in a log line and not in a result, as init answers false in any case.
void QvzAgent::sendCommand(int64_t port) {
    util::Log& log = *log_;
    const int printed = static_cast<int>(port);
    try {
        log.log(util::Log::INFO, "Sending a command to localhost on port %i...", printed);
        // Checked before the cast to uint16_t, which would turn 65537 into port 1.
        if (port <= 0 || port > 65535) {
            log.log(util::Log::INFO, "Could not send the command to port %i", printed);
            return;
        }
        std::unique_ptr<util::SocketConnection> connection;
        try {
            connection.reset(new util::SocketConnection(&log, "localhost", static_cast<uint16_t>(port),
                                                        configuration_->getSocketTimeout(),
                                                        configuration_->getConnectTimeout(),
                                                        configuration_->getBufferSize()));
        } catch (const std::exception&) {
            log.log(util::Log::INFO, "Could not send the command to port %i", printed);
            return;
        }
        log.log(util::Log::INFO, "Created the command channel to the TolvarAgent, and am now configuring the channel.");
        log.log(util::Log::INFO, "The command channel was successfully configured, and now attempting to open the channel.");
        try {
            // Only a ConnectionError is handled here. Another exception goes to the outer catch,
            // and the unique_ptr frees the connection on the way.
            connection->connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr);
        } catch (const util::ConnectionError&) {
            log.log(util::Log::SEVERE, "The command channel could not be opened.");
            connection->close();
            return;
        }
        // The options need the socket, which the connect made.
        connection->setSocketOption(APR_SO_NONBLOCK, 0);
        connection->setSocketOption(APR_SO_SNDBUF, COMMAND_SOCKET_BUFFER);
        connection->setSocketOption(APR_SO_RCVBUF, COMMAND_SOCKET_BUFFER);
        connection->setSocketOption(APR_TCP_NODELAY, 0);
        // Twice the connect timeout: a setting of 5000 gives 10000 for the handshake's reads.
        connection->setSoTimeout(2 * configuration_->getConnectTimeout());
        log.log(util::Log::INFO, "The command channel was successfully opened.");
        base::ZHandshake handshake(base::ZHandshake::CHANNEL_COMMAND);
        handshake.setHostName(configuration_->getCollector().host);
        handshake.setProcessId(platform::currentProcessId());
        log.log(util::Log::INFO, "Issuing the command....");
        bool completed = false;
        try {
            completed = handshake.clientHandshake(connection.get(), &log, nullptr);
        } catch (const std::exception&) {
            // An exception counts as an incomplete handshake, so the code goes on to the log line
            // and the close below.
            completed = false;
        }
        if (!completed) {
            log.log(util::Log::SEVERE, "The command channel handshake failed.");
        } else if (handshake.isAccepted()) {
            log.log(util::Log::INFO, "The command was sent successfully to port %i", printed);
        } else {
            log.log(util::Log::SEVERE, "The sending of the command failed.");
        }
        connection->close();
    } catch (const std::exception& error) {
        log.log(util::Log::INFO, "Error trying to send the command to port %i, error=%s", printed, error.what());
    }
}

}  // namespace zagent
