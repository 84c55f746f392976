// PerformanceCounter (54): the values of the collector's performance-counter subscriptions.
// Payload: i64 time stamp of the preparation; i64 subscription generation (the value of the
// last bulk-subscription end); i32 n; n times i32 runtime id, u8 value type 11 and i64 value
// (the counter's value times 1000).
//
// Besides plain instance names two instance conventions are known: an ASP.NET object whose
// instance is "{appDomain:asp.net}" is summed over the instances that begin the counter names
// of this process's application domains; an instance containing "{pid}" picks the first object
// instance that contains the expanded name in square brackets.
//
// Threads: run, prepare and write on the sender's timer thread only. Preparation holds the
// agent's "PerfMonSubscriptionMutex" throughout; the application-domain source is called under
// it and must not take that mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "agent/communication/event/EventProvider.h"
#include "util/Runnable.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace agent {
class BaseAgent;
class PerformanceCounters;
class PerfMonSubscriptionRepository;
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace util {
struct PerfMonSubscription;
}

namespace technology {
namespace shared {
namespace event {

struct PerfMonEventData {
    int32_t runtimeId = 0;
    int64_t value = 0;
};

class PerformanceCounterEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t EVENT_TYPE = agent::communication::event::EVENT_PERFORMANCE_COUNTER;
    static constexpr uint8_t VALUE_TYPE = 11;
    // PDH_FMT_LARGE | PDH_FMT_1000.
    static constexpr uint32_t COUNTER_FORMAT = 0x2400;

    struct Arguments : agent::communication::event::EventArguments {
        explicit Arguments(agent::PerformanceCounters* performanceCounters, int32_t subAgent = -1)
            : EventArguments(EVENT_TYPE, subAgent), counters(performanceCounters) {}
        agent::PerformanceCounters* counters;  // borrowed; null: nothing to send
    };

    // The counter names of the process's application domains, in the owner's order.
    using AppDomainSource = std::function<std::vector<util::String>()>;

    // agent is not owned and may be null (prepare answers false); appDomains may be empty (no
    // application domains).
    PerformanceCounterEventProvider(agent::BaseAgent* agent, AppDomainSource appDomains);

    bool write(agent::communication::EventBuffer& buffer,
               const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return EVENT_TYPE; }
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;

    // arg is the agent::communication::EventSender running this provider (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

    // Timer runs per send for an interval in seconds (one tick is 10 s); 1 for every run.
    static int64_t ticksOf(int64_t intervalSeconds);

private:
    enum class Outcome { NEXT, FAILED };

    bool isDebug() const;
    void log(int32_t level, const char* format, const char* object) const;
    bool prepareLocked(agent::PerformanceCounters& counters);
    Outcome readAspNet(agent::PerformanceCounters& counters, agent::PerfMonSubscriptionRepository& repository,
                       const util::PerfMonSubscription& subscription, const util::String& object,
                       const util::String& counter);
    void readByProcessId(agent::PerformanceCounters& counters, agent::PerfMonSubscriptionRepository& repository,
                         const util::PerfMonSubscription& subscription, const util::String& object,
                         const util::String& counter, const util::String& instance);
    bool read(agent::PerformanceCounters& counters, const util::PerfMonSubscription& subscription, const char* object,
              const char* counter, const char* instance, int64_t& value);

    agent::BaseAgent* agent_;  // not owned
    AppDomainSource appDomains_;
    util::TypedLinkedList<PerfMonEventData> values_;
    bool firstRun_ = true;
    int64_t timeStamp_ = -1;
    int64_t generation_ = 0;
    int64_t ticks_ = 0;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
