/*
 * Builds, runs and tears down the agent behind the native development kit's calls, with the kit
 * application and the host agent told apart by a row of a profile table. Start-up goes from
 * configuration through registration with the collector to the controller, the event sender and
 * the background thread, and each stage relies on objects the previous one made. A second start-up
 * path takes configuration, time provider and method registry over from an earlier agent instead
 * of making them. The registry turns method texts into small ids under the transformation lock.
 * State changes that decide whether the agent is active bump a global settings version, so that
 * kit calls can work from one cached word.
 */
#include "technology/sdk/SDKAgent.h"

#include <apr_time.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "agent/AgentParameters.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/LoadBalancingClient.h"
#include "agent/communication/EventSender.h"
#include "agent/config/ConfigException.h"
#include "agent/config/ConfigFile.h"
#include "platform/Thread.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKController.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/shared/SharedEventSender.h"
#include "util/Apr.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Counter.h"
#include "util/HandOverState.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"

namespace technology::sdk {

namespace {

using technology::shared::event::StandardProviders;

// The kit application's providers: process metrics only on the debug flag.
constexpr StandardProviders KIT_PROVIDERS{};
// The host agent's: process metrics always, no OS metrics and no transformations to count.
constexpr StandardProviders HOST_PROVIDERS{true, StandardProviders::PROCESS_METRICS_ALWAYS, false, false};

// Rows at their sub-technology's number.
constexpr SDKAgent::Profile PROFILES[] = {
    // subTechnology, name, label, agentName, connectionWait, hostConfigurationFile, methodRegistry,
    // forkWarning, providers
    {SDKAgent::SUBTECHNOLOGY_UNKNOWN, "unknown", "NXI", nullptr, 0, nullptr, true, true, KIT_PROVIDERS},
    {SDKAgent::SUBTECHNOLOGY_NATIVE, "vanilla", "NXI", nullptr, 0, nullptr, true, true, KIT_PROVIDERS},
    {SDKAgent::SUBTECHNOLOGY_WSMB, "wsmb", "WSMB", nullptr, 0, nullptr, true, true, KIT_PROVIDERS},
    {SDKAgent::SUBTECHNOLOGY_HOST, "host", "HOST", "host", SDKAgent::HOST_CONNECTION_WAIT, SDKAgent::HOST_INI_FILE,
     false, false, HOST_PROVIDERS},
    {SDKAgent::SUBTECHNOLOGY_Z, "z", "Z", nullptr, 0, nullptr, true, true, KIT_PROVIDERS},
    {SDKAgent::SUBTECHNOLOGY_PHP, "php", "PHP", nullptr, 0, nullptr, true, true, KIT_PROVIDERS},
};
// Six rows give 6, so the valid sub-technology numbers are 0 to 5.
constexpr int32_t PROFILE_COUNT = static_cast<int32_t>(sizeof PROFILES / sizeof PROFILES[0]);

// Evaluated at compile time for the assertion below. getProfile indexes the table directly by
// number, so a row inserted in the middle, say a new one at index 3, would shift the host row to
// index 4 and stop the build here.
constexpr bool rowsAtTheirNumbers() {
    for (int32_t i = 0; i < PROFILE_COUNT; ++i) {
        if (PROFILES[i].subTechnology != i) return false;
    }
    return true;
}
static_assert(rowsAtTheirNumbers(), "each profile row sits at its sub-technology's number");

// Clears the start-up deadline that registerWithCollector sets when the road ends, however it ends.
struct StartupRoad {
    // Borrowed, not owned. The object is declared just before registerWithCollector is called, so
    // its destructor runs on an early return, on the normal return and when an exception unwinds
    // to the caller's handler.
    agent::Configuration* configuration;
    ~StartupRoad() {
        if (configuration != nullptr) configuration->setStartupDeadline(0);
    }
};

// Thread-time mode of the kit: the OS's per-thread CPU clock.
constexpr int32_t THREAD_TIME_MODE_OS = 5;
constexpr int32_t CPU_TIME_SAMPLES = 10;

// Statuses of a configuration file or directory that does not exist: pass silently. The
// Windows-numbered ones stay for files handed over from such systems' tools; ENOTDIR is this
// platform's answer when a path component is not a directory.
bool isMissingFileStatus(apr_status_t status) {
    // Any other status gives false, and readHostConfiguration then logs a warning that names the
    // path.
    switch (status) {
        case 2:
        case 20:
        case 720002:
        case 720003:
        case 720018:
        case 720110:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Out-of-range numbers such as -1 or 6 fall back to row 0, so callers need no check of their own.
// The reference points into static storage and stays valid for the life of the program.
const SDKAgent::Profile& SDKAgent::getProfile(int32_t subTechnology) {
    if (subTechnology < 0 || subTechnology >= PROFILE_COUNT) return PROFILES[SUBTECHNOLOGY_UNKNOWN];
    return PROFILES[subTechnology];
}

// Leaves the agent inert: there is no controller yet, so isActive is false and getMethodId answers
// -1 until init or initFromAgent has run.
SDKAgent::SDKAgent(util::Log* log) : technology::shared::SharedAgent(TECHNOLOGY_NATIVE, log) {}

// Channels go first because their threads call into the agent, then the registry, then the agent
// this one replaced, and last the configuration that both point to. Members are tested or may be
// null, so an agent whose initialisation stopped halfway can be destroyed too.
SDKAgent::~SDKAgent() {
    shutdownChannels();
    // The records go before the retired agent: after a takeover their texts lie in that agent's
    // string cache.
    if (methodList_ != nullptr) {
        for (uint64_t i = 0; i < methodList_->size(); ++i) {
            SDKMethodInfo* info = methodList_->get(i);
            // The map finds entries by the record's contents, not its address, so a record has to
            // leave the map while it can still be read.
            if (methodMap_ != nullptr) methodMap_->remove(info);
            delete info;
        }
    }
    delete methodIndex_.exchange(nullptr);
    delete methodMap_;
    methodMap_ = nullptr;
    delete methodList_;
    methodList_ = nullptr;
    delete transformationLock_;
    transformationLock_ = nullptr;
    // The base deletes the time provider it made, not the one of the old agent.
    if (ownTimeProvider_ != nullptr) timeProvider_ = ownTimeProvider_;
    // The old agent goes before the configuration it still points to.
    delete retiredAgent_;
    retiredAgent_ = nullptr;
    // After a takeover the flag is false in the old agent and the configuration belongs to its
    // successor, so it is deleted once.
    if (ownsConfiguration_) delete sdkConfiguration_;
    sdkConfiguration_ = nullptr;
    configuration_ = nullptr;
    kitSettingsChanged();
    logAt(util::Log::INFO, "Shutdown successful");
}

// Each pointer is cleared once its object is deleted, which makes a second call, such as the
// destructor's after a derived class has already called this, pass through without effect. The
// instrumentation client goes last because the controller's thread asks the agent for it.
void SDKAgent::shutdownChannels() {
    // The channel's thread calls the connection-lost hook, which reaches the controller: it
    // stops before the controller goes.
    if (sdkInstrumentorClient_ != nullptr) {
        // This runs inside destructors, where an escaping exception would end the process, so a
        // failed stop is logged and the teardown goes on.
        try {
            sdkInstrumentorClient_->stopBackgroundMonitoring();
        } catch (const std::exception& error) {
            logAt(util::Log::WARNING, "%s", error.what());
        }
    }
    shutdownController();
    delete controller_;
    controller_ = nullptr;
    // The bump follows the store: a snapshot taken at the new version then sees the controller
    // gone and reports the agent inactive.
    kitSettingsChanged();
    shutdownEventSender();
    delete eventSender_.load();
    eventSender_ = nullptr;
    kitSettingsChanged();
    if (sdkInstrumentorClient_ != nullptr) {
        // Logging off needs the client, so it precedes the delete. Both pointers name the same
        // object and are cleared together.
        logOffInstrumentor();
        delete sdkInstrumentorClient_;
        sdkInstrumentorClient_ = nullptr;
        instrumentorClient_ = nullptr;
    }
}

// Null before initialisation and again after shutdownChannels or a failed thread start.
agent::InstrumentorClient* SDKAgent::getInstrumentorClient() { return sdkInstrumentorClient_; }

agent::communication::EventSender* SDKAgent::createEventSender() {
    return new technology::shared::SharedEventSender(this, configuration_);
}

// Taking the registry's lock before a fork ensures that no other thread is halfway through a
// registry change when the process is copied. The lock does not exist before init, so
// forkLockHeld_ records whether it was really taken, and the release goes by that flag.
void SDKAgent::lockTransformation() {
    technology::shared::SharedAgent::lockTransformation();
    if (transformationLock_ != nullptr) {
        transformationLock_->lock();
        forkLockHeld_ = true;
    }
}

void SDKAgent::unlockTransformation() {
    if (forkLockHeld_) {
        // Cleared while the lock is still held: once it is released, another thread that forks
        // could take it and set the flag for itself. The two locks are released in the reverse
        // order of lockTransformation.
        forkLockHeld_ = false;
        transformationLock_->unlock();
    }
    technology::shared::SharedAgent::unlockTransformation();
}

// Runs in the forked child. Marking the agent as forked makes initFromAgent leave the old channels
// and threads alone, because they belong to the parent.
void SDKAgent::shutdownAfterTransformation() {
    forkedChild_.store(true);
    // The child inherits the lock in its locked state. Left that way, initFromAgent, which locks
    // the old agent's registry to move it, would wait for ever.
    if (forkLockHeld_) {
        forkLockHeld_ = false;
        transformationLock_->unlock();
    }
    // The child's calls on the inherited table fail cleanly from here on (the channels and
    // threads are the parent's); reinitializeNXI gives the child an agent of its own.
    shutdownFlag_.store(1, std::memory_order_relaxed);
    kitSettingsChanged();
    if (getProfile().forkWarning) {
        logAt(util::Log::WARNING,
              "Process %d was forked: the agent inherited from the parent is inactive in the child; "
              "call reinitializeNXI in the child to monitor it",
              static_cast<int>(platform::currentProcessId()));
    }
    technology::shared::SharedAgent::shutdownAfterTransformation();
}

// Virtual, so a derived agent can supply its own client. The agent owns the result and deletes it
// in shutdownChannels, or in registerWithCollector when the background thread cannot start.
SDKInstrumentorClient* SDKAgent::createSDKInstrumentorClient() {
    return new SDKInstrumentorClient(this, configuration_);
}

SDKController* SDKAgent::createSDKController() { return new SDKController(this, configuration_); }

// Stores the controller before bumping the settings version, so that a snapshot taken at the new
// version finds it. A null result is passed on, and registerWithCollector turns it into a failed
// start.
agent::Controller* SDKAgent::createAgentController() {
    controller_ = createSDKController();
    kitSettingsChanged();
    return controller_;
}

// The flag is set before the shutdown begins, so kit calls already find the agent inactive while
// its channels close. A reason of 0 leaves the flag at 0 and calls shutdown(false).
void SDKAgent::shutdownWithReason(uint8_t reason) {
    shutdownFlag_.store(reason, std::memory_order_relaxed);
    kitSettingsChanged();
    shutdown(reason != 0);
}

void SDKAgent::logAt(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, level, format, args);
    va_end(args);
}

// The order matters: configuration before log file and timer, lock and registry before the
// channels that use them, and the clients before registration. On false the agent may be half
// built and has to be destroyed by the caller. An event sender that could not connect is not a
// failure here, unlike in initFromAgent.
bool SDKAgent::init(int32_t optionCount, const char* const* options, int32_t subTechnology) {
    try {
        subTechnology_ = subTechnology;
        sdkConfiguration_ = new SDKConfiguration(log_);
        ownsConfiguration_ = true;
        configuration_ = sdkConfiguration_;

        const Profile& profile = getProfile();
        // Profile values come first, then the host's file, then the options, so that the more
        // specific source is applied last.
        if (profile.agentName != nullptr) sdkConfiguration_->setAgentName(profile.agentName);
        if (profile.connectionWait != 0) sdkConfiguration_->setConnectionWait(profile.connectionWait);
        if (profile.hostConfigurationFile != nullptr) readHostConfiguration();
        // A negative count is taken as no options.
        sdkConfiguration_->parseOptions(optionCount < 0 ? 0 : optionCount, options, false);

        isTscEnabled();
        openLogFile();

        timeProvider_->select(sdkConfiguration_->getTimerKind(), sdkConfiguration_->getTimerCounter());
        timeProvider_->setThreadTimeMode(THREAD_TIME_MODE_OS);
        logAt(util::Log::INFO, "Using OS specific cpu time provider");
        // Measured after the thread-time mode is set, because the interval depends on what a read
        // of that clock costs.
        measureCpuTimeReuseInterval();

        logStartupInfo(getTechnologyLabel());
        sdkConfiguration_->printOptions();

        transformationLock_ = new util::NonReentrantAtomicLock(getPool(), "transformationLock");
        // Without a registry, as in the host agent, getMethodId returns -1, getMethodCount 0 and
        // snapshotMethods false.
        if (profile.methodRegistry) {
            methodList_ = new util::ArrayList<SDKMethodInfo*>(16);
            methodMap_ = new util::HashMap<SDKMethodInfo*, int>(getPool(), true, "SDKAgent_methodMap");
            methodIndex_.store(new SDKMethodIndex, std::memory_order_release);
            methodStrings_ = stringCache_;
        }

        collectRuntimeProperties();
        properties_->put("java.capability.redefineclasses", "false");
        properties_->put("agent.subtechtype", profile.name);

        sdkInstrumentorClient_ = createSDKInstrumentorClient();
        // The base class keeps its own pointer to the same client. The two have to change
        // together, or the base would use a deleted object.
        instrumentorClient_ = sdkInstrumentorClient_;
        StartupRoad road{sdkConfiguration_};
        // False means that the controller, the event sender or the thread is missing. A collector
        // that cannot be reached does not end up here: registerWithCollector logs it and carries
        // on.
        if (!registerWithCollector(false)) return false;

        bool connected = false;
        return startChannels(connected);
    } catch (const std::exception& error) {
        logAt(util::Log::SEVERE, "SDKAgent::init: %s", error.what());
        return false;
    }
}

// Works with two handlers. A file that loads but has errors in it is reported and dumped as far as
// it was parsed, while a failure to read it reaches the outer handler, where a missing file passes
// without a message.
void SDKAgent::readHostConfiguration() {
    // Declared outside the try block so that the outer handler can name the file.
    util::String path;
    try {
        util::AprPool pool(getPool(), "SDKAgent_hostConfiguration");
        path = sdkConfiguration_->getConfigDirectory(pool.getPool());
        path.append("/").append(getProfile().hostConfigurationFile);
        agent::config::ConfigFile file(pool.getPool());
        try {
            file.load(path, log_);
            sdkConfiguration_->applyHostConfiguration(file);
        } catch (const agent::config::ConfigException& error) {
            logAt(util::Log::WARNING, "SDKAgent::init: Error in configuration: %s", error.what());
            logAt(util::Log::WARNING, "SDKAgent::init: Parsed configuration:");
            file.dump(log_, util::Log::SEVERE, 0);
        }
    } catch (const util::AprException& error) {
        if (!isMissingFileStatus(error.getStatus())) {
            logAt(util::Log::WARNING, "SDKAgent::init: Input/output error while reading configuration file '%s': %s",
                  path.c_str(), error.what());
        }
    }
}

void SDKAgent::measureCpuTimeReuseInterval() {
    cpuTimeReuseInterval_ = timeProvider_->measureCpuTimeReuseInterval(CPU_TIME_SAMPLES);
}

// Control first passes away from the old agent (flag, threads), then its state is taken over piece
// by piece, and at the end new channels are opened. Null or this agent itself gives false before
// anything is touched.
bool SDKAgent::initFromAgent(SDKAgent* oldAgent) {
    if (oldAgent == nullptr || oldAgent == this) return false;
    try {
        // In a forked child the flag is already 1 from shutdownAfterTransformation, so the
        // parent's channels are not shut down from here.
        if (oldAgent->getShutdownFlag() == 0) oldAgent->shutdownWithReason(1);
        if (!oldAgent->forkedChild_.load()) {
            // Same process: the old agent's threads still run and would outlive the
            // configuration this agent takes over. They stop here, and the old agent is
            // deleted with this one. (In a forked child they do not exist, and the old agent's
            // connections belong to the parent: it stays allocated.)
            oldAgent->stopThreads();
            // Recorded before the steps that can fail, so that the old agent is deleted with this
            // one even when the re-initialisation gives false.
            retiredAgent_ = oldAgent;
        }

        subTechnology_ = oldAgent->subTechnology_;
        // Shared: the old agent stays allocated (it is never destroyed) and no longer deletes it.
        sdkConfiguration_ = oldAgent->sdkConfiguration_;
        configuration_ = sdkConfiguration_;
        // The old flag is copied, not assumed true: if the old agent had already given the
        // configuration away, this one must not delete it either.
        ownsConfiguration_ = oldAgent->ownsConfiguration_;
        oldAgent->ownsConfiguration_ = false;
        // An old agent that never got as far as making a configuration leaves nothing to start
        // from.
        if (sdkConfiguration_ == nullptr) return false;
        openLogFile();
        logAt(util::Log::INFO, "Initializing Agent from old Agent");
        if (oldAgent->timeProvider_ != nullptr && oldAgent->timeProvider_ != timeProvider_) {
            // The base deletes whatever timeProvider_ points to, so its own provider is set aside
            // here and put back in the destructor. Without that, the old agent's provider would be
            // deleted twice and this one's not at all.
            ownTimeProvider_ = timeProvider_;
            timeProvider_ = oldAgent->timeProvider_;
        }
        // Counted in ticks of the provider just taken over, so it is carried along and not
        // measured again.
        cpuTimeReuseInterval_ = oldAgent->cpuTimeReuseInterval_;
        logStartupInfo(getTechnologyLabel());
        sdkConfiguration_->printOptions();

        transformationLock_ = new util::NonReentrantAtomicLock(getPool(), "transformationLock");
        if (getProfile().methodRegistry) {
            // The registry moves here; the old agent's channel thread finds it gone.
            if (oldAgent->transformationLock_ != nullptr) oldAgent->transformationLock_->lock();
            methodList_ = oldAgent->methodList_;
            methodMap_ = oldAgent->methodMap_;
            // The records point into this cache, so it has to move with them: releasing their
            // texts to another cache would not match.
            methodStrings_ = oldAgent->methodStrings_;
            // The counter moves with the list so that known ids stay valid. With three methods
            // registered it is 4, and the next method becomes id 4 at index 3.
            nextMethodId_.store(oldAgent->nextMethodId_.load());
            // A reader of the old agent that already holds the index keeps reading valid
            // memory: the index lives on here.
            methodIndex_.store(oldAgent->methodIndex_.exchange(nullptr), std::memory_order_release);
            oldAgent->methodList_ = nullptr;
            oldAgent->methodMap_ = nullptr;
            if (oldAgent->transformationLock_ != nullptr) oldAgent->transformationLock_->unlock();
            // The old agent had no registry to hand over, for instance because its init stopped
            // early, so a new one is made on this agent's own string cache.
            if (methodList_ == nullptr) {
                delete methodIndex_.exchange(nullptr);
                methodList_ = new util::ArrayList<SDKMethodInfo*>(16);
                methodMap_ = new util::HashMap<SDKMethodInfo*, int>(getPool(), true, "SDKAgent_methodMap");
                methodIndex_.store(new SDKMethodIndex, std::memory_order_release);
                methodStrings_ = stringCache_;
            }
        }

        sdkInstrumentorClient_ = createSDKInstrumentorClient();
        instrumentorClient_ = sdkInstrumentorClient_;
        StartupRoad road{sdkConfiguration_};
        if (!registerWithCollector(true)) return false;

        bool connected = false;
        // Stricter than init: the event sender also has to be connected for the re-initialisation
        // to count as successful.
        return startChannels(connected) && connected;
    } catch (const std::exception& error) {
        logAt(util::Log::SEVERE, "SDKAgent::initFromAgent: %s", error.what());
        return false;
    }
}

// Ends the threads but keeps the objects allocated, since calls on the old agent may still reach
// them. They are deleted later by its destructor. The instrumentation thread stops first because
// its connection-lost hook uses the controller.
void SDKAgent::stopThreads() {
    if (sdkInstrumentorClient_ != nullptr) sdkInstrumentorClient_->stopBackgroundMonitoring();
    if (controller_ != nullptr) controller_->shutdown();
    if (eventSender_ != nullptr) eventSender_.load()->shutdown();
}

// Tries to register until the budget runs out, then builds the channels whatever the outcome. A
// failed registration is logged and does not change the return value, which tells whether the
// controller, event sender and background thread are in place.
bool SDKAgent::registerWithCollector(bool reconnect) {
    int64_t budget = sdkConfiguration_->getConnectionWait();
    // With the host agent's budget of 5000000 microseconds and 1200000 already consumed, 3800000
    // remain. If more was consumed than the budget holds, the maximum gives 0 and not a deadline
    // in the past.
    if (util::isWaitConsumed()) budget = std::max<int64_t>(0, budget - util::getConsumedWait());
    const int64_t deadline = apr_time_now() + budget;
    // Every read and write of the road (load balancing, handshakes, registration, the first
    // requests) ends by the deadline; the caller's StartupRoad clears it.
    sdkConfiguration_->setStartupDeadline(deadline > 0 ? deadline : 1);
    // Whole seconds, rounded down: 3800000 microseconds are logged as 3.
    logAt(util::Log::INFO, "Trying to connect to Server/Collector for up to %" APR_INT64_T_FMT " seconds",
          static_cast<apr_int64_t>(budget / 1000000));

    // Load balancing is optional: when it fails, registration goes on with the configuration as it
    // stands.
    try {
        agent::LoadBalancingClient balancer(this, sdkConfiguration_);
        balancer.readConfiguration(true);
    } catch (const std::exception& error) {
        logAt(util::Log::FINE, "%s", error.what());
    }

    const int32_t reason = reconnect ? agent::Client::REASON_RECONNECT : agent::Client::REASON_FIRST_CONNECT;
    int32_t status = 0;
    // The first attempt is made even with a budget of 0. With 1200000 microseconds and attempts
    // that fail at once, connects happen at about 0, 0.5 and 1.0 seconds. The last sleep is then
    // cut to 0.2 seconds, and one final attempt follows at the deadline.
    for (;;) {
        try {
            status = sdkInstrumentorClient_->connect(reason);
        } catch (const util::ConnectionError&) {
            status = agent::InstrumentorClient::STATUS_CONNECT_THREW;
        }
        // A refusal is the collector's answer, so it ends the loop just as success does.
        if (status == 0 || status == agent::Client::STATUS_REFUSED) break;
        // Communication switched off (the collector answered 500): no point in retrying.
        if (!sdkInstrumentorClient_->isCommunicationEnabled()) break;
        const int64_t left = deadline - apr_time_now();
        if (left <= 0) break;
        apr_sleep(std::min<int64_t>(left, REGISTRATION_RETRY_WAIT));
        if (apr_time_now() >= deadline) {
            // One last attempt at the deadline, so that a budget shorter than the retry wait
            // still sees a collector that came up meanwhile.
            try {
                status = sdkInstrumentorClient_->connect(reason);
            } catch (const util::ConnectionError&) {
                status = agent::InstrumentorClient::STATUS_CONNECT_THREW;
            }
            break;
        }
    }

    const agent::EndPoint collector = sdkConfiguration_->getCollector();
    if (status != 0) {
        logAt(util::Log::SEVERE, "%s", sdkInstrumentorClient_->getLastError().what());
        logAt(util::Log::WARNING, "Unable to register with Server/Collector %s:%i", collector.host.c_str(),
              static_cast<int>(collector.port));
    } else {
        logAt(util::Log::FINE, "Native Agent registered with Server %s:%i", collector.host.c_str(),
              static_cast<int>(collector.port));
    }

    // The controller is made and started before the channel's thread, whose connection-lost
    // hook reaches the controller and its client: the thread's creation orders those writes
    // before the hook's reads. A missing or failed controller fails initialisation.
    createAgentController();
    if (controller_ == nullptr) return false;
    // Set before startThread, so the thread cannot lose a connection while the hook is still
    // missing.
    wireConnectionLostHook();
    // The channel threads read the event sender too: it exists (unconnected) before them.
    if (!createEventSenderWithProviders()) return false;
    if (controller_->start() != 0) return false;

    const apr_status_t threadStatus = sdkInstrumentorClient_->startThread();
    if (threadStatus != APR_SUCCESS) {
        logAt(util::Log::SEVERE, "Unable to start background monitoring of instrumentation channel: %s",
              util::AprException(threadStatus).what());
        // The controller's thread asks the agent for this client: it ends first.
        controller_->shutdown();
        delete sdkInstrumentorClient_;
        // Cleared so that shutdownChannels, called by the destructor, skips the client. The
        // controller and event sender stay for it to delete.
        sdkInstrumentorClient_ = nullptr;
        instrumentorClient_ = nullptr;
        return false;
    }
    logAt(util::Log::FINE, "Background monitoring of instrumentation channel started");
    return true;
}

// The providers are registered before startChannels connects the sender, so they are in place when
// the connection opens.
bool SDKAgent::createEventSenderWithProviders() {
    eventSender_ = createEventSender();
    kitSettingsChanged();
    if (eventSender_ == nullptr) return false;
    technology::shared::event::registerStandardProviders(*eventSender_, *this, sdkConfiguration_->getDebugFlags(),
                                                         getProfile().providers);
    return true;
}

// The return value tells whether a connect was attempted, connected whether it worked. init needs
// just the first, initFromAgent both.
bool SDKAgent::startChannels(bool& connected) {
    connected = false;
    if (controller_ == nullptr || eventSender_ == nullptr) return false;
    // Set before the connect, so the switch already holds when the sender goes to work.
    eventSender_.load()->setCaptureEventStatistics(controller_->getAgentParameters().captureEventStatistics.load());
    connected = eventSender_.load()->connect(agent::Client::REASON_FIRST_CONNECT) == 0;
    return true;
}

bool SDKAgent::isActive() const {
    // Read once into a local, so that the null test and the use below see the same pointer.
    agent::Controller* controller = controller_;
    return controller != nullptr && eventSender_ != nullptr && shutdownFlag_.load(std::memory_order_relaxed) == 0 &&
           controller->getAgentParameters().capture.load() && isSensorCapturing();
}

void SDKAgent::setSensorCapturing(bool capturing) {
    // Stored before the bump. In the other order a reader could cache the old value under the new
    // version and keep it until the next change.
    sensorCapturing_.store(capturing ? 1 : 0, std::memory_order_relaxed);
    kitSettingsChanged();
    if (!util::Log::isLoggable(log_, util::Log::INFO)) return;
    // The log line also takes the collector's capture flag into account, so it can say inactive
    // although the byte has just been set to 1.
    const bool active = capturing && controller_ != nullptr && controller_->getAgentParameters().capture.load();
    log_->logAligned(util::Log::INFO, 30, "NXI sensor capturing", "%s", active ? "active" : "inactive");
}

bool SDKAgent::isCpuTimeCaptured() const {
    agent::Controller* controller = controller_;
    return controller != nullptr && controller->getAgentParameters().captureCpuTimesMode.load() != 0;
}

// The caller reads the version before the settings are read here. If one changes in between, the
// version moves on, the stored snapshot no longer matches and the next reader takes a new one.
SDKAgent::KitSettings SDKAgent::refreshKitSettings(uint32_t version) const {
    uint32_t bits = 0;
    if (isActive()) bits |= KitSettings::ACTIVE;
    if (isCpuTimeCaptured()) bits |= KitSettings::CPU_TIME;
    const agent::DebugFlags* flags = sdkConfiguration_ != nullptr ? sdkConfiguration_->getDebugFlags() : nullptr;
    if (flags != nullptr && flags->debugChainletNXINative) bits |= KitSettings::CHAINLET_DEBUG;
    if (flags != nullptr && flags->debugTaggingNXINative) bits |= KitSettings::TAGGING_DEBUG;
    // The same reading as the event providers' (the agent's own snapshot at this version).
    if (const_cast<SDKAgent*>(this)->getEventTraceLog() != nullptr) bits |= KitSettings::EVENT_TRACE;
    // Another thread may store an older snapshot after this one; its version no longer matches
    // then, and the next reader takes the snapshot anew.
    kitSettings_.store(static_cast<uint64_t>(version) << 32 | bits, std::memory_order_relaxed);
    return KitSettings(bits);
}

bool SDKAgent::isChainletDebug() const {
    return sdkConfiguration_ != nullptr && sdkConfiguration_->getDebugFlags() != nullptr &&
           sdkConfiguration_->getDebugFlags()->debugChainletNXINative.get();
}

// Brings the texts into a form where pointer and length agree, interns them and builds the record
// over the interned copies. The caller uses the result first as a search key and keeps it if the
// method is new.
SDKMethodInfo* SDKAgent::makeMethodInfo(const char* methodName, int32_t nameLength, uint16_t nameCharset,
                                        const char* sourceFile, int32_t sourceLength, uint16_t sourceCharset,
                                        int32_t line, const char* apiName, int32_t apiLength, uint16_t apiCharset) {
    // A null pointer or a negative length empties both, so a length is not applied to a missing
    // text. The character set is kept as given.
    if (methodName == nullptr || nameLength < 0) {
        methodName = "";
        nameLength = 0;
    }
    if (apiName == nullptr || apiLength < 0) {
        apiName = "";
        apiLength = 0;
    }
    // A null source replaces pointer, length and character set together, because the given length
    // and character set describe a text that is not there.
    if (sourceFile == nullptr) {
        sourceFile = SDKMethodInfo::UNKNOWN_SOURCE;
        sourceLength = SDKMethodInfo::UNKNOWN_SOURCE_LENGTH;
        sourceCharset = SDKMethodInfo::DEFAULT_CHARSET;
    } else if (sourceLength < 0) {
        sourceLength = 0;
    }
    const char* api = methodStrings_->intern(apiName, apiLength);
    const char* source = methodStrings_->intern(sourceFile, sourceLength);
    const char* name = methodStrings_->intern(methodName, nameLength);
    try {
        // The three results are checked together, so a failed intern takes the same clean-up path
        // as a failed allocation of the record.
        if (api == nullptr || source == nullptr || name == nullptr) throw std::bad_alloc();
        return new SDKMethodInfo(name, nameLength, nameCharset, source, sourceLength, sourceCharset, line, api,
                                 apiLength, apiCharset);
    } catch (...) {
        methodStrings_->release(name, nameLength);
        methodStrings_->release(source, sourceLength);
        methodStrings_->release(api, apiLength);
        throw;
    }
}

// The texts are released with the lengths stored in the record, the same ones they were interned
// with, and before the delete, because they are read from the record.
void SDKAgent::releaseMethodInfo(SDKMethodInfo* info) {
    methodStrings_->release(info->getMethodName(), info->getNameLength());
    methodStrings_->release(info->getSourceFile(), info->getSourceLength());
    methodStrings_->release(info->getApiName(), info->getApiLength());
    delete info;
}

// Builds a record from the texts and looks it up: a known method gives back its stored id and the
// new record is dropped, an unknown one gets the next id, enters map, list and index, and is
// announced. Apart from calls on an inactive agent, the time spent, including the wait for the
// lock, goes into the class-hook statistic.
int32_t SDKAgent::getMethodId(const char* methodName, int32_t nameLength, uint16_t nameCharset, const char* sourceFile,
                              int32_t sourceLength, uint16_t sourceCharset, int32_t line, const char* apiName,
                              int32_t apiLength, uint16_t apiCharset, int32_t artificial) {
    if (!isActive()) return -1;
    util::TimeProvider* time = timeProvider_;
    const int64_t start = time->getTicks();
    int32_t result = -1;
    // The lock is released by hand on several paths. This tells the handler whether it is still
    // held, so it is neither left locked nor released twice.
    bool locked = false;
    try {
        if (transformationLock_ == nullptr) {
            addClassHookTime(time->getTicks() - start);
            return -1;
        }
        transformationLock_->lock();
        locked = true;
        // True for a profile without a registry and for an agent whose registry has moved to its
        // successor. It has to be tested under the lock, because the move happens under it.
        if (methodList_ == nullptr || methodMap_ == nullptr || methodStrings_ == nullptr) {
            transformationLock_->unlock();
            locked = false;
            addClassHookTime(time->getTicks() - start);
            return -1;
        }
        std::unique_ptr<SDKMethodInfo> info(makeMethodInfo(methodName, nameLength, nameCharset, sourceFile,
                                                           sourceLength, sourceCharset, line, apiName, apiLength,
                                                           apiCharset));
        const agent::DebugFlags* flags = sdkConfiguration_->getDebugFlags();
        // Marks arguments and return type as already registered, so no types are expected for this
        // method. On a hit below the mark is lost with the discarded record, and the stored one
        // keeps its state.
        if (artificial != 0 || (flags != nullptr && flags->debugTreatAllMethodsAsArtificalNXINative.get())) {
            info->setArgumentsRegistered();
            info->setReturnTypeRegistered();
        }
        const bool debug = isChainletDebug();
        util::HashMap<SDKMethodInfo*, int>::Entry* entry = methodMap_->getEntry(info.get());
        if (entry != nullptr) {
            result = entry->value;
            if (debug) {
                logAt(util::Log::INFO, "nxi.get_method_id (cached): method_name=%s, source=%s:%d, api=%s, method_id=%d",
                      info->getMethodName(), info->getSourceFile(), static_cast<int>(line), info->getApiName(),
                      static_cast<int>(result));
            }
            // After the log call, which still reads the texts from this record.
            releaseMethodInfo(info.release());
            transformationLock_->unlock();
            locked = false;
        } else {
            // Every change below happens under the lock: on failure the counter is put back so
            // that method id n stays at index n - 1.
            methodList_->ensureCapacity(methodList_->size() + 1);
            SDKMethodIndex* index = methodIndex_.load(std::memory_order_relaxed);
            const uint32_t next = nextMethodId_.load();
            // Guards the cast: a counter beyond INT32_MAX would turn negative. The check after the
            // draw then rejects that id.
            if (index != nullptr && next <= static_cast<uint32_t>(INT32_MAX))
                index->reserve(static_cast<int32_t>(next));
            // Yields the value before the increment, so the first method gets 1. Ids are returned
            // as int32_t with -1 for failure, which makes 2147483647 the last usable one.
            const uint32_t id = nextMethodId_.fetch_add(1);
            if (id > static_cast<uint32_t>(INT32_MAX)) {
                nextMethodId_.fetch_sub(1);
                throw util::OutOfRangeException();
            }
            try {
                methodMap_->put(info.get(), static_cast<int>(id));
            } catch (...) {
                nextMethodId_.fetch_sub(1);
                throw;
            }
            // From here on the registry owns the record. Until the map had accepted it, the
            // unique_ptr kept it so that an exception would free it.
            SDKMethodInfo* record = info.release();
            // The third method has id 3 and lands at index 2, which is where getMethodInfo(3)
            // looks.
            methodList_->add(record);
            // Published once the record is complete, because findPublishedMethod reads it without
            // the lock.
            if (index != nullptr) index->publish(static_cast<int32_t>(id), record);
            const int64_t registrationStart = time->getTicks();
            // Announced while the lock is held, so announcements are made in id order and do not
            // overlap with a snapshot being taken.
            if (sdkInstrumentorClient_ != nullptr) sdkInstrumentorClient_->registerTransformation(id, record);
            transformationLock_->unlock();
            locked = false;
            addTransformationTime(registrationStart, time->getTicks());
            result = static_cast<int32_t>(id);
            if (debug) {
                // Reading the record after the unlock is possible because its texts do not change
                // and it lives as long as the registry.
                logAt(util::Log::INFO, "nxi.get_method_id: method_name=%s, source=%s:%d, api=%s, method_id=%d",
                      record->getMethodName(), record->getSourceFile(), static_cast<int>(line), record->getApiName(),
                      static_cast<int>(result));
            }
        }
    } catch (const std::exception& error) {
        if (locked) transformationLock_->unlock();
        logAt(util::Log::SEVERE, "Exception during get_method_id: %s", error.what());
        result = -1;
    }
    addClassHookTime(time->getTicks() - start);
    return result;
}

SDKMethodInfo* SDKAgent::getMethodInfo(int32_t methodId) {
    if (methodList_ == nullptr) {
        logAt(util::Log::FINE,
              "getMethodInfo: No valid method_id specified. method_id=%d, no transformations registered at all",
              static_cast<int>(methodId));
        return nullptr;
    }
    const uint64_t count = methodList_->size();
    // Ids start at 1, so 0 is rejected as well: the subtraction below would wrap it round to a
    // huge index. With three methods, 1 to 3 are accepted.
    if (methodId <= 0 || static_cast<uint64_t>(methodId) > count) {
        logAt(util::Log::FINE,
              "getMethodInfo: No valid method_id specified. method_id=%d, number of transformations: %d",
              static_cast<int>(methodId), static_cast<int>(count));
        return nullptr;
    }
    return methodList_->get(static_cast<uint64_t>(methodId) - 1);
}

void SDKAgent::addClassHookTime(int64_t ticks) {
    if (classHookStatistic_ != nullptr) classHookStatistic_->add(ticks);
}

uint64_t SDKAgent::getMethodCount() {
    if (transformationLock_ == nullptr) return 0;
    // The lock is not reentrant, so a caller that already holds it would block itself here.
    util::AutoLock<util::NonReentrantAtomicLock> guard(transformationLock_);
    return methodList_ != nullptr ? methodList_->size() : 0;
}

bool SDKAgent::snapshotMethods(util::ArrayList<MethodSnapshot>& snapshot) {
    // Cleared first, so that both false returns leave the caller with an empty list.
    snapshot.clear();
    if (transformationLock_ == nullptr) return false;
    util::AutoLock<util::NonReentrantAtomicLock> guard(transformationLock_);
    if (methodList_ == nullptr) return false;
    snapshot.ensureCapacity(methodList_->size());
    for (uint64_t i = 0; i < methodList_->size(); ++i) {
        const SDKMethodInfo* info = methodList_->get(i);
        MethodSnapshot entry;
        // The id follows from the position: index 0 holds method 1.
        entry.methodId = static_cast<int32_t>(i + 1);
        entry.info = info;
        entry.argumentsRegistered = info->isArgumentsRegistered();
        // Copied while the lock is held, because types may be registered later while the caller
        // works through the snapshot without the lock. The texts behind info do not change, so a
        // pointer is enough for them.
        entry.captureTypes = info->getCaptureTypes();
        entry.returnTypeRegistered = info->isReturnTypeRegistered();
        entry.returnType = info->getReturnType();
        snapshot.add(entry);
    }
    return true;
}

}  // namespace technology::sdk
