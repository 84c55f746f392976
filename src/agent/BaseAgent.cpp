/*
 * Builds and tears down the native parts of an agent (log, clock, properties, metrics, per-thread
 * trace tags) and steers its instrumentor, event and controller channels. The constructor puts the
 * agent on a process-wide list as its last step; the destructor takes it off before it frees
 * anything. Fork hooks walk that list to lock the agents before a fork, unlock them in the parent
 * and shut them down in the child. Properties are handed out as copies made under the map's lock;
 * the agent id, instrumentation state and serial numbers are atomics.
 */
#include "agent/BaseAgent.h"

#include <apr_atomic.h>
#include <apr_network_io.h>
#include <apr_time.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <mutex>

#include "agent/AgentMetricsOwner.h"
#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "agent/StartupInfo.h"
#include "agent/TraceTag.h"
#include "agent/communication/EventSender.h"
#include "agent/thread/ThreadDump.h"
#include "platform/Thread.h"
#include "technology/shared/Environment.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AprException.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/BuildInfo.h"
#include "util/ConnectionError.h"
#include "util/Counter.h"
#include "util/CpuConsumption.h"
#include "util/EntryGuard.h"
#include "util/Exceptions.h"
#include "util/HostMetrics.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/OSPerformanceMetrics.h"
#include "util/PlatformInfo.h"
#include "util/ProcessMetricsImpl.h"
#include "util/Properties.h"
#include "util/SSLSocket.h"
#include "util/StringCache.h"
#include "util/ThreadStack.h"
#include "util/TimeProvider.h"
#include "util/TypedLinkedList.h"

namespace agent {

namespace {

// The process-wide agent list: created by the first agent, deleted with the last. Guarded by
// agentListMutex, since agents of different technologies may be created on different threads.
util::TypedLinkedList<BaseAgent*>* agentList = nullptr;
// Not recursive: code that already holds it, such as the atFork hooks, walks agentList directly
// and must not call snapshotAgents(), registerAgent() or unregisterAgent(). The list exists only
// while it has an entry, so a null agentList means that no agent is registered.
std::mutex agentListMutex;

// The process-wide time-stamp-counter flag; only ever goes from true to false.
std::atomic<bool> tscEnabled{true};

// Exclusive bound: nextSerialNumber() hands out 1 to 0x7FFFFFFE, so a number stays positive as an
// int32_t and 0 never appears.
constexpr apr_uint32_t SERIAL_LIMIT = 0x7FFFFFFF;

// Thread CPU time as the platform measures it.
constexpr int32_t THREAD_TIME_MODE = 5;

// Instrumentation channel log-off reasons and the event channel's flush time on a reconnect.
constexpr uint8_t LOGOFF_SHUTDOWN = 1;
constexpr uint8_t LOGOFF_RECONNECT = 2;
constexpr int64_t RECONNECT_FLUSH_TIMEOUT = 2000000;

// The disable-instrumentation reason of a collector low on memory.
constexpr int32_t DISABLE_REASON_LOW_MEMORY = 5;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The -1 also covers the terminating zero, so the digit loop in parseHexId() stops at the end of
// the text without knowing its length.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole hexadecimal 32-bit number: white space around it and a "0x" prefix are allowed, a
// sign, other text or a value beyond 32 bits is not. False leaves result unchanged.
bool parseHexId(const char* text, uint32_t& result) {
    // Example: " 0x1F " passes the blank, skips the prefix, reads 1 and then 1 * 16 + 15 = 31,
    // passes the last blank and meets the end. "12 34" stops at the blank and fails, because 34 is
    // left over.
    const char* p = text;
    while (isBlank(*p)) ++p;
    // The prefix is skipped only when a digit follows it. For "0x" alone the 0 is read as the
    // number, and the x left behind makes the text fail. The tests run from left to right, so p[2]
    // is read only after p[1] proved not to be the end.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    int digits = 0;
    for (int d = hexDigit(*p); d >= 0; d = hexDigit(*++p)) {
        value = value * 16 + static_cast<uint64_t>(d);
        // Tested after each digit: value is at most 0xFFFFFFFF before the step, so it needs no
        // more than 36 bits after it and cannot overflow, however long the text is. Leading zeros
        // pass, since they leave the value at 0.
        if (value > 0xFFFFFFFFull) return false;
        ++digits;
    }
    while (isBlank(*p)) ++p;
    // digits tells an empty or blank text from a real 0.
    if (digits == 0 || *p != '\0') return false;
    result = static_cast<uint32_t>(value);
    return true;
}

// Copies the value of key out of a synchronised map under its lock.
bool copyProperty(const util::Properties* properties, const char* key, util::String& value) {
    if (properties == nullptr) return false;
    util::String name(key);
    // The entry belongs to the map, so another thread could change it at any time: the lock covers
    // both the lookup and the copy. A missing key leaves value as it was, and getProperty() goes
    // on to its next source.
    util::AutoLock<util::Mutex> guard(properties->getMutex());
    const util::HashMap<util::String, util::String>::Entry* entry = properties->getEntry(name);
    if (entry == nullptr) return false;
    value = entry->value;
    return true;
}

// The agents of the process at this moment, taken under the list lock so that the calls made
// for each agent run without it.
void snapshotAgents(util::ArrayList<BaseAgent*>& agents) {
    // The copies are bare pointers without ownership: an agent must not be destroyed while a
    // caller still walks its snapshot.
    std::lock_guard<std::mutex> guard(agentListMutex);
    if (agentList == nullptr) return;
    for (auto it = agentList->iterator(); it.hasNext();) agents.add(it.next());
}

}  // namespace

// Runs from the initialiser of aprInitializer_, because pool_ is an APR pool and needs the library
// started. Members are initialised in the order of their declaration, so aprInitializer_ has to be
// declared before pool_. The returned false only gives that member a value; a failure is reported
// by throwing.
bool BaseAgent::startRuntime() {
    apr_status_t status = util::initializeApr();
    if (status != APR_SUCCESS) throw util::AprException(status);
    return false;
}

// A log passed in becomes the agent's own and is deleted by releaseOwned(); for null a new one is
// made. No destructor runs for an object whose constructor throws, so the catch block frees what
// was made so far.
BaseAgent::BaseAgent(int32_t technologyType, util::Log* log)
    : aprInitializer_(startRuntime()),
      technologyType_(technologyType),
      pool_(static_cast<apr_pool_t*>(nullptr), "BaseAgent_memoryPool"),
      instrumentationState_(static_cast<apr_uint32_t>(INSTRUMENTATION_STATE_UNREGISTERED)),
      log_(log) {
    try {
        if (log_ == nullptr) {
            log_ = new util::Log(pool_.getPool());
            log_->initialize();
            log_->setOrigin(util::Log::ORIGIN_NATIVE);
        }
        checkStackSize();
        // Null when it cannot be made (nothing is accounted then).
        cpuConsumption_ = util::CpuConsumption::create(this);
        properties_ = new util::Properties(pool_.getPool(), true);
        // APR counts microseconds, so startTime_ is in milliseconds: 1700000000123456 becomes
        // 1700000000123.
        startTime_ = apr_time_now() / 1000;
        propertyCallbacks_ =
            new util::HashMap<util::String, PropertyCallback>(pool_.getPool(), true, "BaseAgent_propertyCallbackMap");
        timeProvider_ = new util::TimeProvider(log_, pool_.getPool());
        timeProvider_->setThreadTimeMode(THREAD_TIME_MODE);
        stringCache_ = new util::StringCache(pool_.getPool());
        recoveryInformation_ = new technology::shared::RecoveryInformation(pool_.getPool());
        // destroyThreadValue is called for a thread's tag when that thread ends. Deleting the key
        // does not call it, which is why releaseOwned() removes the calling thread's tag itself.
        util::AprException::check(
            apr_threadkey_private_create(&traceTagKey_, &TraceTag::destroyThreadValue, pool_.getPool()));
        // TraceTag is told whenever an agent makes or deletes a key; releaseOwned() makes the same
        // call after its delete.
        TraceTag::keysChanged();
        classHookStatistic_ = new util::Counter(pool_.getPool());
        transformationStatistic_ = new util::Counter(pool_.getPool());
        // The metric objects are optional: null when they cannot be made.
        hostMetrics_ = util::HostMetrics::create(this);
        processMetrics_ = util::ProcessMetricsImpl::create(AgentMetricsOwner::of(this));
        osPerformanceMetrics_ = new util::OSPerformanceMetrics(AgentMetricsOwner::of(this), 0);
        perfMonSubscriptionMutex_ = new util::Mutex(pool_.getPool(), "PerfMonSubscriptionMutex");
        perfMonSubscriptions_ = new PerfMonSubscriptionRepository(this, pool_.getPool());
        // Last, because from here on a fork on another thread can reach this agent through the
        // list and lock its log.
        registerAgent();
    } catch (...) {
        releaseOwned();
        throw;
    }
}

BaseAgent::~BaseAgent() {
    // Comes before the parts go, so that a fork hook can no longer reach them. It waits for the
    // list lock, and so for the end of a fork that is under way.
    unregisterAgent();
    releaseOwned();
}

// Shared by the destructor and the failed constructor, so a part may still be null, which delete
// accepts. Pointers are cleared after their delete, so a second run finds nothing to free. Many
// parts were built on pool_, which is a member and therefore outlives this call in both cases.
void BaseAgent::releaseOwned() {
    delete environment_;
    environment_ = nullptr;
    delete perfMonSubscriptions_;
    perfMonSubscriptions_ = nullptr;
    delete perfMonSubscriptionMutex_;
    perfMonSubscriptionMutex_ = nullptr;
    delete performanceCounters_;
    performanceCounters_ = nullptr;
    delete osPerformanceMetrics_;
    osPerformanceMetrics_ = nullptr;
    delete hostMetrics_;
    hostMetrics_ = nullptr;
    delete processMetrics_;
    processMetrics_ = nullptr;
    delete transformationStatistic_;
    transformationStatistic_ = nullptr;
    delete classHookStatistic_;
    classHookStatistic_ = nullptr;
    // The key is null when the constructor failed before it was made. The tag has to be removed
    // while the key still exists, since a deleted key can no longer be used to look it up.
    if (traceTagKey_ != nullptr) {
        // The calling thread's tag; other threads' tags go with their threads.
        TraceTag::removeCurrent(traceTagKey_);
        apr_threadkey_private_delete(traceTagKey_);
        traceTagKey_ = nullptr;
        TraceTag::keysChanged();
    }
    delete recoveryInformation_;
    recoveryInformation_ = nullptr;
    delete stringCache_;
    stringCache_ = nullptr;
    delete timeProvider_;
    timeProvider_ = nullptr;
    delete cpuConsumption_;
    cpuConsumption_ = nullptr;
    // The log goes only now because parts deleted above, such as the time provider, were given a
    // pointer to it.
    if (log_ != nullptr) log_->flush();
    delete log_;
    log_ = nullptr;
    delete properties_;
    properties_ = nullptr;
    if (propertyCallbacks_ != nullptr) propertyCallbacks_->clear();
    delete propertyCallbacks_;
    propertyCallbacks_ = nullptr;
    // Null unless getSslContext() was called and got a context.
    if (sslContext_ != nullptr) util::releaseSslContext(sslContext_);
    sslContext_ = nullptr;
}

SSL_CTX* BaseAgent::getSslContext() {
    // Made on first use by whichever thread asks first, while the others wait for it. A null
    // result is kept and not tried again; an exception leaves the once flag unset, so the next
    // call tries once more.
    std::call_once(sslContextOnce_, [this] { sslContext_ = util::SSLSocket::createContext(nullptr, log_); });
    return sslContext_;
}

void BaseAgent::checkStackSize() {
    const apr_size_t size = util::getThreadStackSize();
    const apr_size_t required = util::getRequiredThreadStackSize();
    // A size of 0 gives nothing to compare, so it is passed over. A small stack leads to a warning
    // only and does not stop the agent.
    if (size == 0 || size >= required) return;
    logAt(util::Log::WARNING,
          "Maximum stack size is %" APR_UINT64_T_FMT " bytes - if strange crashes occur, try increasing it",
          static_cast<apr_uint64_t>(size));
}

void BaseAgent::logAt(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    util::Log::vlogAt(log_, level, format, args);
    va_end(args);
}

void BaseAgent::registerAgent() {
    // Linux forks: the hooks tell every agent of the process about it (once per process; they
    // do nothing while no agent exists).
    static std::once_flag forkHooks;
    // Done before the agent is listed and without the list lock, so that an agent found in the
    // list is covered by the hooks.
    std::call_once(forkHooks, [] {
        platform::registerForkHooks(&BaseAgent::atForkPrepare, &BaseAgent::atForkParent, &BaseAgent::atForkChild);
    });
    std::lock_guard<std::mutex> guard(agentListMutex);
    bool created = false;
    if (agentList == nullptr) {
        agentList = new util::TypedLinkedList<BaseAgent*>();
        created = true;
    }
    try {
        agentList->add(this);
    } catch (...) {
        // A list made by this very call would stay behind empty; it is removed to keep the rule
        // that an existing list has an entry. A list with other agents is left alone.
        if (created) {
            delete agentList;
            agentList = nullptr;
        }
        throw;
    }
}

void BaseAgent::unregisterAgent() {
    std::lock_guard<std::mutex> guard(agentListMutex);
    if (agentList == nullptr) return;
    util::TypedLinkedList<BaseAgent*>::Node* node = agentList->first();
    while (node != nullptr) {
        // Read before the node may be removed. The end is recognised by last(), not by a null
        // next.
        util::TypedLinkedList<BaseAgent*>::Node* following = node == agentList->last() ? nullptr : node->next;
        if (node->element == this) agentList->remove(node);
        node = following;
    }
    if (agentList->isEmpty()) {
        delete agentList;
        agentList = nullptr;
    }
}

void BaseAgent::callPropertyCallback(const util::String& name, util::TypedLinkedList<CustomSensorProperty>* value) {
    if (propertyCallbacks_ == nullptr) return;
    PropertyCallback callback;
    {
        // The callback is copied because the entry may change once the lock is gone. Its context
        // is not owned here and has to stay valid for as long as the callback can be called.
        util::AutoLock<util::Mutex> guard(propertyCallbacks_->getMutex());
        const auto* entry = propertyCallbacks_->getEntry(name);
        if (entry == nullptr) return;
        callback = entry->value;
    }
    // Called without the map's lock, so that a callback may register further callbacks.
    if (callback.function != nullptr) callback.function(name, value, callback.context);
}

bool BaseAgent::registerPropertyCallback(const util::String& name, PropertyCallbackFunction function, void* context) {
    PropertyCallback callback;
    callback.function = function;
    callback.context = context;
    return propertyCallbacks_->putIfAbsent(name, callback);
}

bool BaseAgent::isTscEnabled() {
    if (configuration_ == nullptr) return false;
    // The debug flag of this one agent switches the counter off for the whole process, and it
    // stays off even if the flag is cleared later. Without a configuration the answer is false
    // too, but tscEnabled is left alone, so the agent may still get true once it has one.
    if (configuration_->getDebugFlags()->debugDisableTscCalibrationNative) disableTsc();
    return tscEnabled.load();
}

Configuration* BaseAgent::getConfiguration() { return configuration_; }

bool BaseAgent::refreshEventTrace(uint32_t version) {
    Configuration* configuration = getConfiguration();
    const DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    if (flags == nullptr) return false;
    // Version and flag share one 64-bit word, so that a reader gets both from the same store:
    // version 3 with the flag on gives 0x300000001, with the flag off 0x300000000. Without a
    // configuration nothing is stored and only false is returned.
    const bool on = flags->debugEventsNative;
    // A thread that stores an older snapshot after this one leaves a version that no longer
    // matches: the next reader reads the flag again.
    eventTraceSnapshot_.store(static_cast<uint64_t>(version) << 32 | (on ? 1 : 0), std::memory_order_relaxed);
    return on;
}

technology::shared::Environment* BaseAgent::getEnvironment() {
    // Made on the first request, under the lock, so that two threads cannot make two. A failure is
    // logged and leaves environment_ null: callers have to expect null, and the next call tries
    // again.
    std::lock_guard<std::mutex> guard(environmentMutex_);
    if (environment_ == nullptr) {
        try {
            environment_ = new technology::shared::Environment(log_);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Caught exception at %s:%i - %s", __FILE__, __LINE__, e.what());
        }
    }
    return environment_;
}

InstrumentorClient* BaseAgent::getInstrumentorClient() { return instrumentorClient_; }

InstrumentorClient* BaseAgent::createInstrumentorClient() {
    if (configuration_ == nullptr) return nullptr;
    return new InstrumentorClient(this, configuration_);
}

Controller* BaseAgent::createController() {
    if (configuration_ == nullptr) return nullptr;
    return new Controller(this, configuration_);
}

communication::EventSender* BaseAgent::createEventSender() {
    if (configuration_ == nullptr || eventSenderParts_ == nullptr) return nullptr;
    return new communication::EventSender(this, configuration_);
}

void BaseAgent::createExtendedMemoryDump(bool, int32_t, int32_t) {}

int32_t BaseAgent::prepareMemoryDump() { return 200; }

void BaseAgent::createSimpleMemoryDump(bool) {}

bool BaseAgent::runGarbageCollector() { return false; }

void BaseAgent::createThreadDump(bool) {}

void BaseAgent::browseMetrics(int32_t) { logAt(util::Log::INFO, "BaseAgent::browseMetrics()."); }

void BaseAgent::cancelBrowseMetrics() {}

bool BaseAgent::getSuspensionReason(int32_t* reason) {
    if (reason != nullptr) *reason = 0;
    return false;
}

// Channels that do not exist yet are passed over. Turning communication off also stops a capture
// in the controller; turning it on does not start one again.
void BaseAgent::setCommunicationEnabled(bool enabled) {
    if (instrumentorClient_ != nullptr) instrumentorClient_->setCommunicationEnabled(enabled);
    if (eventSender_ != nullptr) eventSender_.load()->setCommunicationEnabled(enabled);
    if (controller_ != nullptr) {
        controller_->setCommunicationEnabled(enabled);
        if (!enabled) controller_->stopCapture();
    }
}

// The order matters at both ends: communication is turned off before a channel is closed, and the
// log file is closed last because the steps before it may log. Each channel has its own try block,
// so an exception in one does not keep the next from being closed. A fork child arrives here
// through shutdownAfterTransformation() with afterFork set, and the channels are given that flag.
void BaseAgent::shutdown(bool afterFork) {
    setCommunicationEnabled(false);
    if (instrumentorClient_ != nullptr) {
        try {
            instrumentorClient_->logOff(LOGOFF_SHUTDOWN, afterFork, true, false);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Exception shutting down Instrumentor: %s", e.what());
        }
    }
    if (eventSender_ != nullptr) {
        try {
            eventSender_.load()->logOff(afterFork, true);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Exception shutting down Eventsender: %s", e.what());
        }
    }
    if (controller_ != nullptr) {
        try {
            controller_->closeConnection(afterFork);
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Exception shutting down Controller: %s", e.what());
        }
    }
    if (afterFork) {
        logAt(util::Log::FINE, "New child (pid %d) was forked", static_cast<int>(platform::currentProcessId()));
    } else {
        logAt(util::Log::INFO, "Agent shutdown finished.");
    }
    if (log_ != nullptr) log_->closeFile();
}

void BaseAgent::shutdownController() {
    if (controller_ == nullptr) return;
    logAt(util::Log::INFO, "Shutting down Controller");
    try {
        controller_->shutdown();
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Exception shutting down Controller: %s", e.what());
    }
}

void BaseAgent::shutdownEventSender() {
    if (eventSender_ == nullptr) return;
    logAt(util::Log::INFO, "Shutting down EventSender");
    try {
        eventSender_.load()->shutdown();
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Exception shutting down Eventsender: %s", e.what());
    }
}

void BaseAgent::logOffInstrumentor() {
    if (instrumentorClient_ == nullptr) return;
    logAt(util::Log::INFO, "Shutting down Instrumentor");
    try {
        // Failure comes in two ways, as a result other than 0 and as an exception. Both end in the
        // same warning; the caller is not told.
        if (instrumentorClient_->logOff(LOGOFF_SHUTDOWN, false, true, false) != 0) {
            logAt(util::Log::WARNING, "%s", instrumentorClient_->getLastError().what());
            logAt(util::Log::WARNING, "Unable to log off from server");
        }
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "%s", e.what());
        logAt(util::Log::WARNING, "Unable to log off from server");
    }
}

void BaseAgent::shutdownMetrics() {
    if (cpuConsumption_ != nullptr) cpuConsumption_->printThreadTimings();
    // With a sender present, the metrics are stopped only once it is shutting down and no longer
    // ready; shutting down but still ready is not enough. Otherwise both metric objects keep
    // running, because the sender's thread may still be at work. This call therefore belongs after
    // shutdownEventSender().
    if (eventSender_ != nullptr && (!eventSender_.load()->isShuttingDown() || eventSender_.load()->isReady())) {
        logAt(util::Log::WARNING, "Not safe to shut down HostMetrics. EventSender thread not yet finished.");
        return;
    }
    if (hostMetrics_ != nullptr) hostMetrics_->shutdown();
    if (processMetrics_ != nullptr) processMetrics_->shutdown();
}

void BaseAgent::setInstrumentationEnabled(int32_t state) {
    // Disabling is one-way.
    if (state == 0) {
        logAt(util::Log::SEVERE, "re-enabling instrumentation is not supported");
        return;
    }
    // Stored before it is reported, so getInstrumentationState() gives the new state even if the
    // report cannot be sent. setInstrumentationState() stores in the same way, but neither refuses
    // 0 nor reports.
    apr_atomic_set32(&instrumentationState_, static_cast<apr_uint32_t>(state));
    reportInstrumentationState(state);
}

void BaseAgent::setInstrumentationState(int32_t state) {
    apr_atomic_set32(&instrumentationState_, static_cast<apr_uint32_t>(state));
}

int32_t BaseAgent::getInstrumentationState() const {
    // APR's atomic read takes a non-const pointer although it changes nothing, hence the cast in
    // this const method.
    return static_cast<int32_t>(apr_atomic_read32(const_cast<volatile apr_uint32_t*>(&instrumentationState_)));
}

bool BaseAgent::isManagedRuntime() {
    return technologyType_ == TECHNOLOGY_JAVA || technologyType_ == TECHNOLOGY_DOTNET;
}

bool BaseAgent::calibrateTimeProvider(int32_t timerKind, int32_t value) {
    return timeProvider_->select(timerKind, value);
}

// Called before a fork. In the parent unlockTransformation() follows; in the child
// shutdownAfterTransformation() is called in its place and no unlock comes. Here there is nothing
// to lock, so both halves are empty.
void BaseAgent::lockTransformation() {}

void BaseAgent::unlockTransformation() {}

void BaseAgent::shutdownAfterTransformation() { shutdown(true); }

void BaseAgent::updateOptions(util::Properties* options) {
    if (options == nullptr || configuration_ == nullptr) return;
    configuration_->getAgentOptions()->apply(*options);
    configuration_->getDebugFlags()->apply(*options);
}

void BaseAgent::logStartupInfo(const char* technology) {
    logStartupBanner(log_, technology, pool_.getPool());
    // These tests come before getSslContext(), which creates the context on first use: without
    // them, writing a log line could be what creates it.
    if (configuration_ != nullptr && configuration_->getDebugFlags()->debugSSLNative &&
        util::Log::isLoggable(log_, util::Log::DEBUG)) {
        log_->logAligned(util::Log::DEBUG, STARTUP_TABLE_COLUMN, "OpenSSL ciphers", "%s",
                         util::getSslCipherList(getSslContext()).c_str());
    }
    // Tested here so that the host name is not looked up for a line that would be dropped.
    if (util::Log::isLoggable(log_, util::Log::INFO)) {
        log_->logAligned(util::Log::INFO, STARTUP_TABLE_COLUMN, "Agent host", "%s", getHostName().c_str());
    }
    util::String osName;
    // The result can be ignored, because for this key getBuildInfo() always sets osName. The name
    // differs from the built-in one only when a property overrides it.
    getBuildInfo("build.os.name", osName);
    if (!osName.equals(util::BuildInfo::getOsName())) {
        logAt(util::Log::DEBUG, "Overriding OS, using: ....... %s", osName.c_str());
    }
}

PerfMonSubscriptionRepository* BaseAgent::getPerfMonSubscriptionRepository() { return perfMonSubscriptions_; }

util::Mutex* BaseAgent::getPerfMonSubscriptionMutex() { return perfMonSubscriptionMutex_; }

PerformanceCounters* BaseAgent::getPerformanceCounters() {
    // Kept once made. A null answer is not remembered: while there is no configuration, or while
    // it switches the counters off, the settings are looked at again on the next call.
    if (performanceCounters_ != nullptr) return performanceCounters_;
    if (configuration_ == nullptr || configuration_->isDisablePerformanceCounters() ||
        configuration_->getDebugFlags()->debugDisablePerformanceCountersNative) {
        return nullptr;
    }
    performanceCounters_ = new PerformanceCounters(log_, 0, this);
    performanceCounters_->setTranslation(configuration_->isEnablePerformanceCounterTranslation());
    if (performanceCounters_->init() != APR_SUCCESS) {
        logAt(util::Log::WARNING,
              "Performance Counter initialization failed, Performance Counter measures will not be available.");
    }
    // Kept also after a failed initialisation.
    return performanceCounters_;
}

util::String BaseAgent::getRuntimeVersion() { return util::String("UNKNOWN"); }

void BaseAgent::onEventChannelReconnected() {}

apr_status_t BaseAgent::openLogFile() {
    if (configuration_ == nullptr) return APR_SUCCESS;
    apr_status_t status = APR_SUCCESS;
    // At level NONE no path is made up and no file is opened, but both levels below are still set.
    if (configuration_->getFileLogLevel() != util::Log::NONE) {
        // The path made here goes back into the configuration, so that getLogFile() below returns
        // it as if it had been configured.
        if (configuration_->getLogFile().isEmpty()) {
            const util::String path =
                makeLogFileName(configuration_->getLogDirectory(pool_.getPool()), configuration_->getAgentName());
            // The configuration keeps the path as its "logfile" option.
            Configuration::OptionTable table(pool_.getPool(), true, "BaseAgent_logFileOption");
            configuration_->registerOptions(table);
            configuration_->setOption(table, "logfile", path);
        }
        status = log_->setFile(configuration_->getDebugFlags()->debugLogAgingNative, configuration_->getLogFile(),
                               configuration_->getLogFileSize(), true, true);
    }
    // Set even when setFile() failed, so that the console still follows its configured level. The
    // caller learns of the failure from status.
    log_->setFileLevel(configuration_->getFileLogLevel());
    log_->setConsoleLevel(configuration_->getConsoleLogLevel());
    return status;
}

void BaseAgent::collectRuntimeProperties() {
    char text[4096];
    // One buffer serves all these calls, so each value has to be put into the map before the next
    // call overwrites it.
    util::getProcessorCount(text, sizeof(text), false);
    properties_->put("runtime.processors", text);
    util::getProcessorCount(text, sizeof(text), true);
    properties_->put("runtime.logical.processors", text);
    util::getProcessorArchitecture(text, sizeof(text));
    properties_->put("os.arch", text);
    util::getOsName(text, sizeof(text));
    properties_->put("os.name", text);
    util::getTotalPhysicalMemory(text, sizeof(text));
    properties_->put("runtime.maxmemory", text);
    util::getOsVersion(text, sizeof(text));
    properties_->put("os.version", text);
    util::String value;
    value.format("%" APR_UINT64_T_FMT, static_cast<apr_uint64_t>(timeProvider_->getTicks()));
    properties_->put("agent.start.tickcount", value);
    value.format("%" APR_INT64_T_FMT, static_cast<apr_int64_t>(startTime_));
    properties_->put("agent.start.date", value);
    // Follows getHostName(), so this is the configured override if there is one, and "unknown" if
    // the lookup fails.
    properties_->put("agent.host", getHostName());
    properties_->put("os.edition", getOsEditionText());
    properties_->put("os.productid", getOsProductIdText());
    properties_->put("os.hypervfriendlyname", getVirtualMachineNameText());
    properties_->put("os.libc", util::getLibcVersion());
    properties_->put("host.cpu", util::getCpuDescription());
    properties_->put("container.type", util::getContainerType());
    properties_->put("os.startuptime", util::getBootTime());
    properties_->put("os.user", util::getUserName());
}

util::String BaseAgent::getHostName() {
    util::String configured;
    if (findConfiguredHostName(configured)) return configured;
    // A pool that cannot be made and a failing apr_gethostname() both leave their code in status
    // and end in the same warning and the name "unknown", so those failures do not reach the
    // caller as exceptions.
    apr_status_t status = APR_EGENERAL;
    try {
        // A root pool of its own: the agent pool is not safe for use from several threads.
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "BaseAgent_hostNamePool");
        char name[256] = {};
        status = apr_gethostname(name, static_cast<int>(sizeof(name)), pool.getPool());
        if (status == APR_SUCCESS) {
            // A name cut off at the end of the buffer may come without its terminating zero.
            name[sizeof(name) - 1] = '\0';
            return util::String(name);
        }
    } catch (const std::bad_alloc&) {
        status = APR_ENOMEM;
    }
    logAt(util::Log::WARNING, "getCurrentHostName/apr_gethostname failed with status[%i]:%s", static_cast<int>(status),
          util::getAprErrorText(status).c_str());
    return util::String("unknown");
}

bool BaseAgent::getBuildInfo(const char* key, util::String& value) {
    if (key == nullptr) return false;
    if (std::strcmp(key, "agent.version") == 0) {
        value = util::String(util::BuildInfo::getVersionString());
        return true;
    }
    if (std::strcmp(key, "build.os.name") == 0) {
        // A property of this name overrides the built-in one; agent.version above takes no
        // override here. An unknown key returns false and leaves value untouched.
        if (!copyProperty(properties_, key, value)) value = util::String(util::BuildInfo::getOsName());
        return true;
    }
    return false;
}

bool BaseAgent::getProperty(const char* name, util::String& value) {
    if (name == nullptr) return false;
    // The first hit wins: the agent's own properties, then the environment, then the build
    // information. A property called agent.version therefore hides the built-in version here,
    // though getBuildInfo() still returns the built-in one. A miss in the agent's own map may
    // create the environment.
    if (copyProperty(properties_, name, value)) return true;
    if (findEnvironmentProperty(name, value)) return true;
    return getBuildInfo(name, value);
}

uint32_t BaseAgent::getAgentId() {
    // 0 stands for "not known yet" in the cache, which is why a parsed id of 0 is not accepted
    // below.
    apr_uint32_t cached = apr_atomic_read32(&agentId_);
    if (cached != 0 || properties_ == nullptr) return cached;
    // Until the property comes, the map is searched again only once it has changed.
    const uint64_t revision = properties_->getRevision();
    // The revision is read before the map is searched. If the property arrives in between, the
    // miss is filed under the older revision and the next call searches again; read afterwards,
    // the revision would hide that change. With the + 1, a miss at revision 0 is stored as 1 and
    // not as 0.
    if (agentIdMissedAt_.load(std::memory_order_relaxed) == revision + 1) return 0;
    util::String text;
    uint32_t parsed = 0;
    if (!copyProperty(properties_, "agent.id", text) || !parseHexId(text.c_str(), parsed) || parsed == 0) {
        agentIdMissedAt_.store(revision + 1, std::memory_order_relaxed);
        return 0;
    }
    // Replaces only 0, so the first thread to store an id wins. Reading it back gives the other
    // threads that same id, even if they parsed a different text.
    apr_atomic_cas32(&agentId_, parsed, 0);
    return apr_atomic_read32(&agentId_);
}

int32_t BaseAgent::getServerId() { return controller_ != nullptr ? controller_->getServerId() : -1; }

void BaseAgent::takeStatisticsSnapshot1(util::Counter& target) { transformationStatistic_->snapshotAndReset(target); }

void BaseAgent::takeStatisticsSnapshot2(util::Counter& target) { classHookStatistic_->snapshotAndReset(target); }

bool BaseAgent::reconnect(bool useNext, bool resetRegistration) {
    InstrumentorClient* client = instrumentorClient_;
    if (client == nullptr) return false;
    if (useNext) {
        // A copy taken before nextGroup() is asked, so that the comparison below is with the
        // collector used until now.
        const EndPoint current = configuration_->getCollector();
        EndPoint next;
        try {
            next = configuration_->getCollectorList().nextGroup();
        } catch (const std::exception& e) {
            logAt(util::Log::WARNING, "Ignoring reconnect command (no next Server/Collector: %s)", e.what());
            return false;
        }
        // The same host and port mean no move. Giving up here, before anything is disconnected,
        // keeps the present connections.
        if (next.host.equals(current.host) && next.port == current.port) {
            logAt(util::Log::INFO,
                  "Ignoring reconnect command (current Server/Collector identical with next: %s:%" APR_INT64_T_FMT ")",
                  current.host.c_str(), static_cast<apr_int64_t>(current.port));
            return false;
        }
    }
    logAt(util::Log::INFO, "Reconnecting agent with %sServer/Collector: %s", useNext ? "next " : "",
          configuration_->getCollector().toString().c_str());
    // The event channel is dropped before the instrumentor logs off, with a limit on the time for
    // its flush. A sender without a buffer manager is left alone.
    if (eventSender_ != nullptr && eventSender_.load()->getBufferManager() != nullptr) {
        eventSender_.load()->disconnect(RECONNECT_FLUSH_TIMEOUT);
    }
    try {
        // An exception is only logged and the result is still true, since the event channel may be
        // disconnected by now. Nothing in this method opens the new connection.
        client->logOff(LOGOFF_RECONNECT, false, false, resetRegistration);
    } catch (const std::exception& e) {
        logAt(util::Log::WARNING, "Exception logging off Instrumentor: %s", e.what());
    }
    return true;
}

bool BaseAgent::handleDisableInstrumentationCommand(int32_t reason) {
    InstrumentorClient* client = instrumentorClient_;
    if (client == nullptr || configuration_ == nullptr) return false;
    // Counted before the reason is looked at, so a command that is refused below raises the count
    // as well.
    const int32_t count = client->incrementLowResourceCount();
    const uint64_t groups = configuration_->getCollectorList().getGroupCount();
    // With one group the first command goes on (1 > 1 is false) and the second is refused (2 > 1);
    // with no group the first is refused already. With three groups the count does not matter
    // here.
    if (groups <= 1 && static_cast<uint64_t>(count) > groups) return false;
    util::String text("Received 'disable instrumentation' command from Collector ");
    text.append(configuration_->getCollector().toString());
    if (reason != DISABLE_REASON_LOW_MEMORY) return false;
    logAt(util::Log::INFO, "%s due to low memory (%i/%i)", text.c_str(), static_cast<int>(count),
          static_cast<int>(groups));
    return reconnect(true, true);
}

void BaseAgent::writeThreadDump(void* context, thread::ThreadDumpClient* client, thread::Thread* threadImplementation,
                                bool flag) {
    if (client == nullptr) return;
    thread::ThreadDump::write(*this, context, *client, threadImplementation, flag);
}

TraceTag* BaseAgent::getOrCreateCurrentTraceTag(TagDataFactory* factory) {
    return TraceTag::getOrCreateCurrent(traceTagKey_, this, factory);
}

void BaseAgent::removeCurrentTraceTag() { TraceTag::removeCurrent(traceTagKey_); }

// The value from before the step is returned, so two threads do not get the same number until the
// 32-bit counter comes round.
int32_t BaseAgent::nextTagId() { return static_cast<int32_t>(apr_atomic_inc32(&tagIdCounter_)); }

int32_t BaseAgent::nextSerialNumber() {
    for (;;) {
        // Only unique numbers are asked for: nothing else is ordered by the counter.
        apr_uint32_t previous = __atomic_fetch_add(&serialCounter_, 1, __ATOMIC_RELAXED);
        // previous is the value before the step. 0x7FFFFFFE is still handed out; the next call
        // gets 0x7FFFFFFF, leaves 0x80000000 in the counter, puts it back to 1 and tries again. A
        // counter at 0 also takes a second round: the step has made it 1, and that round returns
        // 1.
        if (previous >= 1 && previous < SERIAL_LIMIT) return static_cast<int32_t>(previous);
        // Only the last thread that passed the limit succeeds in starting over at 1.
        apr_atomic_cas32(&serialCounter_, 1, previous + 1);
    }
}

void BaseAgent::disableTsc() { tscEnabled.store(false); }

// Takes only the transformation locks. Unlike atForkPrepare(), it holds neither the list lock nor
// a log lock when it returns. forkParent() and forkChild() are its counterparts after the fork.
void BaseAgent::forkPrepare() {
    util::ArrayList<BaseAgent*> agents;
    snapshotAgents(agents);
    for (uint64_t i = 0; i < agents.size(); ++i) agents[i]->lockTransformation();
}

void BaseAgent::forkParent() {
    util::ArrayList<BaseAgent*> agents;
    snapshotAgents(agents);
    for (uint64_t i = 0; i < agents.size(); ++i) agents[i]->unlockTransformation();
}

void BaseAgent::forkChild() {
    util::ArrayList<BaseAgent*> agents;
    snapshotAgents(agents);
    for (uint64_t i = 0; i < agents.size(); ++i) agents[i]->shutdownAfterTransformation();
}

// The hooks registered around a real fork: the list lock is held from the prepare hook to the
// parent or child hook, so that no agent is made or removed across the fork, and each agent's
// log lock too, so that no other thread is half-way through a line when the child is made (in
// the child only the forking thread runs).
void BaseAgent::atForkPrepare() {
    util::guardEntry({"BaseAgent::atForkPrepare", "src\\agent\\BaseAgent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] {
                         // Locked here and unlocked in another method, so no guard object can be
                         // used. The early return below keeps it locked on purpose: the parent and
                         // child hooks unlock it whether or not a list exists.
                         agentListMutex.lock();
                         if (agentList == nullptr) return;
                         for (auto it = agentList->iterator(); it.hasNext();) {
                             BaseAgent* agent = it.next();
                             // The transformation lock is taken before the log is prepared;
                             // atForkParent() undoes the two in reverse order.
                             agent->lockTransformation();
                             if (agent->log_ != nullptr) agent->log_->prepareFork();
                         }
                     });
}

void BaseAgent::atForkParent() {
    util::guardEntry({"BaseAgent::atForkParent", "src\\agent\\BaseAgent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] {
                         if (agentList != nullptr) {
                             for (auto it = agentList->iterator(); it.hasNext();) {
                                 BaseAgent* agent = it.next();
                                 if (agent->log_ != nullptr) agent->log_->afterForkParent();
                                 agent->unlockTransformation();
                             }
                         }
                         agentListMutex.unlock();
                     });
}

void BaseAgent::atForkChild() {
    util::guardEntry({"BaseAgent::atForkChild", "src\\agent\\BaseAgent", __LINE__, util::EntrySite::STANDARD_ERROR},
                     util::noLog, [&] {
                         if (agentList != nullptr) {
                             // Two passes, because a shutdown writes to the log: the logs of all
                             // agents are brought back first. The list lock is still held during
                             // the second pass, so a shutdownAfterTransformation() must not create
                             // or delete an agent, which would wait for that lock forever.
                             for (auto it = agentList->iterator(); it.hasNext();) {
                                 BaseAgent* agent = it.next();
                                 if (agent->log_ != nullptr) agent->log_->afterForkChild();
                             }
                             for (auto it = agentList->iterator(); it.hasNext();)
                                 it.next()->shutdownAfterTransformation();
                         }
                         // The forking thread took this lock in atForkPrepare() and is the one
                         // that runs on in the child, so it may release it.
                         agentListMutex.unlock();
                     });
}

void BaseAgent::wireConnectionLostHook() {
    if (instrumentorClient_ == nullptr || controller_ == nullptr) return;
    Controller* controller = controller_;
    // The hook captures the controller and not this, so it stays bound to the controller of this
    // moment. That object has to outlive the hook, and a new controller or client needs this call
    // again. Until both exist the method does nothing, so it has to come after both are set.
    instrumentorClient_->setConnectionLostHook([controller] { controller->onInstrumentationConnectionLost(); });
}

// Feeds the counter that takeStatisticsSnapshot2() reads.
void BaseAgent::addClassHookTime(int64_t ticks) { classHookStatistic_->add(ticks); }

bool BaseAgent::findConfiguredHostName(util::String& name) {
    if (configuration_ == nullptr || configuration_->getOverrideHostName().isEmpty()) return false;
    name = configuration_->getOverrideHostName();
    return true;
}

bool BaseAgent::findEnvironmentProperty(const char* name, util::String& value) {
    // Comes before the lock below, because getEnvironment() takes environmentMutex_ itself and a
    // std::mutex cannot be locked twice by one thread. The copy at the end needs only the map's
    // own lock.
    technology::shared::Environment* environment = getEnvironment();
    if (environment == nullptr) return false;
    util::Properties* properties = nullptr;
    {
        // The environment builds its property set lazily without a lock of its own.
        std::lock_guard<std::mutex> guard(environmentMutex_);
        properties = environment->getProperties();
    }
    return copyProperty(properties, name, value);
}

void BaseAgent::reportInstrumentationState(int32_t state) {
    InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr || !client->isConnected()) return;
    // Often a monitored thread: the channel is waited for with a request's bound. A state not
    // sent now goes with the next handshake's properties.
    if (!client->tryLockForRequest()) return;
    // Gives the channel back on each way out, an exception included. It stands outside the try
    // block, so the channel is still locked while the catch block logs.
    struct Release {
        InstrumentorClient* client;
        ~Release() { client->unlock(); }
    } release{client};
    try {
        // Unsynchronised, which is enough for a map that is filled by this thread alone. If
        // sending throws, the state is not lost: setInstrumentationEnabled() has stored it before
        // this call.
        util::Properties properties(nullptr, false);
        util::String value;
        value.format("%i", static_cast<int>(state));
        properties.put("agent.instrumentationState", value);
        client->sendAgentProperties(properties);
    } catch (const std::exception& error) {
        logAt(util::Log::WARNING, "Could not report the instrumentation state %d: %s", static_cast<int>(state),
              error.what());
    }
}

}  // namespace agent
