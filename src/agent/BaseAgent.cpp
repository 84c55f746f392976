#include "agent/BaseAgent.h"

#include <apr_atomic.h>
#include <apr_network_io.h>
#include <apr_time.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/ArrayList.h"
#include "util/AprException.h"
#include "util/AutoLock.h"
#include "util/BuildInfo.h"
#include "util/ConnectionError.h"
#include "util/Counter.h"
#include "util/CpuConsumption.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"
#include "util/TypedLinkedList.h"

namespace agent {

namespace {

// The process-wide agent list: created by the first agent, deleted with the last. Guarded by
// agentListMutex, since agents of different technologies may be created on different threads.
util::TypedLinkedList<BaseAgent*>* agentList = nullptr;
std::mutex agentListMutex;

// The process-wide time-stamp-counter flag; only ever goes from true to false.
std::atomic<bool> tscEnabled{true};

constexpr apr_uint32_t SERIAL_LIMIT = 0x7FFFFFFF;

// Thread CPU time as the platform measures it.
constexpr int32_t THREAD_TIME_MODE = 5;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole hexadecimal 32-bit number: white space around it and a "0x" prefix are allowed, a
// sign, other text or a value beyond 32 bits is not. False leaves result unchanged.
bool parseHexId(const char* text, uint32_t& result) {
    const char* p = text;
    while (isBlank(*p)) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    uint64_t value = 0;
    int digits = 0;
    for (int d = hexDigit(*p); d >= 0; d = hexDigit(*++p)) {
        value = value * 16 + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFull) return false;
        ++digits;
    }
    while (isBlank(*p)) ++p;
    if (digits == 0 || *p != '\0') return false;
    result = static_cast<uint32_t>(value);
    return true;
}

// Copies the value of key out of a synchronised map under its lock.
bool copyProperty(const util::Properties* properties, const char* key, util::String& value) {
    if (properties == nullptr) return false;
    util::String name(key);
    util::AutoLock<util::Mutex> guard(properties->getMutex());
    const util::HashMap<util::String, util::String>::Entry* entry = properties->getEntry(name);
    if (entry == nullptr) return false;
    value = entry->value;
    return true;
}

// The agents of the process at this moment, taken under the list lock so that the calls made
// for each agent run without it.
void snapshotAgents(util::ArrayList<BaseAgent*>& agents) {
    std::lock_guard<std::mutex> guard(agentListMutex);
    if (agentList == nullptr) return;
    for (auto it = agentList->iterator(); it.hasNext();) agents.add(it.next());
}

}  // namespace

bool BaseAgent::startRuntime() {
    apr_status_t status = util::initializeApr();
    if (status != APR_SUCCESS) throw util::AprException(status);
    return false;
}

BaseAgent::BaseAgent(int32_t technologyType, util::Log* log)
    : aprInitializer_(startRuntime()),
      technologyType_(technologyType),
      pool_(static_cast<apr_pool_t*>(nullptr), "BaseAgent_memoryPool"),
      instrumentationState_(static_cast<apr_uint32_t>(INSTRUMENTATION_STATE_UNREGISTERED)),
      log_(log) {
    try {
        // First, so that the threads the agent starts can book their times from the beginning;
        // null when it cannot be made (nothing is accounted then).
        cpuConsumption_ = util::CpuConsumption::create(this);
        if (log_ == nullptr) {
            log_ = new util::Log(pool_.getPool());
            log_->initialize();
            log_->setOrigin(util::Log::ORIGIN_NATIVE);
        }
        properties_ = new util::Properties(pool_.getPool(), true);
        startTime_ = apr_time_now() / 1000;
        propertyCallbacks_ = new util::HashMap<util::String, PropertyCallback>(
            pool_.getPool(), true, "BaseAgent_propertyCallbackMap");
        timeProvider_ = new util::TimeProvider(log_, pool_.getPool());
        timeProvider_->setThreadTimeMode(THREAD_TIME_MODE);
        stringCache_ = new util::StringCache(pool_.getPool());
        classHookStatistic_ = new util::Counter(pool_.getPool());
        transformationStatistic_ = new util::Counter(pool_.getPool());
        perfMonSubscriptionMutex_ = new util::Mutex(pool_.getPool(), "PerfMonSubscriptionMutex");
        recoveryInformation_ = new technology::shared::RecoveryInformation(pool_.getPool());
        registerAgent();
    } catch (...) {
        releaseOwned();
        throw;
    }
}

BaseAgent::~BaseAgent() {
    unregisterAgent();
    releaseOwned();
}

void BaseAgent::releaseOwned() {
    delete recoveryInformation_;
    recoveryInformation_ = nullptr;
    delete perfMonSubscriptionMutex_;
    perfMonSubscriptionMutex_ = nullptr;
    delete transformationStatistic_;
    transformationStatistic_ = nullptr;
    delete classHookStatistic_;
    classHookStatistic_ = nullptr;
    delete stringCache_;
    stringCache_ = nullptr;
    delete timeProvider_;
    timeProvider_ = nullptr;
    delete cpuConsumption_;
    cpuConsumption_ = nullptr;
    if (log_ != nullptr) log_->flush();
    delete log_;
    log_ = nullptr;
    delete properties_;
    properties_ = nullptr;
    if (propertyCallbacks_ != nullptr) propertyCallbacks_->clear();
    delete propertyCallbacks_;
    propertyCallbacks_ = nullptr;
}

void BaseAgent::registerAgent() {
    std::lock_guard<std::mutex> guard(agentListMutex);
    bool created = false;
    if (agentList == nullptr) {
        agentList = new util::TypedLinkedList<BaseAgent*>();
        created = true;
    }
    try {
        agentList->add(this);
    } catch (...) {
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
        util::TypedLinkedList<BaseAgent*>::Node* following =
            node == agentList->last() ? nullptr : node->next;
        if (node->element == this) agentList->remove(node);
        node = following;
    }
    if (agentList->isEmpty()) {
        delete agentList;
        agentList = nullptr;
    }
}

void BaseAgent::callPropertyCallback(const util::String& name,
                                     util::TypedLinkedList<CustomSensorProperty>* value) {
    if (propertyCallbacks_ == nullptr) return;
    PropertyCallback callback;
    {
        util::AutoLock<util::Mutex> guard(propertyCallbacks_->getMutex());
        const auto* entry = propertyCallbacks_->getEntry(name);
        if (entry == nullptr) return;
        callback = entry->value;
    }
    // Called without the map's lock, so that a callback may register further callbacks.
    if (callback.function != nullptr) callback.function(name, value, callback.context);
}

bool BaseAgent::registerPropertyCallback(const util::String& name,
                                         PropertyCallbackFunction function, void* context) {
    PropertyCallback callback;
    callback.function = function;
    callback.context = context;
    return propertyCallbacks_->putIfAbsent(name, callback);
}

Configuration* BaseAgent::getConfiguration() { return configuration_; }

InstrumentorClient* BaseAgent::getInstrumentorClient() { return instrumentorClient_; }

void BaseAgent::createExtendedMemoryDump(bool, int32_t, int32_t) {}

int32_t BaseAgent::prepareMemoryDump() { return 200; }

void BaseAgent::createSimpleMemoryDump(bool) {}

bool BaseAgent::runGarbageCollector() { return false; }

void BaseAgent::createThreadDump(bool) {}

void BaseAgent::browseMetrics(int32_t) {}

void BaseAgent::cancelBrowseMetrics() {}

bool BaseAgent::getSuspensionReason(int32_t* reason) {
    if (reason != nullptr) *reason = 0;
    return false;
}

void BaseAgent::setInstrumentationEnabled(int32_t state) {
    // Disabling is one-way: re-enabling instrumentation is not supported.
    if (state == 0) return;
    apr_atomic_set32(&instrumentationState_, static_cast<apr_uint32_t>(state));
    reportInstrumentationState(state);
}

void BaseAgent::setInstrumentationState(int32_t state) {
    apr_atomic_set32(&instrumentationState_, static_cast<apr_uint32_t>(state));
}

int32_t BaseAgent::getInstrumentationState() const {
    return static_cast<int32_t>(apr_atomic_read32(const_cast<volatile apr_uint32_t*>(&instrumentationState_)));
}

bool BaseAgent::isManagedRuntime() {
    return technologyType_ == TECHNOLOGY_JAVA || technologyType_ == TECHNOLOGY_DOTNET;
}

bool BaseAgent::calibrateTimeProvider(int32_t timerKind, int32_t value) {
    return timeProvider_->select(timerKind, value);
}

void BaseAgent::lockTransformation() {}

void BaseAgent::unlockTransformation() {}

void BaseAgent::shutdownAfterTransformation() { shutdown(true); }

PerfMonSubscriptionRepository* BaseAgent::getPerfMonSubscriptionRepository() {
    return perfMonSubscriptions_;
}

util::Mutex* BaseAgent::getPerfMonSubscriptionMutex() { return perfMonSubscriptionMutex_; }

util::String BaseAgent::getRuntimeVersion() { return util::String("UNKNOWN"); }

void BaseAgent::onEventChannelReconnected() {}

util::String BaseAgent::getHostName() {
    util::String configured;
    if (findConfiguredHostName(configured)) return configured;
    try {
        // A root pool of its own: the agent pool is not safe for use from several threads.
        util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "BaseAgent_hostNamePool");
        char name[256] = {};
        if (apr_gethostname(name, static_cast<int>(sizeof(name)), pool.getPool()) == APR_SUCCESS) {
            name[sizeof(name) - 1] = '\0';
            return util::String(name);
        }
    } catch (const std::exception&) {
    }
    return util::String("unknown");
}

bool BaseAgent::getBuildInfo(const char* key, util::String& value) {
    if (key == nullptr) return false;
    if (std::strcmp(key, "agent.version") == 0) {
        value = util::String(util::BuildInfo::getVersionString());
        return true;
    }
    if (std::strcmp(key, "build.os.name") == 0) {
        if (!copyProperty(properties_, key, value)) value = util::String(util::BuildInfo::getOsName());
        return true;
    }
    return false;
}

bool BaseAgent::getProperty(const char* name, util::String& value) {
    if (name == nullptr) return false;
    if (copyProperty(properties_, name, value)) return true;
    if (findEnvironmentProperty(name, value)) return true;
    return getBuildInfo(name, value);
}

uint32_t BaseAgent::getAgentId() {
    apr_uint32_t cached = apr_atomic_read32(&agentId_);
    if (cached != 0) return cached;
    util::String text;
    uint32_t parsed = 0;
    if (!copyProperty(properties_, "agent.id", text) || !parseHexId(text.c_str(), parsed)) return 0;
    if (parsed == 0) return 0;
    apr_atomic_cas32(&agentId_, parsed, 0);
    return apr_atomic_read32(&agentId_);
}

void BaseAgent::takeStatisticsSnapshot1(util::Counter& target) {
    transformationStatistic_->snapshotAndReset(target);
}

void BaseAgent::takeStatisticsSnapshot2(util::Counter& target) {
    classHookStatistic_->snapshotAndReset(target);
}

int32_t BaseAgent::nextSerialNumber() {
    for (;;) {
        apr_uint32_t previous = apr_atomic_inc32(&serialCounter_);
        if (previous >= 1 && previous < SERIAL_LIMIT) return static_cast<int32_t>(previous);
        // Only the last thread that passed the limit succeeds in starting over at 1.
        apr_atomic_cas32(&serialCounter_, 1, previous + 1);
    }
}

void BaseAgent::disableTsc() { tscEnabled.store(false); }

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

bool BaseAgent::findConfiguredHostName(util::String& name) {
    if (configuration_ == nullptr || configuration_->getOverrideHostName().isEmpty()) return false;
    name = configuration_->getOverrideHostName();
    return true;
}

bool BaseAgent::findEnvironmentProperty(const char*, util::String&) {
    if (getEnvironment() == nullptr) return false;
    throw util::IllegalStateException("BaseAgent::getProperty: environment access is not available");
}

void BaseAgent::reportInstrumentationState(int32_t state) {
    InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr || !client->isConnectedLocked()) return;
    try {
        util::Properties properties(nullptr, false);
        util::String value;
        value.format("%i", static_cast<int>(state));
        properties.put("agent.instrumentationState", value);
        client->sendAgentProperties(properties);
    } catch (const util::ConnectionError& error) {
        if (util::Log::isLoggable(log_, util::Log::WARNING)) {
            log_->log(util::Log::WARNING, "Could not report the instrumentation state %d: %s", static_cast<int>(state),
                      error.what());
        }
    }
}

}  // namespace agent
