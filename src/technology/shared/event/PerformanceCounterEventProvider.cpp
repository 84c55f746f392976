/*
 * Reads the subscribed performance counters on timer runs and sends their values as one event. run
 * thins the timer down to the configured interval and hands the counters to the sender; prepare
 * then walks the subscriptions under the subscription mutex and collects values, and write
 * serializes them. The collected list, time stamp and generation are members that carry the result
 * from prepare to write, so a write belongs to the prepare before it. A subscription is read in
 * one of three ways, chosen by the placeholders in its text.
 */
#include "technology/shared/event/PerformanceCounterEventProvider.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/PerfMonSubscriptionRepository.h"
#include "agent/PerformanceCounters.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/PerfMonSubscription.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

using agent::PerfMonSubscriptionRepository;
using agent::PerformanceCounters;
using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;

namespace {

constexpr char ASP_NET_OBJECT[] = "ASP.NET";
constexpr char APP_DOMAIN_INSTANCE[] = "{appDomain:asp.net}";
constexpr char PID_PLACEHOLDER[] = "{pid}";

bool contains(const util::String& text, const char* part) { return std::strstr(text.c_str(), part) != nullptr; }

// The names of a list of zero-terminated strings that ends with an empty one.
std::vector<const char*> namesOf(const char* list) {
    std::vector<const char*> names;
    // The pointers point into the list itself, so the list must outlive the vector. The bytes "a",
    // 0, "bc", 0, 0 give "a" and "bc"; a null list gives no names.
    for (const char* name = list; name != nullptr && *name != '\0'; name += std::strlen(name) + 1) {
        names.push_back(name);
    }
    return names;
}

// The instance list of getObjectItems, freed on scope exit.
struct Instances {
    // A list that was never filled stays null, which free accepts.
    ~Instances() { std::free(list); }
    char* list = nullptr;
};

}  // namespace

PerformanceCounterEventProvider::PerformanceCounterEventProvider(agent::BaseAgent* agent, AppDomainSource appDomains)
    : agent_(agent), appDomains_(std::move(appDomains)) {}

// Divides the interval by ten seconds, rounding down, with a floor of 1: 60 gives 6, 25 gives 2,
// and 5, 0 or a negative interval gives 1.
int64_t PerformanceCounterEventProvider::ticksOf(int64_t intervalSeconds) {
    const int64_t ticks = intervalSeconds * 1000000 / 10000000;
    return intervalSeconds != 0 && ticks > 1 ? ticks : 1;
}

void* PerformanceCounterEventProvider::run(apr_thread_t*, void* arg) {
    EventSender* sender = static_cast<EventSender*>(arg);
    if (sender == nullptr || agent_ == nullptr) return nullptr;
    agent::Configuration* configuration = agent_->getConfiguration();
    if (configuration == nullptr) return nullptr;
    if (configuration->getDebugFlags()->debugDisablePerformanceCountersNative) return nullptr;
    const int64_t ticks = ticksOf(configuration->getPerformanceCounterInterval());
    if (ticks > 1) {
        // With ticks = 6, five runs only count ticks_ up from 0 to 5, and the sixth resets it and
        // sends. The first send therefore also waits for the sixth run.
        if (ticks_ < ticks - 1) {
            ++ticks_;
            return nullptr;
        }
        ticks_ = 0;
    }
    PerformanceCounters* counters = nullptr;
    util::Mutex* mutex = agent_->getPerfMonSubscriptionMutex();
    {
        // The counters are made on first use, under the subscription mutex.
        util::AutoLock<util::Mutex> lock(mutex);
        counters = agent_->getPerformanceCounters();
    }
    // The lock is released by now, and prepare takes the same mutex again for the reading. Null
    // counters are turned away there.
    sender->sendEvent(*this, Arguments(counters));
    return nullptr;
}

// Uses agent_ unchecked, as log does, so both may be called only after prepare has found an agent.
bool PerformanceCounterEventProvider::isDebug() const {
    agent::Configuration* configuration = agent_->getConfiguration();
    agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugPerformanceCountersNative;
}

void PerformanceCounterEventProvider::log(int32_t level, const char* format, const char* object) const {
    util::Log* log = agent_->getLog();
    if (log != nullptr) log->log(level, format, object);
}

bool PerformanceCounterEventProvider::prepare(int32_t subAgentId, const EventArguments& arguments) {
    EventProvider::prepare(subAgentId, arguments);
    if (agent_ == nullptr || !accepts(arguments)) return false;
    PerformanceCounters* counters = static_cast<const Arguments&>(arguments).counters;
    if (counters == nullptr) return false;
    // The first preparation runs with verbose off, later ones with it on.
    counters->setVerbose(!firstRun_);
    firstRun_ = false;
    util::AutoLock<util::Mutex> lock(agent_->getPerfMonSubscriptionMutex());
    return prepareLocked(*counters);
}

// Expects the caller to hold the subscription mutex. Returning false means that nothing is sent,
// which also covers a pass in which no counter could be read.
bool PerformanceCounterEventProvider::prepareLocked(PerformanceCounters& counters) {
    PerfMonSubscriptionRepository* repository = agent_->getPerfMonSubscriptionRepository();
    if (repository == nullptr) return false;
    util::String processInstance;
    // The requery must precede the counter reads below, and the process instance name is needed to
    // expand the placeholders.
    if (counters.requery() != APR_SUCCESS || counters.getProcessInstanceName(processInstance) != APR_SUCCESS) {
        return false;
    }
    util::TimeProvider* time = agent_->getTimeProvider();
    timeStamp_ = time != nullptr ? time->getTicks() : 0;
    // Drops the previous pass's values, which would otherwise be sent again.
    values_.clear();
    const uint32_t count = repository->size();
    const util::String runtimeVersion = agent_->getRuntimeVersion();

    uint32_t visited = 0;
    for (auto it = repository->iterate(); it.hasNext() && visited < count; ++visited) {
        const util::PerfMonSubscription& subscription = it.next()->value;
        util::String object;
        util::String counter;
        util::String instance;
        counters.replacePerfMonPlaceholders(subscription.object, object, processInstance, runtimeVersion);
        counters.replacePerfMonPlaceholders(subscription.counter, counter, processInstance, runtimeVersion);
        counters.replacePerfMonPlaceholders(subscription.instance, instance, processInstance, runtimeVersion);

        // The tests look at the subscription's own text, because expansion may already have
        // replaced the placeholders in the copies.
        if (contains(subscription.object, ASP_NET_OBJECT) && contains(subscription.instance, APP_DOMAIN_INSTANCE)) {
            // A failure here abandons the whole pass, including values already collected, whereas
            // a failed read in the other branches affects only its own subscription.
            if (readAspNet(counters, *repository, subscription, object, counter) == Outcome::FAILED) return false;
        } else if (contains(subscription.instance, PID_PLACEHOLDER)) {
            readByProcessId(counters, *repository, subscription, object, counter, instance);
        } else {
            int64_t value = 0;
            // An empty instance name is passed as null.
            const bool read = this->read(counters, subscription, object.c_str(), counter.c_str(),
                                         instance.isEmpty() ? nullptr : instance.c_str(), value);
            repository->setValue(subscription.runtimeId, read ? 1 : 0);
            if (read) values_.add(PerfMonEventData{subscription.runtimeId, value});
        }
    }
    // Taken under the same hold of the mutex as the walk, so that the generation fits the
    // subscriptions just read.
    generation_ = repository->getCompletion();
    return !values_.isEmpty();
}

// Adds up the counter over the object's instances that match an application domain, and stores a
// single entry for the subscription. Two matching instances with 3000 and 2000 give one value of
// 5000.
PerformanceCounterEventProvider::Outcome PerformanceCounterEventProvider::readAspNet(
    PerformanceCounters& counters, PerfMonSubscriptionRepository& repository,
    const util::PerfMonSubscription& subscription, const util::String& object, const util::String& counter) {
    const std::vector<util::String> domains = appDomains_ ? appDomains_() : std::vector<util::String>();
    Instances instances;
    const apr_status_t listed = counters.getObjectItems(instances.list, nullptr, object.c_str());
    // A missing object skips just this subscription, leaving its stored state as it was; other
    // errors end the pass.
    if (listed == PerformanceCounters::STATUS_NO_OBJECT) {
        if (isDebug())
            log(util::Log::DEBUG, "Getting instances for performance object %s failed. Skipping...", object.c_str());
        return Outcome::NEXT;
    }
    if (listed != APR_SUCCESS) {
        log(util::Log::WARNING, "Getting instances for performance object %s failed", object.c_str());
        return Outcome::FAILED;
    }
    int64_t sum = 0;
    bool any = false;
    for (const char* name : namesOf(instances.list)) {
        const size_t length = std::strlen(name);
        for (const util::String& domain : domains) {
            // The comparison covers the instance name's length, so the domain must begin with the
            // instance name: instance "app" matches domain "app_root", but instance "app_root"
            // does not match domain "app".
            if (std::strncmp(domain.c_str(), name, length) != 0) continue;
            int64_t value = 0;
            if (read(counters, subscription, object.c_str(), counter.c_str(), name, value)) {
                sum += value;
                any = true;
                // Stops at the first domain that yields a value, so an instance is added once even
                // if several domains begin with its name. After a failed read the next matching
                // domain tries the instance again.
                break;
            }
        }
    }
    repository.setValue(subscription.runtimeId, any ? 1 : 0);
    if (any) values_.add(PerfMonEventData{subscription.runtimeId, sum});
    return Outcome::NEXT;
}

// Takes the value of the first matching instance that can be read, so a subscription adds at most
// one entry.
void PerformanceCounterEventProvider::readByProcessId(PerformanceCounters& counters,
                                                      PerfMonSubscriptionRepository& repository,
                                                      const util::PerfMonSubscription& subscription,
                                                      const util::String& object, const util::String& counter,
                                                      const util::String& instance) {
    Instances instances;
    if (counters.getObjectItems(instances.list, nullptr, object.c_str()) != APR_SUCCESS) {
        log(util::Log::WARNING, "Getting instances for performance object %s failed", object.c_str());
        return;
    }
    // The brackets make the match exact: an expanded name "123" becomes "[123]", which "x[1234]"
    // does not contain.
    const std::string pattern = std::string("[") + instance.c_str() + "]";
    for (const char* name : namesOf(instances.list)) {
        if (std::strstr(name, pattern.c_str()) == nullptr) continue;
        int64_t value = 0;
        if (!read(counters, subscription, object.c_str(), counter.c_str(), name, value)) {
            // Only provisional: the search goes on, and a later match that can be read sets the
            // state to 1.
            repository.setValue(subscription.runtimeId, 0);
            continue;
        }
        repository.setValue(subscription.runtimeId, 1);
        values_.add(PerfMonEventData{subscription.runtimeId, value});
        return;
    }
}

// The out value counts only when true is returned. COUNTER_FORMAT asks for integers scaled by
// 1000, so a counter at 2.5 arrives as 2500.
bool PerformanceCounterEventProvider::read(PerformanceCounters& counters, const util::PerfMonSubscription& subscription,
                                           const char* object, const char* counter, const char* instance,
                                           int64_t& value) {
    return counters.getCounterValue(value, nullptr, object, counter, instance, COUNTER_FORMAT,
                                    subscription.available != 0) == APR_SUCCESS;
}

bool PerformanceCounterEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    buffer.putLong2(timeStamp_, generation_);
    // The count must match the entries that follow, at 4 + 1 + 8 = 13 bytes each; two entries make
    // a payload of 16 + 4 + 26 = 46 bytes.
    buffer.putInt(static_cast<int32_t>(values_.size()));
    for (auto it = values_.iterator(); it.hasNext();) {
        const PerfMonEventData& data = it.next();
        buffer.putInt(data.runtimeId);
        buffer.putByte(VALUE_TYPE);
        buffer.putLong(data.value);
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
