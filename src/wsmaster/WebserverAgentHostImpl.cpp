/*
 * Runs the master process from configuration to shutdown. Initialization reads the ini file, binds
 * the UDP port and attaches the shared segment; start then creates the agent and wires it into the
 * listener, and run receives datagrams while a second thread processes reports and a third handles
 * metrics. The threads share an atomic running flag, which stop clears; the teardown itself
 * happens on run's thread. The listener outlives the agent, so whatever points into the agent is
 * detached before the agent is destroyed.
 */
#include "wsmaster/WebserverAgentHostImpl.h"

#include <apr_time.h>
#include <qvhostagent.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "platform/Thread.h"
#include "technology/webserver/foundation/WebserverDebugFlags.h"
#include "technology/webserver/foundation/WebserverOptions.h"
#include "util/AprException.h"
#include "util/AprThread.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Runnable.h"
#include "util/TimeProvider.h"
#include "wsmaster/WebserverAgentConfiguration.h"
#include "wsmaster/WebserverAgentImpl.h"
#include "wsmaster/WebserverEventSenderRequestVisitor.h"
#include "wsmaster/WebserverMetricsProcessor.h"

namespace agent::wsmaster {

using technology::ws::WebserverAgentPaths;
using technology::ws::WebserverDebugFlags;
using technology::ws::WebserverOptions;

namespace {

constexpr const char* SHARED_MEMORY_FILE = "quorVanelWebServerSharedMemory";
constexpr const char* INI_FILE = "qvwsagent.ini";

std::mutex settingsMutex;
WebserverAgentHostImpl::StartupSettings startupSettings;

// Returns a copy taken under the lock, so a caller works with one consistent set even if the
// settings are replaced meanwhile.
WebserverAgentHostImpl::StartupSettings currentSettings() {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return startupSettings;
}

int64_t nowMicros() { return apr_time_now(); }

// A function on a thread of its own.
class FunctionRunnable : public util::Runnable {
public:
    explicit FunctionRunnable(std::function<void()> body) : body_(std::move(body)) {}
    // Catches nothing itself, so the body has to deal with its own exceptions; reportLoop does
    // this for std::exception.
    void* run(apr_thread_t*, void*) override {
        body_();
        return nullptr;
    }

private:
    std::function<void()> body_;
};

}  // namespace

void WebserverAgentHostImpl::setStartupSettings(const StartupSettings& settings) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    startupSettings = settings;
}

WebserverAgentHostImpl::WebserverAgentHostImpl(std::unique_ptr<agent::wsmaster::LogCreatorImpl> logCreator)
    : logCreator_(std::move(logCreator)) {}

// Tears down users before what they use: the crash handler calls back into this object, the
// listener holds the log and the skipped-event reporter, and masterConfiguration_ refers to the
// configuration host. onMasterGone needs the host, so it comes before both resets.
WebserverAgentHostImpl::~WebserverAgentHostImpl() {
    try {
        crashHandler_.reset();
        listener_.reset();
        if (configurationHost_ != nullptr && configurationHost_->isAttached()) configurationHost_->onMasterGone();
        masterConfiguration_.reset();
        configurationHost_.reset();
        if (log_ != nullptr) log_->flush();
    } catch (...) {
        // Nothing leaves the destructor; the log may be gone.
    }
}

bool WebserverAgentHostImpl::initialize(const WebserverAgentPaths& paths, int32_t argc, char** argv) {
    // Drops the program name: argc 3 leaves 2 arguments starting at argv[1]. Only the pointer is
    // kept, so argv must stay valid until start has parsed it.
    agentArgc_ = argc > 0 ? argc - 1 : 0;
    agentArgv_ = argc > 0 && argv != nullptr ? argv + 1 : nullptr;
    // Created ahead of the try block because every handler below writes to it.
    log_.reset(logCreator_->createLog());
    try {
        configurationHost_.reset(new technology::ws::config::WebserverConfigurationHost(
            log_.get(), technology::ws::config::WebserverConfigurationHost::Role::MASTER));
        masterConfiguration_.reset(new MasterConfiguration(*configurationHost_, log_.get()));
        util::Log::logAt(log_.get(), util::Log::INFO, "Starting Quorvanel Web Server Agent (pid = %d)",
                         static_cast<int>(platform::currentProcessId()));
        util::String logDirectory;
        if (!readConfiguration(paths, logDirectory)) return false;
        // Has to follow readConfiguration, which fills in logDirectory.
        if (currentSettings().installCrashHandler) installCrashHandler(logDirectory);
        // The port is taken before the segment is attached, so a process that cannot get the port
        // gives up without attaching to or announcing itself in shared memory.
        openListener(logDirectory);
        const util::String configured = configurationHost_->getSettings().sharedMemoryFileName;
        // A file name from the ini file replaces the default location that readConfiguration set;
        // an empty one keeps the default.
        if (!configured.isEmpty()) sharedMemoryLocation_ = configured;
        configurationHost_->attach(sharedMemoryLocation_);
        configurationHost_->onMasterAttached();
        return true;
    } catch (const agent::config::ConfigException& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error in configuration: %s", e.what());
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Parsed configuration:");
        // The failure may come before readConfiguration has created ini_, hence the null check.
        if (ini_ != nullptr) ini_->dump(log_.get(), util::Log::SEVERE, 0);
    } catch (const util::AprException& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Input/output error while reading configuration file: %s",
                         e.what());
    } catch (const util::ConnectionError& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error while opening UDP socket: %s", e.what());
    } catch (const std::exception& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Unable to start: %s", e.what());
    }
    return false;
}

// Failures leave as exceptions for initialize to log. The directives and keys are registered
// before the load, and the log is opened only once its settings have been read.
bool WebserverAgentHostImpl::readConfiguration(const WebserverAgentPaths& paths, util::String& logDirectory) {
    sharedMemoryLocation_ = paths.getConfigFile(SHARED_MEMORY_FILE);
    iniPath_ = paths.getConfigFile(INI_FILE);
    util::Log::logAt(log_.get(), util::Log::INFO, "Reading configuration file: %s", iniPath_.c_str());
    ini_.reset(new agent::config::ConfigFile());
    WebserverDebugFlags::registerDirectives(*ini_);
    WebserverOptions::registerKeys(*ini_);
    ini_->load(iniPath_, log_.get());
    WebserverDebugFlags::apply(log_.get(), &ini_->getRoot());
    logCreator_->readSettings(&ini_->getRoot(), paths.getAgentPath(), logDirectory);
    logCreator_->openLog(*log_);
    WebserverOptions options;
    WebserverOptions::readFromConfig(options, log_.get(), ini_->getRoot());
    configurationHost_->setSettings(options);
    // On the first read the host is not attached yet, so updated is skipped; initialize attaches
    // afterwards.
    if (configurationHost_->isAttached()) configurationHost_->updated();
    return true;
}

void WebserverAgentHostImpl::installCrashHandler(const util::String& directory) {
    // The old handler is destroyed first; with a single reset the new one would be constructed
    // while the old one still existed.
    crashHandler_.reset();
    crashHandler_.reset(new agent::crashhandler::WindowsCrashHandler(log_.get(), directory.c_str(), this, nullptr));
}

// Only sets the two stop flags; the teardown is left to the thread in run.
void WebserverAgentHostImpl::onCrash(util::Log*) { stop(); }

// Tries to bind until it succeeds or the attempts run out, sleeping between attempts. Any
// std::exception from the listener counts as a busy port. The final failure is thrown as a
// ConnectionError, which makes initialize return false.
void WebserverAgentHostImpl::openListener(const util::String& logDirectory) {
    const StartupSettings settings = currentSettings();
    const WebserverOptions options = configurationHost_->getSettings();
    const int32_t port = options.masterAgentPort != 0 ? options.masterAgentPort : WebserverOptions::DEFAULT_PORT;
    // Rounds up to whole seconds for the messages: 30 attempts of 1000000 microseconds give 30,
    // and 3 attempts of 500000 give 2.
    const int32_t seconds =
        static_cast<int32_t>((settings.listenerAttempts * settings.listenerRetryMicros + 999999) / 1000000);
    for (int32_t attempt = 1;; ++attempt) {
        try {
            listener_.reset(new agent::wsmaster::WebserverAgentListener(
                static_cast<int32_t>(options.udpQueueLowWatermark), static_cast<int32_t>(options.udpQueueHighWatermark),
                log_.get(), static_cast<uint16_t>(port), &skippedEventReporter_, logDirectory));
            return;
        } catch (const std::exception&) {
            // Checked before the sleep, so the last failure is reported without another wait: 30
            // attempts sleep 29 times.
            if (attempt >= settings.listenerAttempts) break;
            if (attempt == 1) {
                util::Log::logAt(log_.get(), util::Log::WARNING,
                                 "Could not create UDP socket on port %d. Is another agent running? Retrying for %d "
                                 "seconds...",
                                 port, seconds);
            }
            apr_sleep(settings.listenerRetryMicros);
        }
    }
    throw util::ConnectionError(util::ConnectionError::GENERAL_ERROR,
                                "Could not create UDP socket on port %d after %d seconds.", port, seconds);
}

bool WebserverAgentHostImpl::start() {
    // Set before the agent is created: a stop that arrives during creation clears it again and
    // run's loop ends at once. Setting it afterwards would overwrite that stop.
    running_.store(true);
    agent_.reset(createAgent());
    if (agent_ == nullptr) return false;
    visitor_.reset(new agent::wsmaster::WebserverEventSenderRequestVisitorImpl(agent_.get()));
    if (listener_ != nullptr) {
        WebserverAgentImpl* agent = agent_.get();
        // The lambda and the report books point into the agent without owning it, so stopAgent
        // must withdraw both before it destroys the agent. A lookup result of -1 means the sender
        // is not registered.
        listener_->holdUnknownSenders(
            [agent](uint64_t slaveId) { return agent->getSubAgentRegistry().lookup(slaveId) != -1; });
        listener_->keepBooks(&agent->getReportBooks());
    }
    return true;
}

// Returns a started agent that the caller owns, or null with the reason logged. Needs a successful
// initialize, since it uses ini_ and masterConfiguration_.
WebserverAgentImpl* WebserverAgentHostImpl::createAgent() {
    std::unique_ptr<agent::wsmaster::WebserverAgentConfiguration> configuration;
    try {
        configuration.reset(new agent::wsmaster::WebserverAgentConfiguration(log_.get()));
        // Must precede the two calls below, because the options start from this threshold.
        configuration->setConsoleLogLevel(util::Log::NONE);
        configuration->applyHostConfiguration(ini_->getRoot());
        configuration->parseOptions(agentArgc_, agentArgv_, true);
    } catch (const agent::config::ConfigException& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error in configuration: %s", e.what());
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Parsed configuration:");
        ini_->dump(log_.get(), util::Log::SEVERE, 0);
        return nullptr;
    }
    // The process id and the pipe are read here because the configuration is released to the agent
    // further down and the local pointer is null after that.
    attachedServerPid_ = configuration->getParentPid();
    if (attachedServerPid_ > 0) {
        util::Log::logAt(log_.get(), util::Log::INFO, "Attached webserver pid: %d",
                         static_cast<int>(attachedServerPid_));
    }
    pipe_ = configuration->getPipe();
    if (pipe_ != -1) {
        util::Log::logAt(log_.get(), util::Log::FINE, "Writing to pipe %d on initialization", static_cast<int>(pipe_));
    }
    util::Log::logAt(log_.get(), util::Log::INFO, "Starting agent");
    std::unique_ptr<WebserverAgentImpl> agent;
    try {
        // The agent owns a log of its own on the same file.
        util::Log* agentLog = logCreator_->createLog();
        logCreator_->openLog(*agentLog);
        agent.reset(new WebserverAgentImpl(this, masterConfiguration_.get(), configuration.release(), agentLog));
        agent->setConfigurationEditor(masterConfiguration_.get());
        const char* restartsLeft = std::getenv(QV_RESTARTS_LEFT_VARIABLE);
        // Only the exact text "0" forbids a restart; an unset variable or any other text allows
        // it. Set before start because the agent's controller thread reads it.
        agent->setRestartAllowed(restartsLeft == nullptr || std::strcmp(restartsLeft, "0") != 0);
        // The flag is the one stop sets, so a stop request can reach an agent that is still
        // starting.
        agent->start(abortFlag_);
        // start can return without an exception and still not have started; throwing here sends
        // that case through the same logging and cleanup.
        if (!agent->isStarted()) throw std::runtime_error("the agent did not initialize");
    } catch (const std::exception& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error while starting agent: %s", e.what());
        return nullptr;
    }
    util::Log::logAt(log_.get(), util::Log::INFO, "Successfully started agent");
    // The reporter belongs to the host and outlives the agent, so stopAgent sets this pointer back
    // to null.
    skippedEventReporter_.setEventSender(agent->getEventSender());
    return agent.release();
}

int32_t WebserverAgentHostImpl::run() {
    try {
        if (agent_ != nullptr && listener_ != nullptr) {
            util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "WebserverAgentHost");
            FunctionRunnable reportBody([this] { reportLoop(); });
            util::AprThread reportThread(&reportBody, nullptr, pool);
            reportThread.start(0);
            util::TimeProvider* clock = agent_->getTimeProvider();
            agent::wsmaster::WebserverMetricsProcessor metrics(
                agent::wsmaster::WebserverMetricsProcessor::PERIOD_SECONDS, [this] { configurationHost_->trigger(); },
                agent_->getEventSender(), agent_->getSubAgentRegistry(), log_.get(),
                [clock] { return clock != nullptr ? clock->getTicks() : 0; });
            util::AprThread metricsThread(&metrics, nullptr, pool);
            metricsThread.start(0);
            while (running_.load()) {
                const int32_t now = static_cast<int32_t>(apr_time_sec(apr_time_now()));
                // Zero marks the first round. With a last round at second 100, second 103 is still
                // normal and second 104 counts as a stall.
                if (lastLoop_ != 0 && now - lastLoop_ > STALL_SECONDS) {
                    util::Log::logAt(log_.get(), util::Log::INFO,
                                     "The master did not read for %d s: its sub-agents are taken as seen now",
                                     static_cast<int>(now - lastLoop_));
                    // Has to come before expireSubAgents below, which could otherwise drop
                    // sub-agents in this same round for a silence the master caused.
                    agent_->getSubAgentRegistry().refreshAll();
                }
                lastLoop_ = now;
                // Runs in the first round and then once more than 5 seconds have passed: after a
                // tick at second 100, the next comes at 106 at the earliest.
                if (lastAgentTick_ == 0 || now - lastAgentTick_ > AGENT_TICK_SECONDS) {
                    agent_->expireSubAgents();
                    lastAgentTick_ = now;
                }
                listener_->receive();
            }
            // The report thread may be waiting on the queue; it has to wake to see that running_
            // is false, or the join would not return.
            listener_->getQueue().wakeUp();
            reportThread.join();
            metrics.stop();
            metricsThread.join();
        } else {
            while (running_.load()) apr_sleep(100000);
        }
    } catch (const std::exception& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error while reading events: %s", e.what());
    }
    stopAgent();
    // restart_ is set in stopAgent, so the exit code can only be chosen after that call.
    return restart_ ? EXIT_RESTART : 0;
}

void WebserverAgentHostImpl::reportLoop() {
    try {
        bool force = true;
        while (running_.load()) {
            logQueueStatistics(force);
            // A result of 0 forces the next statistics pass regardless of the interval; under
            // steady load the one-second limit applies.
            force = listener_->processNextReport(*visitor_) == 0;
        }
    } catch (const std::exception& e) {
        util::Log::logAt(log_.get(), util::Log::SEVERE, "Error while processing reports: %s", e.what());
    }
}

void WebserverAgentHostImpl::stop() {
    // Just two atomic stores, which is why any thread may call this, even the crash handler or the
    // agent itself.
    running_.store(false);
    abortFlag_.aborted.store(true);
}

void WebserverAgentHostImpl::stopAgent() {
    util::Log::logAt(log_.get(), util::Log::INFO, "Stopping web server agent host...");
    if (agent_ == nullptr) return;
    // Copied up front because the name is still logged after the agent has stopped.
    const util::String name =
        agent_->getConfiguration() != nullptr ? agent_->getConfiguration()->getAgentName() : util::String();
    // Has to be read while the agent exists; run uses it after the agent is gone.
    restart_ = agent_->isRestartRequested();
    util::Log::logAt(log_.get(), util::Log::INFO, "Stopping agent '%s'", name.c_str());
    agent_->stop();
    util::Log::logAt(log_.get(), util::Log::INFO, "Stopped agent '%s'%s", name.c_str(),
                     restart_ ? " (will restart)" : "");
    // The visitor holds a raw pointer to the agent, so it goes first, followed by the listener's
    // hooks and the reporter's sender.
    visitor_.reset();
    if (listener_ != nullptr) {
        listener_->holdUnknownSenders(nullptr);
        listener_->keepBooks(nullptr);
    }
    skippedEventReporter_.setEventSender(nullptr);
    agent_.reset();
}

uint32_t WebserverAgentHostImpl::getQueueSize() { return listener_ != nullptr ? listener_->getQueueSize() : 0; }

void WebserverAgentHostImpl::reportMetricsNow(int32_t subAgentId,
                                              const agent::wsmaster::WebserverMetricsRecord& record) {
    // agent_ is set only after createAgent returns, so metrics reported before then are dropped.
    if (agent_ == nullptr) return;
    util::TimeProvider* clock = agent_->getTimeProvider();
    agent::wsmaster::WebserverMetricsProcessorVisitor visitor(
        log_.get(), agent_->getEventSender(), -1, [clock] { return clock != nullptr ? clock->getTicks() : 0; });
    agent_->getSubAgentRegistry().updateMetrics(subAgentId, record, visitor);
}

// Takes no lock because pending_ belongs to the report thread; call it from there only.
bool WebserverAgentHostImpl::removePendingValue(int64_t value) {
    return pending_.erase(static_cast<int32_t>(value)) > 0;
}

// Records a value that the counter scan has not reached yet, so that the scan will not list it as
// pending. For example, if 12 is added before a scan from 10 to 14, that scan makes only 10, 11
// and 13 pending.
void WebserverAgentHostImpl::addNonPendingValue(int64_t value) {
    std::lock_guard<std::mutex> guard(nonPendingMutex_);
    nonPending_.insert(static_cast<int32_t>(value));
}

void WebserverAgentHostImpl::logQueueStatistics(bool force) {
    if (!WebserverDebugFlags::isSet(WebserverDebugFlags::DEBUG_SKIPPED_EVENTS)) {
        scanning_ = false;
        return;
    }
    const int32_t counter = configurationHost_->getSharedCounter();
    if (!scanning_) {
        // Values drawn while the flag was off were never meant to be matched.
        scanning_ = true;
        lastCounter_ = counter;
    }
    const int64_t now = nowMicros();
    if (force || now - lastStatisticsMicros_ > STATISTICS_INTERVAL_MICROS) {
        lastStatisticsMicros_ = now;
        if (!pending_.empty()) {
            int32_t removed = 0;
            for (auto it = pending_.begin(); it != pending_.end();) {
                // Entries older than 6 seconds count as possibly skipped: one first seen at
                // 1000000 survives at 7000000 and is removed at 7000001.
                if (it->second.firstSeenMicros < now - PENDING_EXPIRY_MICROS) {
                    it = pending_.erase(it);
                    ++removed;
                } else {
                    ++it;
                }
            }
            if (util::Log::isLoggable(log_.get(), util::Log::DEBUG)) {
                size_t nonPending = 0;
                {
                    // Held only while the size is read. The scope must end before the scan below
                    // locks the same non-recursive mutex, or this thread would deadlock.
                    std::lock_guard<std::mutex> guard(nonPendingMutex_);
                    nonPending = nonPending_.size();
                }
                log_->log(util::Log::DEBUG, "Possibly skipped events: %d. Pending events: %d. Non-pending queue: %d.",
                          removed, static_cast<int>(pending_.size()), static_cast<int>(nonPending));
            }
        }
    }
    if (counter < lastCounter_) return;
    // A jump beyond one scan's bound starts over at the counter.
    int32_t from = lastCounter_;
    // With the last counter at 1000 and the current one at 251000, the scan covers 151000 to
    // 250999 and the earlier values are never recorded.
    if (counter - from > MAX_SCAN) from = counter - MAX_SCAN;
    std::lock_guard<std::mutex> guard(nonPendingMutex_);
    // The current counter value is left out; it becomes the first value of the next scan.
    for (int32_t value = from; value < counter; ++value) {
        // Erasing uses up the early arrival, so each noted value cancels one scanned value and the
        // set does not keep matched entries.
        if (nonPending_.erase(value) > 0) continue;
        pending_.emplace(value, Pending{now});
    }
    lastCounter_ = counter;
}

}  // namespace agent::wsmaster
