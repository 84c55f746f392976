/*
 * Holds one agent's link to its collector together: it makes the channels, keeps the registries of
 * chainlets, sensor states, sub-agents and methods, and passes the collector's notifications to
 * the callbacks set for them. The constructor makes what is needed without a collector; initialize
 * adds clock, method maps and channels, and the destructor ends the channels before it frees the
 * registries. Method descriptions go out over the instrumentation channel, most sub-agent records
 * over the event channel. After a lost connection resendTransformations replays the methods and
 * sets a flag that makes onEventChannelReconnected register the sub-agents again. The
 * transformation lock is taken before the channel's socket lock.
 */
#include "agent/Agent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "agent/AgentController.h"
#include "agent/Chainlet.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/INXIInstrumentorClient.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/StandardProviders.h"
#include "technology/shared/event/StatisticsEventProvider.h"
#include "technology/shared/event/SubAgentRegistrationTask.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/Connection.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"

namespace util {

// The map hashes and compares the bytes of the id, not the pointer, so a caller's temporary id
// finds the entry whose key is the agent's own copy. It also means that a key must stay alive for
// as long as its entry is in the map.
const void* HashMapKey<agent::ChainletId*>::bytes(agent::ChainletId* const& key) { return key->getBytes(); }

// Negative lengths become 0 because an APR hash reads the key length -1 (APR_HASH_KEY_STRING) as a
// request to measure the key with strlen, which binary id bytes do not allow.
apr_ssize_t HashMapKey<agent::ChainletId*>::length(agent::ChainletId* const& key) {
    const int32_t length = key->getLength();
    return static_cast<apr_ssize_t>(length < 0 ? 0 : length);
}

}  // namespace util

namespace agent {

namespace {

// Thread-time mode of the classic agent: the OS's per-thread CPU clock.
constexpr int32_t THREAD_TIME_MODE_OS = 5;
// How often initialize reads the thread CPU clock between its two tick readings; the values read
// are dropped there.
constexpr int32_t CPU_TIME_SAMPLES = 10;

using SpinGuard = util::AutoLock<util::NonReentrantAtomicLock>;
using SocketLock = util::AutoLock<Client>;

// The map key of a lookup: the map only reads the key's bytes, never keeps this pointer.
ChainletId* lookupKey(const ChainletId& key) { return const_cast<ChainletId*>(&key); }

}  // namespace

// Needs no collector and starts no channel: the method maps and the three channel objects stay
// unmade until initialize, which is why the methods that use them test for null first.
Agent::Agent(const char* technologyName, int32_t technologyType, const char* subTechnologyName, util::Log* log)
    : technology::shared::SharedAgent(technologyType, log),
      technologyName_(technologyName),
      subTechnologyName_(subTechnologyName) {
    // The destructor does not run for an object whose constructor throws, so the handler has to
    // free what was made up to that point and then pass the exception on.
    try {
        chainletsLock_ = new util::NonReentrantAtomicLock(getPool(), "chainletsLock");
        chainlets_ = new ChainletMap(getPool(), true, "Agent_chainlets");
        sensorStates_ = new SensorStates(getPool(), true, "Agent_sensorStateCallbackMap");
        subAgents_ = new SubAgents(getPool(), true, "Agent_subAgents");
        // The agent is its own sub-agent under the id -1 and counts as registered from the start.
        // The unique_ptr keeps the record until put has stored the pointer, so a throwing put does
        // not leak it.
        std::unique_ptr<SubAgentInfo> self(new SubAgentInfo(this, -1, true, nullptr));
        subAgents_->put(-1, self.get());
        self.release();
        // The null destructor tells APR to free nothing when a thread ends. A thread that got a
        // chainlet from getOrCreateThreadChainlet must therefore call releaseThreadChainlet itself
        // before it exits.
        const apr_status_t status = apr_threadkey_private_create(&threadChainletKey_, nullptr, getPool());
        if (status != APR_SUCCESS) throw util::AprException(status);
    } catch (...) {
        if (subAgents_ != nullptr) {
            // The map holds plain pointers and does not delete its values. When the thread key
            // fails after the put, the agent's own record is already in the map and has to be
            // deleted here; when the put itself failed there is no entry.
            util::HashMap<int, SubAgentInfo*, util::intHashFunc>::Entry* self = subAgents_->getEntry(-1);
            if (self != nullptr) delete self->value;
        }
        delete subAgents_;
        delete sensorStates_;
        delete chainlets_;
        delete chainletsLock_;
        throw;
    }
}

Agent::~Agent() {
    // The channel threads call into this agent (the instrumentor thread's lost-connection hook
    // reaches the controller): the instrumentor thread ends first, then each object goes.
    if (instrumentorClient_ != nullptr) {
        // A destructor is noexcept by default, so an exception that left it would end the process;
        // it is logged instead and the teardown goes on.
        try {
            instrumentorClient_->stopBackgroundMonitoring();
            instrumentorClient_->setConnectionLostHook(nullptr);
        } catch (const std::exception& error) {
            log(util::Log::WARNING, "%s", error.what());
        }
    }
    // Goes before the event sender, because the controller's thread uses the sender. The
    // instrumentor thread, which reaches the controller, has already been stopped above.
    delete controller_;
    controller_ = nullptr;
    if (eventSender_ != nullptr) {
        // Shut down first and deleted afterwards in a separate step, so that a failing shutdown
        // still leads to the delete.
        try {
            eventSender_.load()->shutdown();
        } catch (const std::exception& error) {
            log(util::Log::WARNING, "Exception shutting down Eventsender: %s", error.what());
        }
    }
    delete eventSender_.load();
    eventSender_ = nullptr;
    delete instrumentorClient_;
    instrumentorClient_ = nullptr;

    // The descriptions give their texts back to the string cache here, so the cache must still
    // exist at this point.
    deleteMethodMaps();
    if (subAgents_ != nullptr) {
        // The guard's block ends before the map is deleted below: the mutex belongs to the map,
        // and unlocking it after the delete would touch freed memory.
        util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
        for (auto walk = subAgents_->iterator(); walk.hasNext();) delete walk.next()->value;
        subAgents_->clear();
    }
    delete subAgents_;
    subAgents_ = nullptr;
    delete transformationLock_;
    transformationLock_ = nullptr;
    delete ownConfiguration_;
    ownConfiguration_ = nullptr;
    // Cleared without a delete: when getConfiguration made the configuration, this pointer and
    // ownConfiguration_ name the same object, which has just been deleted.
    configuration_ = nullptr;
    // The map owns the chainlets and their keys: those the owner did not remove go with it.
    if (chainlets_ != nullptr) {
        // The pairs are copied out and the map emptied before the first delete, since the map
        // reads the bytes of its keys and must not hold a key that is already freed.
        std::vector<std::pair<ChainletId*, Chainlet*>> left;
        for (auto walk = chainlets_->iterator(); walk.hasNext();) {
            ChainletMap::Entry* entry = walk.next();
            left.emplace_back(entry->key, entry->value);
        }
        chainlets_->clear();
        for (const auto& [key, chainlet] : left) {
            delete chainlet;
            delete key;
        }
    }
    delete chainlets_;
    chainlets_ = nullptr;
    delete chainletsLock_;
    chainletsLock_ = nullptr;
    if (sensorStates_ != nullptr) sensorStates_->clear();
    delete sensorStates_;
    sensorStates_ = nullptr;
    if (threadChainletKey_ != nullptr) {
        // Only the calling thread's chainlet is reachable here; other threads released theirs.
        releaseThreadChainlet();
        apr_threadkey_private_delete(threadChainletKey_);
        threadChainletKey_ = nullptr;
    }
}

// Empties both method maps before a description is freed. idsByMethod_ uses the descriptions
// themselves as keys and compares their contents, so freeing one while it is still a key would
// leave the map reading freed memory. Does nothing harmful before initialize, when both maps are
// null.
void Agent::deleteMethodMaps() {
    if (methodsById_ != nullptr) {
        std::vector<MethodInfo*> infos;
        for (auto walk = methodsById_->iterator(); walk.hasNext();) infos.push_back(walk.next()->value);
        methodsById_->clear();
        if (idsByMethod_ != nullptr) idsByMethod_->clear();
        // A description is registered under one id, so each is given back once.
        for (MethodInfo* info : infos) releaseMethodInfo(info);
    }
    delete idsByMethod_;
    idsByMethod_ = nullptr;
    delete methodsById_;
    methodsById_ = nullptr;
}

// Made at the first call and kept for the later ones. When createConfiguration gives null, nothing
// is kept, the caller gets null and the next call tries again; initialize treats null as a failed
// start.
Configuration* Agent::getConfiguration() {
    if (configuration_ == nullptr) {
        ownConfiguration_ = createConfiguration();
        configuration_ = ownConfiguration_;
    }
    return configuration_;
}

Configuration* Agent::createConfiguration() { return new Configuration(log_, "qvagentcore"); }

// Null without a configuration, which initialize takes as a failed start; createController below
// follows the same rule.
InstrumentorClient* Agent::createInstrumentorClient() {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    return new INXIInstrumentorClient(this, configuration);
}

agent::Controller* Agent::createController() {
    Configuration* configuration = getConfiguration();
    if (configuration == nullptr) return nullptr;
    return new Agent::Controller(this, configuration);
}

void Agent::setCommunicationEnabled(bool enabled) { technology::shared::SharedAgent::setCommunicationEnabled(enabled); }

// The key is the copy that the chainlet map keeps, or null for the chainlet of a thread, which
// comes with the sub-agent id -1. A chainlet made here must cope with both.
Chainlet* Agent::createChainlet(const ChainletId* key, int32_t subAgentId) {
    return new Chainlet(this, key, subAgentId);
}

void Agent::log(int32_t level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    log(level, format, arguments);
    va_end(arguments);
}

void Agent::log(int32_t level, const char* format, va_list arguments) {
    // The level is tested before the arguments are handed on, so a message below the log's level
    // costs no formatting.
    if (util::Log::isLoggable(log_, level)) log_->vlog(level, format, arguments);
}

bool Agent::includeLogFile(const apr_finfo_t&) { return false; }

// 0 stands for "no clock yet", not for a moment in time.
int64_t Agent::getTimestamp() { return timeProvider_ != nullptr ? timeProvider_->getTicks() : 0; }

void Agent::logStartup() {
    logStartupInfo(technologyName_ != nullptr ? technologyName_ : "");
    if (configuration_ != nullptr) configuration_->printOptions();
}

// --- start-up and shut-down -------------------------------------------------------------------

bool Agent::initialize(AbortFlag& abortFlag) {
    // Meant to run once per agent: a second run would overwrite the pointers to the lock, maps and
    // channels of the first. A false result can leave some of them made; they stay in their
    // members and the destructor frees them.
    try {
        Configuration* configuration = getConfiguration();
        if (configuration == nullptr) return false;
        isTscEnabled();
        openLogFile();

        // The timer is chosen from the configuration before the first tick is read, so that the
        // readings below already come from the chosen source.
        timeProvider_->select(configuration->getTimerKind(), configuration->getTimerCounter());
        timeProvider_->setThreadTimeMode(THREAD_TIME_MODE_OS);
        log(util::Log::INFO, "Using OS specific cpu time provider");
        timeProvider_->getTicks();
        for (int32_t i = 0; i < CPU_TIME_SAMPLES; ++i) timeProvider_->getThreadCpuTime();
        timeProvider_->getTicks();

        logStartup();

        // The lock and both maps exist before the instrumentor client does, so they are in place
        // for a resend of the descriptions as soon as there is a channel.
        transformationLock_ = new util::NonReentrantAtomicLock(getPool(), "transformationLock");
        methodsById_ = new MethodsById(getPool(), true, "Agent_methodsById");
        idsByMethod_ = new IdsByMethod(getPool(), true, "Agent_idsByMethod");

        collectRuntimeProperties();
        // The event sender reads it when it is made.
        properties_->put("agent.subtechtype", subTechnologyName_ != nullptr ? subTechnologyName_ : "");

        instrumentorClient_ = createInstrumentorClient();
        if (instrumentorClient_ == nullptr) return false;
        // The lambda lets the registration stop when the start is aborted. It holds abortFlag by
        // reference and so may be called only while this function runs.
        const bool registered = instrumentorClient_->registerWithCollector([&abortFlag] { return abortFlag.isAborted(); });
        // Two separate outcomes are told apart. With communication switched off the start ends in
        // either case; a registration that merely failed ends it unless startsWithoutCollector_ is
        // set and nobody has aborted.
        if (!instrumentorClient_->isCommunicationEnabled()) return false;
        if (!registered) {
            if (!startsWithoutCollector_ || abortFlag.isAborted()) return false;
            log(util::Log::WARNING, "Continuing without Server/Collector; reconnecting in the background");
        }

        // Every object a channel thread reads exists before the first of those threads starts:
        // the instrumentor thread reaches the controller and the event sender, the controller
        // thread the event sender.
        controller_ = createController();
        if (controller_ == nullptr) return false;
        // Comes after the null test of the controller, because the hook reaches it, and before
        // startThread, because the instrumentor thread is the one that calls the hook.
        wireConnectionLostHook();
        eventSender_ = createEventSender();
        if (eventSender_ == nullptr) return false;
        registerEventProviders();

        const apr_status_t threadStatus = instrumentorClient_->startThread();
        if (threadStatus != APR_SUCCESS) {
            log(util::Log::SEVERE, "Unable to start background monitoring of instrumentation channel: %s",
                util::AprException(threadStatus).what());
            return false;
        }
        log(util::Log::FINE, "Background monitoring of instrumentation channel started");

        // A result other than 0 means that the controller did not start. The communication tests
        // catch channels that came up but were switched off.
        if (controller_->start() != 0 || !controller_->isCommunicationEnabled()) return false;
        if (!eventSender_.load()->isCommunicationEnabled()) return false;

        // The event channel reconnects by itself when this first attempt fails.
        eventSender_.load()->connect(Client::REASON_FIRST_CONNECT);
        return true;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during initialize: %s", error.what());
        return false;
    }
}

// Called by initialize once the event sender exists and before a channel thread runs, so the
// providers are in place when the sender first connects. The reference is taken without a null
// test for that reason.
void Agent::registerEventProviders() {
    communication::EventSender& sender = *eventSender_.load();
    technology::shared::event::StandardProviders providers;
    // The presence of the property decides, not its value: with the key set, machine metrics are
    // off. The value only selects whether a log line explains it, so another type than the one
    // compared switches them off silently.
    if (properties_->containsKey("mainframe.type")) {
        providers.machineMetrics = false;
        const util::String type = properties_->getStringCopy("mainframe.type", "");
        if (type.equals("TolvarAgent")) {
            log(util::Log::INFO, "Disabling OSPerformance Metrics and Host Metrics. They are not supported for the %s.",
                "TolvarAgent");
        }
    }
    technology::shared::event::registerStandardProviders(sender, *this, configuration_->getDebugFlags(), providers);
    sender.addTimerRunnable(new technology::shared::event::StatisticsEventProvider(this, getPool()));
    // This task is what registerSubAgent counts on when the collector did not take a sub-agent at
    // the first attempt.
    sender.addTimerRunnable(new technology::shared::event::SubAgentRegistrationTask(this));
}

// The controller stops first because its thread uses the event sender, and the instrumentation
// channel is logged off last. The objects themselves stay until the destructor deletes them.
void Agent::shutdownChannels() {
    shutdownController();
    shutdownEventSender();
    logOffInstrumentor();
    log(util::Log::INFO, "Shutdown successful");
}

void Agent::onEventChannelReconnected() {
    // resendTransformations sets the flag; exchange reads and clears it in one step, so one replay
    // leads to one recovery even if two reconnects arrive together. A reconnect of the event
    // channel without a replay before it does nothing.
    if (!recoveryPending_.exchange(false)) return;
    // Sub-agent recovery: the agent's own entry is never sent; with no other entry nothing is.
    if (subAgents_ == nullptr || subAgents_->size() <= 1) return;
    try {
        // The map's size includes the agent's own entry, so 4 entries are logged as 3 sub-agents.
        log(util::Log::INFO, "SubAgent recovery: reregistering %" APR_UINT64_T_FMT " subAgents",
            static_cast<apr_uint64_t>(subAgents_->size() - 1));
        communication::EventSender* sender = eventSender_;
        if (sender == nullptr) return;
        const uint16_t charset = getInstrumentationCharset();
        // Held for the whole walk, sends included, so that unregisterSubAgent cannot delete a
        // record while it is being sent again.
        util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
        for (auto walk = subAgents_->iterator(); walk.hasNext();) {
            SubAgentInfo* info = walk.next()->value;
            // The agent's own entry stays registered: the collector knows it by the handshake.
            if (info->getSubAgentId() == -1) continue;
            // The flag still tells of the registration over the earlier connection, so it is
            // dropped before the record is sent anew.
            info->setRegistered(false);
            info->reregister(*sender, charset, log_);
        }
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception on reregistering subAgent %08x: %s", static_cast<unsigned>(-1), error.what());
    }
}

// --- state --------------------------------------------------------------------------------------

bool Agent::isActive() {
    // The pointer is read into a local once, so the null test and the later calls use the same
    // client. Four things must hold together: a client, capture switched on, instrumentation state
    // 0 and a live connection. The method registry refuses new entries while one of them is
    // missing.
    InstrumentorClient* client = instrumentorClient_;
    return client != nullptr && capture_.load() && getInstrumentationState() == 0 && client->isConnected();
}

bool Agent::canSendEvents() {
    communication::EventSender* sender = eventSender_;
    // Stricter than isActive: the event channel must be ready and the controller must exist as
    // well. An agent can thus be active for method registration while events are still refused.
    return controller_ != nullptr && sender != nullptr && isActive() && sender->isReady();
}

bool Agent::isCapturing() const {
    // Reads the capture setting in the controller's parameters, which is a different value from
    // the capture_ flag that setCapture stores and isActive tests.
    const agent::Controller* controller = controller_;
    return controller != nullptr && controller->getAgentParameters().capture.load();
}

int32_t Agent::checkMethodId(int32_t id) {
    // -1 passes unchanged because registerTransformation reads it as "give me an id".
    if (id >= -1) return id;
    log(util::Log::WARNING, "Invalid method id %d", static_cast<int>(id));
    // Clears the sign bit, which makes the id non-negative: -2 is 0xFFFFFFFE and becomes
    // 0x7FFFFFFE, that is 2147483646. The work is done on unsigned values to keep the bit
    // operation well defined.
    return static_cast<int32_t>(static_cast<uint32_t>(id) & 0x7FFFFFFFu);
}

// --- chainlets ----------------------------------------------------------------------------------

Chainlet* Agent::getChainlet(const ChainletId& key) {
    // The lock covers the lookup, not the use of the result. The map keeps owning the chainlet, so
    // the caller has to know that no other thread removes this key while it works with the
    // pointer.
    SpinGuard guard(chainletsLock_);
    ChainletMap::Entry* entry = chainlets_->getEntry(lookupKey(key));
    return entry != nullptr ? entry->value : nullptr;
}

Chainlet* Agent::getOrCreateChainlet(const ChainletId& key, int32_t subAgentId) {
    // The common case ends here with one short lock. The sub-agent id matters only when a chainlet
    // is made; one that is already mapped is returned whatever sub-agent it belongs to.
    if (Chainlet* mapped = getChainlet(key)) return mapped;
    std::unique_ptr<ChainletId> copy;
    std::unique_ptr<Chainlet> created;
    try {
        // The map needs a key that lives as long as the entry, while the caller's may be a
        // temporary. Clone and chainlet are made outside the lock, since other threads spin while
        // it is held.
        copy.reset(key.clone());
        if (copy == nullptr) throw std::bad_alloc();
        created.reset(createChainlet(copy.get(), subAgentId));
        if (created == nullptr) throw std::bad_alloc();
        SpinGuard guard(chainletsLock_);
        ChainletMap::Entry* entry = chainlets_->getEntry(copy.get());
        // Another thread mapped one meanwhile: that one is the transaction's; the new one and
        // its key go again (after the lock).
        if (entry != nullptr) {
            Chainlet* mapped = entry->value;
            guard.unlock();
            return mapped;
        }
        // Both unique_ptrs let go only after put has succeeded. When put throws, they free
        // chainlet and key, the error is logged and the caller gets null.
        chainlets_->put(copy.get(), created.get());
        copy.release();
        return created.release();
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during getOrCreateChainlet: %s", error.what());
        return nullptr;
    }
}

void Agent::removeChainlet(const ChainletId& key) {
    ChainletId* storedKey = nullptr;
    Chainlet* chainlet = nullptr;
    {
        // Only the unlinking happens under the spin lock. Once the entry is out of the map no
        // other lookup can find it, and the destructors can run without making other threads spin.
        SpinGuard guard(chainletsLock_);
        ChainletMap::Entry* entry = chainlets_->getEntry(lookupKey(key));
        if (entry == nullptr) return;
        storedKey = entry->key;
        chainlet = entry->value;
        chainlets_->remove(lookupKey(key));
    }
    // The chainlet goes before its key because it was created with a pointer to that key. This
    // order also permits the caller to pass the stored key itself, which is last read in the
    // locked block above.
    delete chainlet;
    delete storedKey;
}

uint32_t Agent::getChainletCount() const {
    SpinGuard guard(chainletsLock_);
    return chainlets_->size();
}

Chainlet* Agent::getThreadChainlet() {
    void* value = nullptr;
    // Null covers three cases alike: the key was not made or is already deleted, APR reports an
    // error, or the calling thread has no chainlet yet.
    if (threadChainletKey_ == nullptr || apr_threadkey_private_get(&value, threadChainletKey_) != APR_SUCCESS) {
        return nullptr;
    }
    return static_cast<Chainlet*>(value);
}

Chainlet* Agent::getOrCreateThreadChainlet() {
    if (Chainlet* chainlet = getThreadChainlet()) return chainlet;
    if (threadChainletKey_ == nullptr) return nullptr;
    try {
        // A thread's chainlet has no key and belongs to the agent's own sub-agent entry, -1. It is
        // not entered in the chainlet map, so getChainletCount does not count it.
        std::unique_ptr<Chainlet> created(createChainlet(nullptr, -1));
        if (created == nullptr) return nullptr;
        // From here the thread's slot is the only place that holds the pointer, so ownership is
        // released after the slot has taken it. When the slot cannot be set, the chainlet is
        // deleted on the way to the handler.
        const apr_status_t status = apr_threadkey_private_set(created.get(), threadChainletKey_);
        if (status != APR_SUCCESS) throw util::AprException(status);
        return created.release();
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during getOrCreateThreadChainlet: %s", error.what());
        return nullptr;
    }
}

void Agent::releaseThreadChainlet() {
    Chainlet* chainlet = getThreadChainlet();
    if (chainlet == nullptr) return;
    // The slot is emptied before the delete, so that code running during the chainlet's
    // destruction gets null from getThreadChainlet and not the dying object.
    apr_threadkey_private_set(nullptr, threadChainletKey_);
    delete chainlet;
}

// --- sensor states ------------------------------------------------------------------------------

void Agent::registerSensorStateCallbacks(const int32_t* sensorTypeIds, SensorStateFunction function, void* context) {
    if (sensorTypeIds == nullptr) return;
    // The list ends at the first 0, so 0 cannot be registered as a sensor type: {3, 7, 0}
    // registers 3 and 7.
    for (const int32_t* id = sensorTypeIds; *id != 0; ++id) {
        SensorStateCallback record;
        record.sensorTypeId = *id;
        record.function = function;
        record.context = context;
        // The first registration of a type wins; a later one for the same type leaves function,
        // context and state as they are.
        sensorStates_->putIfAbsent(*id, record);
    }
}

bool Agent::resetSensorStates() {
    util::AutoLock<util::Mutex> guard(sensorStates_->getMutex());
    if (sensorStates_->isEmpty()) return false;
    // Puts the registered types back to state 2 without telling the callbacks;
    // fireSensorStateCallbacks does that as a step of its own. False above means that there was
    // nothing to reset.
    for (auto walk = sensorStates_->iterator(); walk.hasNext();) walk.next()->value.state = 2;
    return true;
}

void Agent::toggleSensorState(int32_t sensorTypeId, int32_t bits) {
    util::AutoLock<util::Mutex> guard(sensorStates_->getMutex());
    SensorStates::Entry* entry = sensorStates_->getEntry(sensorTypeId);
    // Flips the given bits, so the same call twice restores the state. After a reset to 2,
    // toggling 1 gives 3 and toggling 2 then gives 1. An unregistered type is ignored.
    if (entry != nullptr) entry->value.state ^= bits;
}

void Agent::fireSensorStateCallbacks() {
    // The records are copied under the mutex and the functions called after it is released, so a
    // callback may itself query or toggle a sensor state. It receives the state at the time of the
    // copy. A record with a null context is skipped, not called with null.
    std::vector<SensorStateCallback> records;
    {
        util::AutoLock<util::Mutex> guard(sensorStates_->getMutex());
        for (auto walk = sensorStates_->iterator(); walk.hasNext();) records.push_back(walk.next()->value);
    }
    for (const SensorStateCallback& record : records) {
        if (record.function != nullptr && record.context != nullptr) {
            record.function(record.sensorTypeId, record.state, record.context);
        }
    }
}

int32_t Agent::getSensorState(int32_t sensorTypeId) const {
    util::AutoLock<util::Mutex> guard(sensorStates_->getMutex());
    const SensorStates::Entry* entry = sensorStates_->getEntry(sensorTypeId);
    // -1 means that the type is not registered. Real states start at what the record holds by
    // default and change through reset and toggle.
    return entry != nullptr ? entry->value.state : -1;
}

// --- collector notifications --------------------------------------------------------------------

template <typename Function>
Agent::Notification<Function> Agent::take(const Notification<Function>& notification) const {
    // Function and context are copied as a pair under the mutex, so a caller cannot get a new
    // function with an old context. The call happens on the copy, without the mutex, which lets a
    // callback set callbacks itself.
    std::lock_guard<std::mutex> guard(callbacksMutex_);
    return notification;
}

// Replacing a pair does not wait for a call already under way: a thread that took the old pair
// just before can still call it afterwards. The old context must stay valid until such a call has
// ended.
template <typename Function>
void Agent::store(Notification<Function>& notification, Function function, void* context) {
    std::lock_guard<std::mutex> guard(callbacksMutex_);
    notification.function = function;
    notification.context = context;
}

// Here and in the setters below, a null function switches the notification off.
void Agent::setCaptureCallback(CaptureCallback function, void* context) { store(captureCallback_, function, context); }
void Agent::setServerIdCallback(ServerIdCallback function, void* context) {
    store(serverIdCallback_, function, context);
}
void Agent::setDisconnectCallback(DisconnectCallback function, void* context) {
    store(disconnectCallback_, function, context);
}
void Agent::setNoopCallback(NoopCallback function, void* context) { store(noopCallback_, function, context); }
void Agent::setLogFileRequestCallback(LogFileRequestCallback function, void* context) {
    store(logFileRequestCallback_, function, context);
}
void Agent::setLogFileListCallback(LogFileListCallback function, void* context) {
    store(logFileListCallback_, function, context);
}
void Agent::setRestartCallback(RestartCallback function, void* context) { store(restartCallback_, function, context); }
void Agent::setChainletPercentageCallback(ChainletPercentageCallback function, void* context) {
    store(chainletPercentageCallback_, function, context);
}

void Agent::setCapture(bool flag) {
    // The flag is stored before the callback runs, so a callback that asks isActive already sees
    // the new setting.
    capture_.store(flag);
    const auto callback = take(captureCallback_);
    if (callback.function != nullptr) callback.function(flag, callback.context);
}

void Agent::notifyServerId() {
    const auto callback = take(serverIdCallback_);
    if (callback.function != nullptr) callback.function(callback.context);
}

void Agent::notifyDisconnect(int32_t commandCode) {
    const auto callback = take(disconnectCallback_);
    // This callback takes its context first and the value after it; the capture, log-file request
    // and percentage callbacks take the context last.
    if (callback.function != nullptr) callback.function(callback.context, commandCode);
}

void Agent::notifyNoop() {
    const auto callback = take(noopCallback_);
    if (callback.function != nullptr) {
        // A callback that has been set replaces the default: the time reply below is then not sent
        // from here. Without a callback the controller answers, and without a controller nothing
        // happens.
        callback.function(callback.context);
    } else if (controller_ != nullptr) {
        controller_->replyWithTime();
    }
}

void Agent::notifyLogFileRequest(const char* fileName) {
    const auto callback = take(logFileRequestCallback_);
    if (callback.function != nullptr) callback.function(fileName, callback.context);
}

void Agent::notifyLogFileList() {
    const auto callback = take(logFileListCallback_);
    if (callback.function != nullptr) callback.function(callback.context);
}

void Agent::notifyRestart() {
    const auto callback = take(restartCallback_);
    if (callback.function != nullptr) callback.function(callback.context);
}

void Agent::notifyChainletPercentage(int32_t percentage) {
    const auto callback = take(chainletPercentageCallback_);
    if (callback.function != nullptr) callback.function(percentage, callback.context);
}

// --- sub-agents ---------------------------------------------------------------------------------

SubAgentInfo* Agent::getSubAgentInfo(int32_t subAgentId) const {
    // Takes no lock of its own. The counter and connection-pool methods below call it with the
    // map's mutex held, because unregisterSubAgent deletes the record that the entry points to.
    SubAgents::Entry* entry = subAgents_->getEntry(subAgentId);
    return entry != nullptr ? entry->value : nullptr;
}

uint32_t Agent::getSubAgentCount() const { return subAgents_->size(); }

uint16_t Agent::getInstrumentationCharset() const {
    InstrumentorClient* client = instrumentorClient_;
    // 0 means that there is no channel yet and so no charset to name.
    return client != nullptr ? client->getCharset() : 0;
}

void Agent::setRandomSource(RandomSource source) { randomSource_ = std::move(source); }

// Finds a local id for a sub-agent that the collector gave none. Call it with the sub-agent map's
// mutex held, as registerSubAgent does, or another thread may take the id before it is stored.
int32_t Agent::freeFallbackId() {
    constexpr int32_t IDS = 32768;
    const int32_t drawn = randomSource_ ? randomSource_() : std::rand();
    // The cast to unsigned makes a negative draw usable: -1 becomes 4294967295, and the remainder
    // by 32768 is 32767. The result lies in 0 to 32767.
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(drawn) % IDS);
    // Steps on from the drawn id and wraps round: with 32767 taken, 0 is tried next. After 32768
    // tries each id has been looked at once, and -1 reports that none is free.
    for (int32_t tried = 0; tried < IDS; ++tried, id = (id + 1) % IDS) {
        if (!subAgents_->containsKey(id)) return id;
    }
    return -1;
}

int32_t Agent::registerSubAgent(int32_t subAgentId, const util::Properties* properties, uint16_t charset) {
    try {
        // An id of -1 asks for an id to be assigned and so skips this test; otherwise it would
        // match the agent's own entry.
        if (subAgentId != -1 && subAgents_->containsKey(subAgentId)) {
            log(util::Log::WARNING, "Trying to register a subAgent[%08x] that is already registered.",
                static_cast<unsigned>(subAgentId));
            return -1;
        }
        log(util::Log::FINE, "Registering new subAgent %08x", static_cast<unsigned>(subAgentId));
        InstrumentorClient* client = instrumentorClient_;
        // Serialised with the instrumentation channel's traffic, waited for at most the bound of
        // a monitored thread's request: a channel busy that long registers nothing now, and the
        // registration task sends the record later. Before initialize there is no channel and the
        // collector cannot answer.
        struct SocketRelease {
            // Unlocks on every way out, exceptions included, but only if tryLockForRequest
            // succeeded: otherwise the member is null and the destructor does nothing.
            InstrumentorClient* client;
            ~SocketRelease() {
                if (client != nullptr) client->unlock();
            }
        } socket{client != nullptr && client->tryLockForRequest() ? client : nullptr};
        // Stays -1 until the collector's side has taken the sub-agent. The record is kept in
        // either case, so a failed send costs a delay and not the sub-agent.
        int32_t result = -1;
        // Two routes: without an id the request goes over the instrumentation channel and its
        // answer is the new id, which needs the lock taken above. With an id the event channel
        // carries the record, and the caller's id is the result.
        if (subAgentId == -1) {
            if (socket.client != nullptr) result = client->registerSubAgent(-1, properties);
        } else if (communication::EventSender* sender = eventSender_) {
            communication::event::RegisterSubAgentArguments arguments;
            arguments.subAgentId = subAgentId;
            arguments.properties = properties;
            // The caller's charset comes first; 0 means none given, and the one of the
            // instrumentation channel is used.
            arguments.tag = static_cast<int16_t>(charset != 0 ? charset : getInstrumentationCharset());
            if (sender->send(arguments)) result = subAgentId;
        }

        int32_t inUse = result;
        {
            util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
            // Without an accepted id the caller's own is used, or a free local one. With id 5 and
            // the event channel down, result is -1, inUse becomes 5, the record is stored as not
            // registered and the caller still gets 5.
            if (inUse == -1) inUse = subAgentId != -1 ? subAgentId : freeFallbackId();
            if (inUse == -1) {
                log(util::Log::SEVERE, "Exception on registering subAgent %08x: %s", static_cast<unsigned>(subAgentId),
                    "no subAgent id left");
                return -1;
            }
            // Tested again under the mutex, because another thread may have stored the same id
            // since the first test. The record already there then stays.
            if (!subAgents_->containsKey(inUse)) {
                std::unique_ptr<SubAgentInfo> info(new SubAgentInfo(this, inUse, result != -1, properties));
                subAgents_->put(inUse, info.get());
                info.release();
            }
        }
        if (result != -1) {
            log(util::Log::INFO, "New subAgent registered successfully: %08x", static_cast<unsigned>(inUse));
        } else {
            log(util::Log::WARNING, "New subAgent %08x not accepted by the collector; its registration is retried",
                static_cast<unsigned>(inUse));
        }
        return inUse;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception on registering subAgent %08x: %s", static_cast<unsigned>(subAgentId),
            error.what());
        return -1;
    }
}

bool Agent::unregisterSubAgent(int32_t subAgentId) {
    try {
        // The mutex is held across the send, so the entry found above the send is still the same
        // one when it is removed after it.
        util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
        SubAgents::Entry* entry = subAgents_->getEntry(subAgentId);
        log(util::Log::INFO, "Unregistering subAgent %08x", static_cast<unsigned>(subAgentId));
        communication::EventSender* sender = eventSender_;
        communication::event::UnregisterSubAgentArguments arguments;
        arguments.subAgentId = subAgentId;
        // The event goes first and the entry is removed only once it was sent. On failure the
        // record stays, false is returned and the caller can simply try again. An id without an
        // entry is sent too, which clears up what an earlier attempt may have left at the
        // collector.
        if (sender != nullptr && sender->send(arguments)) {
            if (entry != nullptr) {
                SubAgentInfo* info = entry->value;
                subAgents_->remove(subAgentId);
                delete info;
            } else {
                log(util::Log::WARNING,
                    "Tried a force to remove subagent %08x: Possible failure in previous unregistration due to event "
                    "channel disconnection.",
                    static_cast<unsigned>(subAgentId));
            }
            return true;
        }
        log(util::Log::WARNING, "Failed to remove subAgent %08x: The event channel may be disconnected.",
            static_cast<unsigned>(subAgentId));
        return false;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception on unregistering subAgent %08x: %s", static_cast<unsigned>(subAgentId),
            error.what());
        return false;
    }
}

util::Counter* Agent::registerCounter(int32_t subAgentId, int32_t counterId) {
    try {
        util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
        // -1 finds the agent's own entry, so the agent's counters are registered in the same way
        // as those of a sub-agent.
        SubAgentInfo* info = getSubAgentInfo(subAgentId);
        if (info == nullptr) {
            log(util::Log::SEVERE, "Registration of counter id %i for non-registered subagent %08x",
                static_cast<int>(counterId), static_cast<unsigned>(subAgentId));
            return nullptr;
        }
        log(util::Log::FINE, "Registering counter id %i for subagent %08x", static_cast<int>(counterId),
            static_cast<unsigned>(subAgentId));
        return info->getOrCreateCounter(counterId);
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception on registering counter %i: %s", static_cast<int>(counterId), error.what());
        return nullptr;
    }
}

util::Counter* Agent::getCounter(int32_t subAgentId, int32_t counterId) const {
    util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
    const SubAgentInfo* info = getSubAgentInfo(subAgentId);
    return info != nullptr ? info->getCounter(counterId) : nullptr;
}

void Agent::unregisterCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
    SubAgentInfo* info = getSubAgentInfo(subAgentId);
    if (info == nullptr) {
        log(util::Log::SEVERE, "Unregistration of counter id %i for non-registered subagent %08x",
            static_cast<int>(counterId), static_cast<unsigned>(subAgentId));
        return;
    }
    info->removeCounter(counterId);
}

bool Agent::registerConnectionPool(int32_t poolId, int32_t poolKind, const util::StringParam (&texts)[6],
                                   int32_t number, const util::StringParam& lastText, int32_t subAgentId) {
    // While events cannot be sent, nothing is recorded either, so a false result from here means
    // that the pool is still unknown to the sub-agent's record.
    if (!canSendEvents()) return false;
    try {
        util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
        SubAgentInfo* info = getSubAgentInfo(subAgentId);
        // The pool is recorded before its event is sent. An unknown sub-agent is logged, but the
        // event still goes out; only the local record is left out.
        if (info != nullptr) {
            info->addConnectionPool(poolId, poolKind, texts, number, lastText);
        } else {
            log(util::Log::SEVERE, "Registration of connection pool id %i for non-registered subagent %08x",
                static_cast<int>(poolId), static_cast<unsigned>(subAgentId));
        }
        communication::event::ConnectionPoolArguments arguments;
        arguments.subAgentId = subAgentId;
        arguments.poolId = poolId;
        arguments.kind = poolKind;
        for (int i = 0; i < 6; ++i) arguments.texts[i] = texts[i];
        arguments.number = number;
        arguments.lastText = lastText;
        communication::EventSender* sender = eventSender_;
        const bool sent = sender != nullptr && sender->send(arguments);
        // A refused event is due again with the pool's next attachment.
        if (!sent && info != nullptr) info->getConnectionPool(poolId)->sent = 0;
        return sent;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception on registering connection pool %i: %s", static_cast<int>(poolId),
            error.what());
        return false;
    }
}

SubAgentInfo::ConnectionPools* Agent::getConnectionPools(int32_t subAgentId) const {
    // The mutex covers the lookup and ends with the return. The pools are reached through the
    // sub-agent's record, so the pointer should not be used once that sub-agent is being
    // unregistered.
    util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
    const SubAgentInfo* info = getSubAgentInfo(subAgentId);
    return info != nullptr ? info->getConnectionPools() : nullptr;
}

SubAgentInfo::ConnectionPoolRegistration* Agent::getConnectionPool(int32_t subAgentId, int32_t poolId) const {
    util::AutoLock<util::Mutex> guard(subAgents_->getMutex());
    const SubAgentInfo* info = getSubAgentInfo(subAgentId);
    return info != nullptr ? info->getConnectionPool(poolId) : nullptr;
}

// --- method registry ----------------------------------------------------------------------------

void Agent::checkText(const util::StringParam* text) {
    if (text == nullptr) return;
    // A null text is fine as long as its length is 0: null with length 0 passes, null with length
    // 4 throws.
    if (text->length < 0 || (text->text == nullptr && text->length > 0)) {
        throw util::OutOfRangeException("text with an invalid length");
    }
    if (text->length > MAX_TEXT_LENGTH) throw util::OutOfRangeException("text longer than 32767 bytes");
}

// Gives a copy whose text lives in the string cache. Each copy needs one releaseText later, with
// the length unchanged.
util::StringParam Agent::intern(const util::StringParam& text) {
    util::StringParam copy{};
    const bool empty = text.text == nullptr || text.length <= 0;
    // Null, negative and zero lengths all end as the cached empty string with length 0. The copy's
    // text is thus not null, and the description's texts can be released alike without a special
    // case for a missing one.
    copy.text = stringCache_->intern(empty ? "" : text.text, empty ? 0 : text.length);
    if (copy.text == nullptr) throw std::bad_alloc();
    copy.length = empty ? 0 : text.length;
    copy.ccsid = text.ccsid;
    return copy;
}

void Agent::releaseText(const util::StringParam& text) {
    if (text.text != nullptr) stringCache_->release(text.text, text.length);
}

// The counterpart of the interning in registerTransformation, and the deleter of the unique_ptr
// there: it gives back the three texts, the argument texts and their array, then deletes the
// description.
void Agent::releaseMethodInfo(MethodInfo* info) {
    if (info == nullptr) return;
    releaseText(info->getFirstText());
    releaseText(info->getSecondText());
    releaseText(info->getExternalCallText());
    const util::StringParam* texts = info->getArgumentTexts();
    if (texts != nullptr) {
        // The elements are released before the array that holds them, since their pointers are
        // read from it. The array was interned as plain bytes, so it is released with its byte
        // size: for 3 texts, 3 times the size of a StringParam.
        for (int32_t i = 0; i < info->getArgumentCount(); ++i) releaseText(texts[i]);
        stringCache_->release(reinterpret_cast<const char*>(texts),
                              static_cast<int32_t>(sizeof(util::StringParam)) * info->getArgumentCount());
    }
    delete info;
}

// The argument texts are passed separately from the description because the two callers differ:
// the first request sends the texts that were given, possibly none, while a replay sends those
// stored, which are at least one.
void Agent::sendDescription(int32_t id, const MethodInfo& info, const util::StringParam* texts, int32_t count) {
    instrumentorClient_->sendTransformation(id, info.getFirstText(), info.getSecondText(), info.getNumber(), texts,
                                            count);
}

// Checks the input, builds a description out of interned texts, finds or assigns its id, sends it
// and enters it in both maps. With id -1 an equal description that is already known gives back its
// id. The result is the id, or -1 when the agent is not active or a step failed; the caller may
// then try again.
int32_t Agent::registerTransformation(int32_t id, const util::StringParam& secondText,
                                      const util::StringParam& firstText,
                                      const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                      int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts,
                                      const util::StringParam* externalCallText) {
    if (!isActive()) return -1;
    if (transformationLock_ == nullptr || methodsById_ == nullptr || idsByMethod_ == nullptr) return -1;
    try {
        const int32_t given = argumentTexts != nullptr ? static_cast<int32_t>(argumentTexts->size()) : 0;
        // Compared as unsigned 64-bit before the count is used. The limit also keeps the byte size
        // of the text array, count times the size of a StringParam, well inside the int32_t that
        // the cache takes.
        if (argumentTexts != nullptr && argumentTexts->size() > static_cast<uint64_t>(MAX_ARGUMENT_TEXTS)) {
            throw util::OutOfRangeException("more than 4096 argument texts");
        }
        // The texts are checked before the lock is taken and before the first is interned, so bad
        // input throws with nothing to undo.
        checkText(&firstText);
        checkText(&secondText);
        checkText(externalCallText);
        for (int32_t i = 0; i < given; ++i) checkText(argumentTexts->get(static_cast<uint64_t>(i)));

        // Held to the end, so that looking for an equal description, choosing an id and storing it
        // are one step. Two threads that register the same method cannot both find it missing. The
        // socket lock is taken inside it, and the reverse order could deadlock.
        SpinGuard lock(transformationLock_);
        // Without texts the description holds one empty text (the first request carries none).
        const int32_t count = given > 0 ? given : 1;
        std::vector<util::StringParam> texts(static_cast<size_t>(count));
        // The array is interned by its raw bytes, padding between the fields included. Zeroing it
        // first, and then setting the fields one by one below and not by assigning whole
        // structures, makes equal lists of texts equal byte for byte.
        std::memset(texts.data(), 0, sizeof(util::StringParam) * texts.size());
        // The deleter gives the texts back to the cache. Each exit before info.release() is
        // covered by it, such as an equal description being found or a send that throws.
        std::unique_ptr<MethodInfo, std::function<void(MethodInfo*)>> info(
            nullptr, [this](MethodInfo* doomed) { releaseMethodInfo(doomed); });
        {
            // Interned step by step; what was interned before a failure is given back.
            std::vector<util::StringParam> interned;
            try {
                const util::StringParam empty{"", 0, util::Connection::CCSID_UTF8};
                for (int32_t i = 0; i < count; ++i) {
                    const util::StringParam* text = i < given ? argumentTexts->get(static_cast<uint64_t>(i)) : &empty;
                    const util::StringParam copy = intern(text != nullptr ? *text : empty);
                    texts[static_cast<size_t>(i)].text = copy.text;
                    texts[static_cast<size_t>(i)].length = copy.length;
                    texts[static_cast<size_t>(i)].ccsid = copy.ccsid;
                    interned.push_back(copy);
                }
                const util::StringParam first = intern(firstText);
                interned.push_back(first);
                const util::StringParam second = intern(secondText);
                interned.push_back(second);
                // A missing external text is stored as an empty one, so its length of 0 is what
                // later keeps registerExternalCall from being called.
                const util::StringParam external =
                    intern(externalCallText != nullptr ? *externalCallText : util::StringParam{nullptr, 0, 0});
                interned.push_back(external);
                const char* array = stringCache_->intern(reinterpret_cast<const char*>(texts.data()),
                                                         static_cast<int32_t>(sizeof(util::StringParam)) * count);
                if (array == nullptr) throw std::bad_alloc();
                // The array is no StringParam and so is not in the list of interned texts; until a
                // description owns it, it needs this release of its own.
                try {
                    info.reset(new MethodInfo(first, second, number, count,
                                              reinterpret_cast<const util::StringParam*>(array), external));
                } catch (...) {
                    stringCache_->release(array, static_cast<int32_t>(sizeof(util::StringParam)) * count);
                    throw;
                }
            } catch (...) {
                // Once the description exists, its deleter owns the texts, and releasing them here
                // too would give them back twice.
                if (!info) {
                    for (const util::StringParam& text : interned) releaseText(text);
                }
                throw;
            }
        }

        if (id == -1) {
            // The map compares contents, so the description just built finds an equal one. Its id
            // is returned, the new description goes with its texts, and nothing is sent, capture
            // types and return type included.
            IdsByMethod::Entry* equal = idsByMethod_->getEntry(info.get());
            if (equal != nullptr) return equal->value;
            const uint32_t next = nextTransformationId_.fetch_add(1);
            // Ids only grow; past the largest one the agent has none to give.
            if (next > static_cast<uint32_t>(INT32_MAX)) throw util::OutOfRangeException("no transformation id left");
            id = static_cast<int32_t>(next);
        } else if (methodsById_->containsKey(id)) {
            // The description already stored under this id stays, even if the new one differs, and
            // the id is returned as a success without a send.
            log(util::Log::INFO, "transformationId %i already registered", static_cast<int>(id));
            return id;
        }

        // Held until the maps are updated, because a replay walks them under this same lock.
        // registerExternalCall and the two metadata methods called below take it again, so it must
        // allow nested locking by one thread.
        SocketLock socket(instrumentorClient_);
        std::vector<util::StringParam> sent;
        for (int32_t i = 0; i < given; ++i) sent.push_back(texts[static_cast<size_t>(i)]);
        // Sent before it is stored: when the send throws, neither map has changed and the
        // description is freed. An id drawn for it is then skipped, not used again. With no texts
        // given the count sent is 0, although the description holds one empty text.
        sendDescription(id, *info, sent.data(), given);
        if (info->getExternalCallText().length > 0) registerExternalCall(id, info->getExternalCallText());

        MethodInfo* kept = info.get();
        // The pointer is released from info only after put has succeeded, so the description has
        // an owner at each moment.
        methodsById_->put(id, kept);
        info.release();
        IdsByMethod::Entry* equal = idsByMethod_->getEntry(kept);
        // Happens when the caller chose the id. If equal descriptions come with 7 and then 9, both
        // ids lead to a description, but the reverse map keeps 7, and a later call with -1 gets 7.
        if (equal != nullptr) {
            log(util::Log::INFO, "transformation already registered with id %i, registering additionally with id %d",
                static_cast<int>(equal->value), static_cast<int>(id));
        } else {
            idsByMethod_->put(kept, id);
        }
        // The results are not looked at: the method itself is registered by now, so its id is
        // returned even when one of these follow-ups failed and was logged.
        if (argumentCaptureTypes != nullptr) registerSensorMetaDataArguments(id, argumentCaptureTypes);
        if (returnType != 0) registerSensorMetaDataReturnType(id, returnType);
        return id;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during registerSensorMetaData: %s", error.what());
        return -1;
    }
}

int32_t Agent::registerTransformation(const util::StringParam& secondText, const util::StringParam& firstText,
                                      const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                      int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts,
                                      const util::StringParam* externalCallText) {
    return registerTransformation(-1, secondText, firstText, argumentCaptureTypes, returnType, number, argumentTexts,
                                  externalCallText);
}

bool Agent::registerTransformation(int32_t id, const util::StringParam& secondText, const util::StringParam& firstText,
                                   const util::ArrayList<CaptureType>* argumentCaptureTypes, int32_t returnType,
                                   int32_t number, const util::ArrayList<const util::StringParam*>* argumentTexts) {
    // A wrong id is corrected first, and success is judged against the corrected one: -2 is
    // registered as 2147483646 and compared with that.
    const int32_t checked = checkMethodId(id);
    return registerTransformation(checked, secondText, firstText, argumentCaptureTypes, returnType, number,
                                  argumentTexts, nullptr) == checked;
}

// Null before initialize or for an unknown id. The map owns the description until the destructor
// runs. The methods below call this with the socket lock held, which also guards the description's
// registration state.
MethodInfo* Agent::getMethodInfo(int32_t id) const {
    if (methodsById_ == nullptr) return nullptr;
    MethodsById::Entry* entry = methodsById_->getEntry(id);
    return entry != nullptr ? entry->value : nullptr;
}

uint32_t Agent::getMethodCount() const { return methodsById_ != nullptr ? methodsById_->size() : 0; }

bool Agent::registerSensorMetaDataArguments(int32_t methodId, const util::ArrayList<CaptureType>* captureTypes) {
    if (!isActive() || captureTypes == nullptr) return false;
    try {
        methodId = checkMethodId(methodId);
        SocketLock socket(instrumentorClient_);
        MethodInfo* info = getMethodInfo(methodId);
        if (info == nullptr) return false;
        // Sent once per method: a further call returns true without sending, even if it brings
        // other capture types.
        if (!info->isArgumentsRegistered()) {
            // The order matters: when the send throws, types and flag are untouched, so a later
            // call sends again. Once the flag is set, a replay includes the types stored beside
            // it.
            instrumentorClient_->sendArguments(methodId, *captureTypes);
            info->getCaptureTypes() = *captureTypes;
            info->setArgumentsRegistered();
        }
        return true;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during registerSensorMetaDataArguments: %s", error.what());
        return false;
    }
}

bool Agent::isSensorMetaDataArgumentsRegistered(int32_t methodId) const {
    if (instrumentorClient_ == nullptr) return false;
    // The registration state changes under the socket lock, so this query takes it too and may
    // wait for a request that is under way on the channel.
    SocketLock socket(instrumentorClient_);
    const MethodInfo* info = getMethodInfo(methodId);
    return info != nullptr && info->isArgumentsRegistered();
}

bool Agent::registerSensorMetaDataReturnType(int32_t methodId, int32_t returnType) {
    if (!isActive()) return false;
    try {
        methodId = checkMethodId(methodId);
        SocketLock socket(instrumentorClient_);
        MethodInfo* info = getMethodInfo(methodId);
        if (info == nullptr) return false;
        if (info->isReturnTypeRegistered()) return true;
        // Recorded after the send, so that a failed send leaves the return type open for a later
        // call. As with the arguments, the first type that was sent stays.
        instrumentorClient_->sendArgumentFlag(methodId, returnType);
        info->setReturnType(returnType);
        return true;
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during registerSensorMetaDataReturnType: %s", error.what());
        return false;
    }
}

void Agent::registerExternalCall(int32_t methodId, const util::StringParam& text) {
    // An empty text has nothing to name and is dropped. Errors end here in the log, so the
    // registration that called this carries on.
    if (!isActive() || text.text == nullptr || text.length < 1) return;
    try {
        checkText(&text);
        SocketLock socket(instrumentorClient_);
        instrumentorClient_->sendNamedId(methodId, text);
    } catch (const std::exception& error) {
        log(util::Log::SEVERE, "Exception during registerExternalCall: %s", error.what());
    }
}

void Agent::resendTransformations() {
    if (methodsById_ == nullptr) return;
    // Every change of the map and of a description's registration state happens under the
    // channel's socket mutex, which the caller holds: the walk needs no transformation lock
    // (taking it here would invert the lock order).
    SocketLock socket(instrumentorClient_);
    log(util::Log::INFO, "Instrumentation channel: Sending %" APR_UINT64_T_FMT " Transformations",
        static_cast<apr_uint64_t>(methodsById_->size()));
    // Sends the descriptions under the ids they already have, so ids that monitored code holds
    // stay valid after a reconnect. An exception is not caught here and goes to the caller.
    for (auto walk = methodsById_->iterator(); walk.hasNext();) {
        MethodsById::Entry* entry = walk.next();
        const MethodInfo& info = *entry->value;
        sendDescription(entry->key, info, info.getArgumentTexts(), info.getArgumentCount());
        // Only what had been sent before is sent again; capture types and return type follow the
        // description whose id they refer to.
        if (info.isArgumentsRegistered()) instrumentorClient_->sendArguments(entry->key, info.getCaptureTypes());
        if (info.isReturnTypeRegistered()) instrumentorClient_->sendArgumentFlag(entry->key, info.getReturnType());
    }
    // Set after the whole walk has succeeded. The next reconnect of the event channel then
    // registers the sub-agents again.
    recoveryPending_.store(true);
}

}  // namespace agent
