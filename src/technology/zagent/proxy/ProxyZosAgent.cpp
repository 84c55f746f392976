/*
 * Runs a relay agent that takes blocks and messages from local pipes and passes them to a remote
 * agent over a data channel, with a control channel beside it. start() builds the clock, the
 * sockets, the timer and buffer threads and the pipes, and then makes the first connection
 * attempt. run() drives the listeners and winds things down in order once they end. Outgoing
 * messages and relayed blocks are handed to blockSink_, while sendOnDataChannel() does the socket
 * write. connectionMutex_ guards the control client and the making and breaking of the channels,
 * and what cannot be delivered is counted and reported now and then.
 */
#include "technology/zagent/proxy/ProxyZosAgent.h"

#include <apr_network_io.h>
#include <apr_time.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/StartupInfo.h"
#include "agent/communication/ByteBuffer.h"
#include "platform/ProcessSource.h"
#include "platform/ProcessTimes.h"
#include "platform/Thread.h"
#include "technology/zagent/base/ZConfiguration.h"
#include "technology/zagent/base/ZHandshake.h"
#include "technology/zagent/protocol/osr/communication/ServiceMessages.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"
#include "technology/zagent/proxy/PellinControlPipeError.h"
#include "technology/zagent/proxy/PellinLogChannelSender.h"
#include "technology/zagent/proxy/ProxyMessageEvents.h"
#include "technology/zagent/proxy/ProxyThreads.h"
#include "util/Condition.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace zagent::proxy {

namespace {

// Asks for one byte less than the zeroed buffer holds, so the name ends in a zero byte whatever
// its length. A failure gives an empty string, which logBanner() shows as "unknown".
std::string hostNameOfRuntime() {
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "ProxyZosAgent_host");
    char name[257] = {};
    if (apr_gethostname(name, sizeof(name) - 1, pool.getPool()) != APR_SUCCESS) return std::string();
    return std::string(name);
}

// Cuts the microseconds down to whole seconds, so 5900000 becomes 5, and formats them in the local
// time zone. The expanded format has to stay below 64 characters; the one sendLogInfo() passes
// gives 19.
std::string localTimeText(int64_t micros, const char* format) {
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm local = {};
    localtime_r(&seconds, &local);
    char text[64] = {};
    strftime(text, sizeof(text), format, &local);
    return std::string(text);
}

}  // namespace

// The log file is opened first so that what follows can already write to it. The base Client
// starts without a connection; start() supplies the data connection later. The thread that
// constructs the agent is the one registered as the agent thread.
ProxyZosAgent::ProxyZosAgent(base::ZConfiguration* configuration, util::Log* log, util::AprPool* /*pool*/)
    : zos::AbstractZosAgent(configuration, log),
      Client(nullptr),
      log_(log),
      connectionState_(log),
      dynamicConfig_(configuration, log) {
    openLogFile();
    localHostName_ = hostNameOfRuntime();
    threadMapper_.registerAgentThread();
}

// Stops the workers first, then the pipes and the sink, and frees the objects last. The log
// channel sender is only interrupted here and stays allocated until the control reader and the
// control pipe have stopped.
ProxyZosAgent::~ProxyZosAgent() {
    if (logChannelSender_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "Terminating the log channel sender ...");
        logChannelSender_->interrupt();
    }
    // The threads end before the objects they use.
    if (bufferThread_ != nullptr) bufferThread_->shutdown();
    if (timerThread_ != nullptr) timerThread_->shutdown();
    if (configPipe_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "Terminating the outbound processor ...");
        configPipe_->terminate();
    }
    if (blockSink_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "Terminating the proxy event processor ...");
        blockSink_->terminate();
    }
    if (controlReader_ != nullptr) controlReader_->shutdown();
    util::Log::logAt(log_, util::Log::INFO, "Shutting down the osr control pipe runner.");
    // stop() and waitForTermination() are separate steps: the pipe runner was started with a
    // pointer to this agent, so the destructor must not go on while it is still running.
    controlPipe_.stop();
    controlPipe_.waitForTermination();
    util::Log::logAt(log_, util::Log::INFO, "The osr control pipe runner is terminated.");
    logChannelSender_.reset();
    util::Log::logAt(log_, util::Log::INFO, "Shutting down the client manager.");
    getClientManager().disconnectAll();
    util::Log::logAt(log_, util::Log::INFO, "Agent termination completed successfully");
    bufferThread_.reset();
    timerThread_.reset();
    controlReader_.reset();
    deleteListeners();
    // The control client goes last because the timer thread and the control reader were given raw
    // pointers to it. Both have been shut down and freed by now, so nothing is left holding a
    // dangling pointer.
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    controlClient_.reset();
}

bool ProxyZosAgent::isServerConnected() const {
    // Loaded once, so both comparisons judge the same value even if disconnect() stores 0 in
    // between. Both 0 and the largest 32-bit value count as having no server.
    const uint32_t id = serverId_.load();
    return id != 0 && id != UINT32_MAX;
}

void ProxyZosAgent::logBanner() {
    agent::logStartupBanner(log_, REMOTE_AGENT_NAME, getPool().getPool());
    if (!util::Log::isLoggable(log_, util::Log::INFO)) return;
    // The configured override wins over the name found at construction, and "unknown" is the last
    // resort. Only the banner uses the override; the handshake sends localHostName_.
    util::String host = getConfiguration() != nullptr ? getConfiguration()->getOverrideHostName() : util::String();
    if (host.isEmpty()) host = util::String(localHostName_.empty() ? "unknown" : localHostName_.c_str());
    log_->logAligned(util::Log::INFO, agent::STARTUP_TABLE_COLUMN, "Agent host", "%s", host.c_str());
}

void ProxyZosAgent::openLogFile() {
    base::ZConfiguration* configuration = getConfiguration();
    // A log that already writes to a file (the host's or a test's) stays as it was set up.
    if (log_ == nullptr || configuration == nullptr || log_->hasFileName()) return;
    // With the file level at NONE no file is set up and no name is generated, but both levels are
    // still applied below.
    if (configuration->getFileLogLevel() != util::Log::NONE) {
        // A generated name is written back as the "logfile" option rather than kept locally,
        // because setFile() below and later readers take the path from the configuration.
        if (configuration->getLogFile().isEmpty()) {
            const util::String path =
                agent::makeLogFileName(configuration->getLogDirectory(getPool().getPool()), configuration->getAgentName());
            agent::Configuration::OptionTable table(getPool().getPool(), true, "ProxyZosAgent_logFileOption");
            configuration->registerOptions(table);
            configuration->setOption(table, "logfile", path);
        }
        // The process id in the name, as the log-file listing expects.
        log_->setFile(false, configuration->getLogFile(), configuration->getLogFileSize(), true, true);
    }
    log_->setFileLevel(configuration->getFileLogLevel());
    log_->setConsoleLevel(configuration->getConsoleLogLevel());
}

// Returns false only if no listener exists after the first connection attempt. An unreachable
// remote agent does not cause that by itself, since connect() creates the listeners before it
// touches the sockets.
bool ProxyZosAgent::start() {
    base::ZConfiguration* configuration = getConfiguration();
    try {
        timeProvider_.reset(new util::TimeProvider(log_, getPool().getPool()));
        timeProvider_->setThreadTimeMode(5);
        // A timer must be chosen: until then the ticks are -1 and the frequency 0, and the remote
        // agent would place the relayed sub-agents' times by them.
        timeProvider_->select(configuration != nullptr ? configuration->getTimerKind() : util::TimeProvider::TIMER_ALL,
                              configuration != nullptr ? configuration->getTimerCounter() : -1);
        timeProvider_->setThreadTimeMode(5);
        util::Log::logAt(log_, util::Log::INFO, "Using OS specific cpu time provider");
        timeProvider_->getTicks();
        logBanner();
        if (configuration != nullptr) configuration->printOptions();
        if (configuration != nullptr) {
            remoteHost_ = configuration->getRemoteAgent().host.c_str();
            const int64_t port = configuration->getRemoteAgent().port;
            // A port outside 1 to 65535 becomes 0 instead of being cut to 16 bits; 70000 would
            // otherwise quietly turn into 4464.
            remotePort_ = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
        }
        // This object is the data channel. It is only given its address and timeouts here;
        // connectChannels() opens it and reuses the same object on later attempts.
        setConnection(new util::SocketConnection(log_, remoteHost_.c_str(), remotePort_, SOCKET_TIMEOUT,
                                                 CONNECT_TIMEOUT, DATA_BUFFER));
        {
            std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
            controlClient_.reset(new Client(new util::SocketConnection(log_, remoteHost_.c_str(), remotePort_,
                                                                       SOCKET_TIMEOUT, CONNECT_TIMEOUT,
                                                                       CONTROL_BUFFER)));
        }
        // Has to follow the creation of controlClient_, whose pointer is handed to the timer
        // thread in there. The timer is already running when connect() is called below, which is
        // one reason connect() checks under the mutex whether the work is done.
        createProcessorsAndTasks();
        // A control pipe that cannot be opened is logged and start-up goes on, so the config pipe
        // and the remote connection are still tried. The inner handler keeps this error away from
        // the outer one, which would skip those steps.
        try {
            const int64_t descriptor = configuration != nullptr ? configuration->getDataPipeDescriptor() : 0;
            controlPipe_.start(this, descriptor, std::string(), log_);
        } catch (const PellinControlPipeError& error) {
            util::Log::logAt(log_, util::Log::INFO, "%s", error.what());
        }
        chooseConfigPipe();
        util::Log::logAt(log_, util::Log::INFO, "Trying to connect to %s for up to %i seconds", REMOTE_AGENT_NAME,
                         static_cast<int>(CONNECT_TIMEOUT / 1000000));
        connect();
        // connect() reports nothing itself, so the listener count is what shows whether it got as
        // far as creating them. Without listeners run() would have nothing to start.
        if (getListenerCount() == 0) return false;
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::SEVERE, "%s", error.what());
    }
    zos::AbstractZosAgent::start();
    return true;
}

// Builds the background work. The tasks are registered before startTimer() so that the timer
// begins with the full set. A missing configuration counts as zIIP mode being off, with a
// heartbeat interval of 0.
void ProxyZosAgent::createProcessorsAndTasks() {
    base::ZConfiguration* configuration = getConfiguration();
    util::Log::logAt(log_, util::Log::FINE, "Initialized processors");
    timerThread_.reset(new TimerThread(this, log_));
    {
        // The timer thread keeps a raw pointer, not ownership. Whoever replaces or frees
        // controlClient_ must tell the timer thread, as connectChannels() and disconnect() do.
        std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
        timerThread_->setControlClient(controlClient_.get());
    }
    timerThread_->registerTask(new PingEventTask(timeProvider_.get()));
    timerThread_->registerTask(new ConnectTask());
    timerThread_->registerTask(new VerifyOSRTask(this));
    timerThread_->registerTask(new ProvideMetricsTask(this));
    const bool ziip = configuration != nullptr && configuration->isZiipEnabled();
    // In zIIP mode there is no buffer thread and bufferThread_ stays null, which is why run() and
    // the destructor test it before use.
    if (!ziip) {
        bufferThread_.reset(new BufferThread(this, log_));
        bufferThread_->start();
        timerThread_->registerTask(new CheckSMOTask(configuration != nullptr ? configuration->getOsrHeartbeatInterval() : 0,
                                                    hasDataPipe()));
    }
    timerThread_->startTimer();
}

// Opens a config pipe object that already exists and creates none. A configured name takes
// precedence over a descriptor. In playback mode, without a configuration, or with neither name
// nor descriptor, the object is freed, so users of configPipe_ must expect null.
void ProxyZosAgent::chooseConfigPipe() {
    base::ZConfiguration* configuration = getConfiguration();
    if (configuration == nullptr || configuration->isPlaybackMode()) {
        configPipe_.reset();
        return;
    }
    if (!configuration->getConfigPipeName().isEmpty()) {
        util::Log::logAt(log_, util::Log::INFO, "Opening config pipe listener with name: %s",
                         configuration->getConfigPipeName().c_str());
        if (configPipe_ != nullptr) configPipe_->open();
    } else if (configuration->getConfigPipeDescriptor() < 1) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "configPipeName must be specified or configPipeFD must be set to a value greater than 0.");
        configPipe_.reset();
    } else {
        util::Log::logAt(log_, util::Log::INFO, "Opening config pipe listener with fd: %d",
                         static_cast<int>(configuration->getConfigPipeDescriptor()));
        if (configPipe_ != nullptr) configPipe_->open();
    }
}

// The result is a failure flag: true means an exception ended the listener phase, false means a
// normal end. The shutdown steps after the handler run in both cases.
bool ProxyZosAgent::run() {
    bool failed = false;
    beginRunning();
    waitForOperatorStart();
    try {
        // The log files are listed here without being asked for, but only with a data pipe and a
        // live connection. This comes before the listeners start.
        if (hasDataPipe() && isConnected()) {
            util::Log::logAt(log_, util::Log::INFO, "Playback agent, force listLogFiles call.");
            listLogFiles(true);
        }
        // Checked again because a termination may have arrived during the wait for the operator's
        // start. In that case no listener is started and the code goes straight to joining.
        if (isRunning()) {
            util::Log::logAt(log_, util::Log::INFO, "Starting listeners.");
            startListeners();
            if (allListenersStarted() && hasDataPipe()) {
                // In playback the end of the pipe listener is not the end of the agent. It stays
                // up until it is told to stop, and only then do the remaining listeners get
                // joined.
                waitForPlaybackPipeListener();
                util::Log::logAt(log_, util::Log::INFO, "Pipe listener thread terminated, waiting for shutdown signal...");
                // The loop below waits in slices and rechecks isRunning() after each one.
                // terminate() signals the same condition to cut a slice short, and a signal that
                // comes too early costs at most one slice.
                waitForOperatorStop();
                while (isRunning()) getWakeUp().waitFor(500000);
                util::Log::logAt(log_, util::Log::INFO, "...shutdown signal received...beginning termination process.");
            }
        } else {
            zos::AbstractZosAgent::terminate();
        }
        util::Log::logAt(log_, util::Log::INFO, "Waiting for listeners.");
        joinListeners();
    } catch (const std::exception& error) {
        util::Log::logAt(log_, util::Log::SEVERE, "%s", error.what());
        failed = true;
    }
    // Stopped after the listeners have been joined and before the sink is cleaned up. No listener
    // adds blocks any more, and the buffer thread cannot be sending while cleanUp() sends the
    // rest.
    if (bufferThread_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "The buffer thread is being shut down.");
        bufferThread_->shutdown();
        util::Log::logAt(log_, util::Log::INFO, "The buffer thread is shut down.");
    }
    if (timerThread_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "The timer thread is being shut down.");
        timerThread_->shutdown();
        util::Log::logAt(log_, util::Log::INFO, "The timer thread is shut down.");
    }
    if (blockSink_ != nullptr) {
        // The listeners have ended: what the buffer thread had not sent yet goes now.
        try {
            // Has its own handler because the remote agent may already be gone. A failed last send
            // is logged and must not skip the remaining shutdown steps.
            blockSink_->cleanUp();
        } catch (const std::exception& error) {
            util::Log::logAt(log_, util::Log::SEVERE, "The send buffer could not be sent at the stop: %s", error.what());
        }
        util::Log::logAt(log_, util::Log::FINE, "Terminating proxyEventProcessor.");
        blockSink_->terminate();
    }
    // Called after the sink has ended, so that blocks it dropped during the final send are
    // included. Passing true overrides the one-minute pause between reports.
    reportDroppedBlocks(true);
    if (controlReader_ != nullptr) {
        util::Log::logAt(log_, util::Log::FINE, "Shutting down controlClientListener.");
        controlReader_->shutdown();
    }
    util::Log::logAt(log_, util::Log::INFO, "Shutting down the %s ...", AGENT_NAME);
    zos::AbstractZosAgent::terminate();
    return failed;
}

void ProxyZosAgent::terminate() {
    // Makes repeated calls harmless: run(), the control side and connectChannels() can each lead
    // to termination, and only the first call does the work here.
    if (isTerminating()) return;
    util::Log::logAt(log_, util::Log::INFO, "Terminating the PellinAgent ...");
    if (controlReader_ != nullptr) {
        util::Log::logAt(log_, util::Log::INFO, "Shutting down the control client channel.");
        controlReader_->shutdown();
        util::Log::logAt(log_, util::Log::INFO, "Control client channel is shutdown.");
    }
    zos::AbstractZosAgent::terminate();
    // Signalled after the base class has been told to terminate, so that a run() woken from its
    // wait finds the new state when it rechecks isRunning().
    getWakeUp().signal();
    util::Log::logAt(log_, util::Log::INFO, "Termination finished");
}

// Puts the socket in blocking mode with equal send and receive buffers. Setting APR_TCP_NODELAY to
// 0 leaves Nagle's algorithm on, so small writes may be merged into fewer packets. Both channels
// use the same options.
void ProxyZosAgent::setChannelOptions(util::SocketConnection& connection) {
    connection.setSocketOption(APR_SO_NONBLOCK, 0);
    connection.setSocketOption(APR_SO_SNDBUF, SOCKET_BUFFER);
    connection.setSocketOption(APR_SO_RCVBUF, SOCKET_BUFFER);
    connection.setSocketOption(APR_TCP_NODELAY, 0);
}

// Makes one attempt and returns nothing: callers see the outcome through isConnected(). The mutex
// is recursive because methods called from here, or by the holder, may lock it again on the same
// thread.
void ProxyZosAgent::connect() {
    util::Log::logAt(log_, util::Log::FINE, "Entering ProxyZosAgent::connect()");
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    // Another thread's procedure may have connected the channels while this one waited.
    if (isConnected()) return;
    if (!connectionState_.isReconnectAllowed()) return;
    // Listeners are created once and survive a lost connection; a reconnect finds a count above 0
    // and leaves them alone.
    if (getListenerCount() == 0) {
        util::Log::logAt(log_, util::Log::FINE, "Creating listeners...");
        if (listenerFactory_ == nullptr || !listenerFactory_->createListeners(*this)) return;
    }
    if (getConnection() == nullptr) return;
    bool operational = false;
    // Only connection errors are handled here. Other exceptions pass to the caller, where start()
    // logs them.
    try {
        connectChannels();
        operational = isConnected() && connectionState_.isConnected();
    } catch (const util::ConnectionError& error) {
        if (!operational) {
            util::Log::logAt(log_, util::Log::SEVERE,
                             "Error while connecting channels to the %s. Error=%s. Verify that the %s is listening at "
                             "host: %s and port: %i",
                             REMOTE_AGENT_NAME, error.getMessage(), REMOTE_AGENT_NAME, remoteHost_.c_str(),
                             static_cast<int>(remotePort_));
        }
        util::Log::logAt(log_, util::Log::FINE, "Error while connecting channels to the %s. Error=%s", REMOTE_AGENT_NAME,
                         error.getMessage());
    }
}

// The steps after the data connection exists; under the connection mutex.
void ProxyZosAgent::connectChannels() {
    // connect() has already checked that the data connection is not null. The order is data
    // socket, data handshake, control socket, control handshake, then the reader. From the data
    // handshake on, a failed step drops the data channel, so the next attempt starts from the
    // beginning rather than with half a pair.
    util::SocketConnection& data = *getConnection();
    util::Log::logAt(log_, util::Log::FINE, "Connecting to the %s.", REMOTE_AGENT_NAME);
    if (data.connect(util::SocketConnection::TRANSPORT_PLAIN, nullptr) != APR_SUCCESS) return;
    setChannelOptions(data);
    // Applied by the connection after its next connect.
    data.setSocketTimeoutValue(DATA_TIMEOUT_CONNECTED);
    setConnected(true);
    // Arms disconnect() again: it does its full work once per connection and skips it while this
    // flag is set. Clearing it before the handshake means a connection that fails from here on can
    // still be torn down.
    issueDisconnected_.store(false);

    base::ZHandshake handshake(base::ZHandshake::CHANNEL_DATA);
    // Without a time provider the handshake keeps its default tick frequency. The process id and
    // host name set below are reused for the control channel, since both handshakes go through
    // this one object.
    if (timeProvider_ != nullptr) handshake.setTickFrequency(static_cast<int64_t>(timeProvider_->getFrequency()));
    handshake.setHostName(util::String(localHostName_.c_str()));
    handshake.setProcessId(platform::currentProcessId());
    util::Log::logAt(log_, util::Log::INFO, "%s data channel connected successfully, performing handshake.",
                     REMOTE_AGENT_NAME);
    if (!handshake.clientHandshake(&data, log_, timeProvider_.get())) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Error performing handshake on the data channel Invalid channel type. Disconnecting data channel.");
        dropDataChannel();
        return;
    }
    util::Log::logAt(log_, util::Log::INFO, "%s client handshake performed.", REMOTE_AGENT_NAME);
    // Two separate tests: the call above tells whether the exchange itself worked, this one
    // whether the peer agreed to the channel. An exchange that completes can still end in a
    // refusal.
    if (!handshake.isAccepted()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Handshake failed on the data channel. Invalid channel type. Disconnecting data channel.");
        dropDataChannel();
        return;
    }
    const util::Version& peer = handshake.getRemoteVersion();
    util::Log::logAt(log_, util::Log::INFO, "%s data channel handshake successful, version[%i.%i.%i.%i].",
                     REMOTE_AGENT_NAME, peer.getMajor(), peer.getMinor(), peer.getRevision(), peer.getBuild());

    // On the first attempt the client comes from start(). After disconnect() it is null and is
    // built again here, and the timer thread, whose pointer disconnect() cleared, must be given
    // the new one.
    if (controlClient_ == nullptr) {
        controlClient_.reset(new Client(new util::SocketConnection(log_, remoteHost_.c_str(), remotePort_,
                                                                   CONTROL_TIMEOUT, CONNECT_TIMEOUT, CONTROL_BUFFER)));
        if (timerThread_ != nullptr) timerThread_->setControlClient(controlClient_.get());
        util::Log::logAt(log_, util::Log::INFO, "%s created new control channel client.", REMOTE_AGENT_NAME);
    }
    util::SocketConnection* control = controlClient_->getConnection();
    if (control == nullptr) {
        util::Log::logAt(log_, util::Log::WARNING, "An invalid control channel was located. Disconnecting data channel.");
        dropDataChannel();
        return;
    }
    // The data channel is already up at this point but is given up if the control channel cannot
    // be opened, because the agent works only with both.
    if (!connectPlain(*control)) {
        util::Log::logAt(log_, util::Log::WARNING, "The control channel connection failed. Disconnecting data channel.");
        dropDataChannel();
        return;
    }
    setChannelOptions(*control);
    control->setSoTimeout(CONTROL_TIMEOUT);
    controlClient_->connect();
    util::Log::logAt(log_, util::Log::INFO, "%s control channel connected successfully, performing handshake",
                     REMOTE_AGENT_NAME);
    // Only the channel type changes; host name, process id and tick frequency carry over from the
    // first handshake.
    handshake.setChannelType(base::ZHandshake::CHANNEL_CONTROL);
    if (!handshake.clientHandshake(control, log_, timeProvider_.get())) {
        util::Log::logAt(log_, util::Log::WARNING, "The control channel handshake failed. Disconnecting data channel.");
        dropDataChannel();
        // The next attempt opens both channels anew.
        controlClient_->disconnect();
        return;
    }
    if (!handshake.isAccepted()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "Error performing handshake on the control channel. Invalid channel type. Disconnecting both "
                         "channels.");
        dropDataChannel();
        controlClient_->disconnect();
        return;
    }
    // The reader is attached only after the second handshake. A reader active earlier could take
    // the bytes that clientHandshake() is waiting for on the same socket. The flag lets
    // disconnect() know that there is something to detach.
    if (controlReader_ != nullptr) {
        controlReader_->attach(control, controlClient_.get());
        controlReaderAttached_ = true;
    }
    util::Log::logAt(log_, util::Log::INFO, "%s handshakes are complete, all channels are fully operational.",
                     REMOTE_AGENT_NAME);
    setConnected(true);
    // The connected flag was already set when the data socket opened, so this second state is what
    // marks both channels as ready. connect() asks for both, and provideMetrics() measures the age
    // of the connection from this state.
    connectionState_.markConnected();
    if (controlReader_ != nullptr) controlReader_->notifyChannelsUp();
    // exchange() reads and clears the request in one step, so one request ends the agent once.
    // terminate() runs here with connectionMutex_ still held by this thread.
    if (restartRequested_.exchange(false)) {
        util::Log::logAt(log_, util::Log::INFO, "Restarting the PellinAgent ...");
        terminate();
    }
}

// Clears the server id on every call, but tears the connection down only on the first call after a
// successful data connect. Later calls find issueDisconnected_ set, so a lost connection gives one
// log entry and one event, however many threads notice it.
void ProxyZosAgent::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    serverId_.store(0);
    const bool already = issueDisconnected_.load();
    util::Log::logAt(log_, util::Log::FINE, "ProxyZosAgent::disconnect(), isIssueDisconnected=%s",
                     already ? "true" : "false");
    if (!already) {
        issueDisconnected_.store(true);
        util::Log::logAt(log_, util::Log::INFO, "Disconnecting the PellinAgent data channel.");
        dropDataChannel();
        // The timer thread and the reader let go of the control client before it is disconnected
        // and freed below. In the other order they could use a deleted object.
        if (timerThread_ != nullptr) timerThread_->setControlClient(nullptr);
        if (controlReader_ != nullptr && controlReaderAttached_) {
            util::Log::logAt(log_, util::Log::FINE, "Disconnecting the control channel client listener.");
            controlReader_->detach();
            controlReaderAttached_ = false;
        }
        if (controlClient_ != nullptr) controlClient_->disconnect();
        // Left null on purpose: connectChannels() takes null as the sign to build a fresh client
        // and hand it to the timer thread.
        controlClient_.reset();
        util::Log::logAt(log_, util::Log::INFO, "%s connections to %s:%d lost. Retrying every 10 seconds.",
                         REMOTE_AGENT_NAME, remoteHost_.c_str(), static_cast<int>(remotePort_));
        if (configPipe_ != nullptr) {
            util::Log::logAt(log_, util::Log::FINE, "Publishing disconnect message to Osr");
            configPipe_->processEvent(new protocol::osr::outbound::DisconnectEvent());
        }
    }
    util::Log::logAt(log_, util::Log::FINE, "ProxyZosAgent::disconnect(), exiting...");
}

// Packs the message behind a package header and gives the result to the sink. A message refused
// for its size is only logged; one that cannot be packed, or that the sink does not take, is
// counted as dropped.
void ProxyZosAgent::writeMessage(protocol::osr::communication::MessageHeader& message) {
    const int32_t wireSize = message.getWireSize();
    if (wireSize <= 0) {
        util::Log::logAt(log_, util::Log::SEVERE, "Message[%s] has a null length.", message.getEventName());
        return;
    }
    // Added in 64 bits, since a wire size near the top of the 32-bit range would overflow once the
    // header is added.
    const int64_t size = static_cast<int64_t>(wireSize) + PACKAGE_HEADER_SIZE;
    util::Log::logAt(log_, util::Log::FINE, "Write message event to TolvarAgent, event=%s, size=%i",
                     message.getEventName(), static_cast<int>(size));
    const int64_t limit = getConfiguration() != nullptr ? getConfiguration()->getPellinBufferSize() : 0;
    // The package must be strictly smaller than the buffer: with a limit of 4096, 4095 passes and
    // 4096 is refused. Without a configuration the limit is 0 and nothing passes.
    if (size >= limit) {
        util::Log::logAt(log_, util::Log::SEVERE, "Message[%s] length[%i] is bigger than PellinAgent buffer size: %i",
                         message.getEventName(), static_cast<int>(size), static_cast<int>(limit));
        return;
    }
    agent::communication::ByteBuffer package(static_cast<uint32_t>(size));
    if (!writePackage(message, package, 0, log_)) {
        droppedBlocks_.fetch_add(1);
        return;
    }
    if (blockSink_ != nullptr && blockSink_->accepts()) {
        blockSink_->processEvent(ProxyOsrBlockMessageEvent(package.array(), static_cast<uint32_t>(size)));
    } else {
        droppedBlocks_.fetch_add(1);
    }
}

// Unlike writeMessage(), this also wants a live connection and a running agent, and it adds no
// header: the bytes go on as they came. A refused block adds one to the count whatever its length,
// and the logging is left to reportDroppedBlocks().
void ProxyZosAgent::forwardBlock(const uint8_t* bytes, uint32_t length) {
    if (!isConnected() || !isRunning() || blockSink_ == nullptr || !blockSink_->accepts()) {
        droppedBlocks_.fetch_add(1);
        return;
    }
    blockSink_->processEvent(ProxyOsrBlockMessageEvent(bytes, length));
}

// Logs the drops since the last report together with the overall total. With 5 already reported
// and 12 now, it says 7 were dropped, 12 in all. The mutex keeps two threads from reporting the
// same difference.
void ProxyZosAgent::reportDroppedBlocks(bool atShutdown) {
    static constexpr int64_t INTERVAL = 60000000;
    std::lock_guard<std::mutex> lock(dropReportMutex_);
    // Two sources add up: blocks refused before they reached the sink, and those the sink itself
    // gave up.
    const int64_t total = droppedBlocks_.load() + (blockSink_ != nullptr ? blockSink_->getDroppedCount() : 0);
    if (total == droppedBlocksReported_) return;
    const int64_t now = static_cast<int64_t>(apr_time_now());
    // The interval is in microseconds, so 60000000 is one minute. The first report goes out at
    // once because lastDropReport_ is still 0. A held-back report loses nothing: the reported
    // total stays unchanged and the difference grows until the next one.
    if (!atShutdown && lastDropReport_ != 0 && now - lastDropReport_ < INTERVAL) return;
    util::Log::logAt(log_, util::Log::WARNING,
                     "%" PRId64 " blocks of the data collector were dropped, %" PRId64
                     " in all: the TolvarAgent was not reachable, the relay was stopping or the send buffer could not "
                     "take them",
                     total - droppedBlocksReported_, total);
    droppedBlocksReported_ = total;
    lastDropReport_ = now;
}

// Holds the connection mutex during the write, so that disconnect() cannot close the channel
// halfway and two senders cannot mix their bytes. A missing connection is thrown, not counted; the
// caller has to handle it.
void ProxyZosAgent::sendOnDataChannel(const uint8_t* bytes, uint32_t length) {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    util::SocketConnection* data = getConnection();
    if (data == nullptr || !data->isConnected()) {
        throw util::ConnectionError("The data channel to the TolvarAgent is not connected.", APR_ENOTSOCK);
    }
    data->sendExact(bytes, length);
    // Reached only if sendExact() did not throw, so the two counters cover completed sends alone.
    bytesSent_.fetch_add(length);
    buffersSent_.fetch_add(1);
}

// This platform has no memory-object listener to hand the block to: it is not delivered, which the
// caller counts; the first one is logged.
int64_t ProxyZosAgent::sendEventToSmo(const uint8_t* /*bytes*/, uint32_t /*length*/) {
    // exchange() returns the previous value, so exactly one caller sees false and logs, even if
    // several threads arrive together.
    if (!smoRefused_.exchange(true)) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "zIIP mode: there is no memory-object listener on this platform, so blocks for it are dropped "
                         "and counted.");
    }
    return NO_MEMORY_OBJECT;
}

// Writes the statistics to the log and then sends a control message. The message goes out in both
// modes and at any log level; only the text depends on them.
void ProxyZosAgent::logClients() {
    const bool ziip = getConfiguration() != nullptr && getConfiguration()->isZiipEnabled();
    if (ziip && blockSink_ != nullptr && blockSink_->getDroppedCount() != 0) {
        util::Log::logAt(log_, util::Log::INFO, "Pellin Agent Statistics:\n\tBlocks dropped in zIIP mode: %" PRId64,
                         blockSink_->getDroppedCount());
    }
    if (!ziip && util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->log(util::Log::INFO, "Pellin Agent Statistics:\n\tBuffers Sent: %" PRId64 "\n\tBytes   Sent: %" PRId64,
                  buffersSent_.load(), bytesSent_.load());
        // The same sum as in reportDroppedBlocks(), so the two log entries agree on the total.
        const int64_t dropped = droppedBlocks_.load() + (blockSink_ != nullptr ? blockSink_->getDroppedCount() : 0);
        if (dropped != 0) {
            log_->log(util::Log::INFO, "\tBlocks dropped while the TolvarAgent was not reachable: %" PRId64, dropped);
        }
    }
    protocol::osr::communication::ControlMessage request(2);
    writeMessage(request);
}

// Sends this agent's local time, name and log file. A missing log or configuration leaves its
// field empty instead of stopping the message.
void ProxyZosAgent::sendLogInfo() {
    const std::string logFile = log_ != nullptr ? log_->getFileName().c_str() : "";
    const std::string stamp = localTimeText(static_cast<int64_t>(apr_time_now()), "%Y-%m-%d %H:%M:%S");
    const std::string name = getConfiguration() != nullptr ? getConfiguration()->getAgentName().c_str() : "";
    protocol::osr::communication::LogInfoMessage message(stamp, name, logFile);
    writeMessage(message);
}

void ProxyZosAgent::handleLogInfo(const std::string& remoteLogFile, const std::string& remoteAgentName,
                                  const std::string& remoteTimeStamp) {
    // The remote log file name is only written to the log; the event for the pipe carries this
    // agent's own file with the remote name and time stamp. The answer at the end is sent even if
    // there is no config pipe.
    if (configPipe_ != nullptr) {
        const std::string own = log_ != nullptr ? log_->getFileName().c_str() : "";
        util::Log::logAt(log_, util::Log::INFO,
                         "Log info data[PellinAgent logfile=%s, TolvarrAgent logfile=%s, TolvarAgentName=%s, TolvarAgent "
                         "TimeStamp=%s]",
                         own.c_str(), remoteLogFile.c_str(), remoteAgentName.c_str(), remoteTimeStamp.c_str());
        configPipe_->processEvent(new protocol::osr::outbound::LogInfoEvent(own, remoteAgentName, remoteTimeStamp));
    }
    sendLogInfo();
}

// Writes the tick count straight to the control socket instead of going through the sink. The
// checks run from the clock to the client to the socket, and each has its own message so that the
// log shows which part was absent.
void ProxyZosAgent::provideTickCount() {
    if (timeProvider_ == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not provide PellinAgent tickcount, there is no time provider available.");
        return;
    }
    // Held until the write is finished, because disconnect() frees controlClient_ under the same
    // mutex.
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    if (controlClient_ == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not provide PellinAgent tickcount, there is no control channel client available.");
        return;
    }
    if (!controlClient_->isConnected()) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not provide PellinAgent tickcount, the control channel is no longer connected to the "
                         "TolvarAgent.");
        return;
    }
    util::SocketConnection* control = controlClient_->getConnection();
    if (control == nullptr) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Could not provide PellinAgent tickcount, the connection to the TolvarAgent is closed.");
        return;
    }
    try {
        const int64_t ticks = timeProvider_->getTicks();
        util::Log::logAt(log_, util::Log::FINE, "Sending PellinTickCount[%" PRId64 "] to the TolvarAgent", ticks);
        control->writeLong(ticks);
        // Pushes the value out now; left in the connection's buffer, it would keep the waiting
        // remote agent from getting its reply.
        control->flush();
    } catch (const util::ConnectionError&) {
        util::Log::logAt(log_, util::Log::SEVERE,
                         "Disconnecting the control channel client listener, Controller NOOP reply failed.");
        // The channels are used as a pair, so a failed write on the control channel gives up the
        // data channel too.
        dropDataChannel();
    }
}

void ProxyZosAgent::forceOsrConnect() {
    // Read once, so the id that is tested, logged and sent is the same even if the connection
    // drops meanwhile.
    const uint32_t id = serverId_.load();
    if (id == 0) {
        util::Log::logAt(log_, util::Log::WARNING, "Can't force a OSR Connect message, since there is no connected server id");
        return;
    }
    util::Log::logAt(log_, util::Log::INFO, "Forcing a OSR Connect message, since we have a server id[%i], but no OSR yet.",
                     static_cast<int>(id));
    if (configPipe_ != nullptr) configPipe_->handleEvent(new protocol::osr::outbound::ConnectEvent(id));
}

// The request travels through the config pipe as an ordinary event. Without a pipe, nothing but
// the log entry happens.
void ProxyZosAgent::sendTerminationToSelf() {
    util::Log::logAt(log_, util::Log::SEVERE, "Sending ourselves a terminate event.");
    if (configPipe_ != nullptr) configPipe_->processEvent(new protocol::osr::outbound::TerminationEvent(1));
}

// An installed sampler_ replaces the platform readings entirely. Otherwise a reading that fails
// leaves its field at the default, so the sample may be partial but is still returned.
zos::ProcessSample ProxyZosAgent::sampleProcess() const {
    if (sampler_) return sampler_();
    zos::ProcessSample sample;
    const int64_t cpu = platform::ProcessTimes::system().cpuTimeNanos();
    // A negative CPU reading is turned into 0 so that it cannot distort the usage computed from
    // the sample.
    sample.userNanos = cpu > 0 ? cpu : 0;
    const platform::ProcessSource& source = platform::ProcessSource::system();
    uint64_t pages = 0;
    if (source.readResidentPages(source.currentProcessId(), pages) == 0 && source.pageSize() > 0) {
        // Pages times page size: 25600 pages of 4096 bytes give 104857600 bytes, which is 100 MiB.
        sample.workingSetBytes = pages * static_cast<uint64_t>(source.pageSize());
    }
    // Microseconds since the epoch scaled to nanoseconds, the unit of the CPU time. It is a point
    // in time and not a duration, so only the difference between two samples has a meaning.
    sample.elapsedNanos = static_cast<int64_t>(apr_time_now()) * 1000;
    return sample;
}

// Sends a metric message only when the connection has lasted a while and a server id is known. The
// process is not sampled otherwise.
void ProxyZosAgent::provideMetrics() {
    if (connectionState_.isConnectedLongerThan(METRICS_AFTER_CONNECT) && isServerConnected()) {
        zos::ProcessUsage usage;
        collectProcessMetrics(sampleProcess(), usage);
        // Adding one half before the cut rounds to the nearest whole percent: 12.4 gives 12 and
        // 12.5 gives 13.
        const uint64_t cpu = static_cast<uint64_t>(usage.cpuPercent + 0.5);
        protocol::osr::communication::MetricMessage message(
            {{5, static_cast<uint64_t>(bytesSent_.load())}, {6, cpu}, {7, usage.memoryMiB}});
        writeMessage(message);
    }
    // Runs on every call, whether or not a message was sent, so that counts from a skipped period
    // do not spill into the next report.
    resetSendCounters();
}

void ProxyZosAgent::listLogFiles(bool /*allProcesses*/) {
    util::Log::logAt(log_, util::Log::FINE, "List log file request is being processed");
    if (!isRunning() || !isConnected()) return;
    // Created on first use and then kept for later calls, also by sendLogFile(). It gets the
    // remote host and port itself rather than one of the two channels, and it lives until the
    // destructor interrupts and frees it.
    if (logChannelSender_ == nullptr) {
        logChannelSender_.reset(new PellinLogChannelSender(remoteHost_, remotePort_, PellinLogChannelSender::SOCKET_TIMEOUT,
                                                           PellinLogChannelSender::CONNECT_TIMEOUT,
                                                           PellinLogChannelSender::CHUNK_SIZE));
    }
    logChannelSender_->sendFileList(getLogChannelAgentId(), log_);
}

void ProxyZosAgent::sendLogFile(const std::string& name, int32_t ccsid) {
    util::Log::logAt(log_, util::Log::FINE, "Send log file request is being processed");
    // The same conditions and the same shared sender as in listLogFiles(); whichever request comes
    // first creates it. While the agent is stopped or disconnected, the request is dropped without
    // a reply.
    if (!isRunning() || !isConnected()) return;
    if (logChannelSender_ == nullptr) {
        logChannelSender_.reset(new PellinLogChannelSender(remoteHost_, remotePort_, PellinLogChannelSender::SOCKET_TIMEOUT,
                                                           PellinLogChannelSender::CONNECT_TIMEOUT,
                                                           PellinLogChannelSender::CHUNK_SIZE));
    }
    logChannelSender_->sendFile(name, ccsid, log_);
}

// Joins the local address of the control channel, a dot and the process id. The text is built once
// and kept, so the id stays the same after a reconnect. Until the control channel is up the result
// is empty, and the next call tries again.
std::string ProxyZosAgent::getLogChannelAgentId() {
    std::lock_guard<std::recursive_mutex> lock(connectionMutex_);
    if (logChannelAgentId_.empty() && controlClient_ != nullptr && controlClient_->isConnected() &&
        controlClient_->getConnection() != nullptr) {
        util::String address;
        if (controlClient_->getConnection()->getLocalAddress(address) == APR_SUCCESS) {
            char text[300];
            std::snprintf(text, sizeof(text), "%s.%i", address.c_str(), static_cast<int>(platform::currentProcessId()));
            logChannelAgentId_ = text;
        }
    }
    return logChannelAgentId_;
}

void ProxyZosAgent::sendThreadMapping() {
    if (util::Log::isLoggable(log_, util::Log::FINE)) {
        // Each mapping packs two 32-bit ids in one 64-bit value and is logged with the low half
        // first: 0x0000000200000001 appears as [1,2]. The loop serves the log only; the message
        // below is sent at any level.
        for (const uint64_t pair : threadMapper_.getMappings()) {
            log_->log(util::Log::FINE, "ProxyZosAgent thread mapping[%x,%x]", static_cast<unsigned>(pair & 0xFFFFFFFFu),
                      static_cast<unsigned>(pair >> 32));
        }
    }
    protocol::osr::communication::PellinThreadMappingMessage message(threadMapper_.snapshot());
    writeMessage(message);
}

void ProxyZosAgent::toggleSleepMode() {
    // The shared memory object's listener never runs on this platform: there is no sleep mode
    // to switch.
}

void ProxyZosAgent::setLogLevel(int32_t level) {
    if (log_ == nullptr) return;
    // The levels rise from FINEST to NONE, so a lower number means more output. Both ends are
    // valid, and a value outside them leaves the current level as it is.
    if (level < util::Log::FINEST || level > util::Log::NONE) {
        log_->log(util::Log::SEVERE, "An invalid loglevel[%i] was received from the Osr.", static_cast<int>(level));
        return;
    }
    // Logged before the change, so a switch to a quieter level does not suppress its own notice.
    log_->log(util::Log::INFO, "Switching loglevel to %s", util::Log::getLevelName(level));
    log_->setFileLevel(level);
    // Only the file level was changed, but the console level is tested as well, since detailed
    // output on either side costs time.
    if (log_->getConsoleLevel() <= util::Log::FINER || log_->getFileLevel() <= util::Log::FINER) {
        log_->log(util::Log::WARNING, "Setting the PellinAgent log level to %s may result in significant overhead.",
                  util::Log::getLevelName(level));
    }
}

void ProxyZosAgent::log(int32_t level, const char* format, va_list arguments) {
    util::Log::vlogAt(log_, level, format, arguments);
}

// Passes the setting to dynamicConfig_ whatever its key. Only the version key needs the further
// steps below.
void ProxyZosAgent::applySetting(const std::string& key, const std::string& value) {
    dynamicConfig_.apply(key, value);
    if (key != PellinDynamicConfig::VERSION_KEY) return;
    // A major number other than 0 means the version is already known, and from then on it is fixed
    // for the life of the agent.
    if (osrVersion_.getMajor() != 0) {
        util::Log::logAt(log_, util::Log::SEVERE, "OSR Version can't be set via a modify command.");
        return;
    }
    const std::string text = dynamicConfig_.getVersionText();
    osrVersion_ = util::Version(text.c_str());
    // A default-constructed Version stands for this agent's own version, as the warning below
    // prints it.
    const util::Version own;
    // Only major and minor are compared: 3.1.5 against 3.1.0 passes silently, while 3.2 against
    // 3.1 warns. A mismatch does not reject the version; it is kept and logged.
    if (osrVersion_.getMajor() != own.getMajor() || osrVersion_.getMinor() != own.getMinor()) {
        util::Log::logAt(log_, util::Log::WARNING,
                         "OSR Version(%s) is different than the PellinAgent(%s). This configuration is not fully "
                         "supported.",
                         text.c_str(), own.toString().c_str());
    }
    util::Log::logAt(log_, util::Log::INFO, "OSR Version=%s", text.c_str());
}

}  // namespace zagent::proxy
