// SamplingStatistics (67): zz64 value, then for each of five counters zz64 count, zz64 minimum,
// zz64 maximum, zz64 total; each counter is taken and reset as it is written.
//
// The value and the counters come with the arguments (the sampling component's or those of the
// caller of the sender's send). The timer run sends the sampler's CPU time and its counters, only
// while the agent's sampler exists and its thread runs.
//
// Threads: write runs on the sending thread; the scratch counter makes concurrent writes of one
// provider unsafe, so one provider serves one thread at a time (the timer thread, or the caller
// holding the sender's sampling path).
#pragma once

#include <cstdint>

#include "agent/communication/event/SendArguments.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Counter.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
class SharedAgent;
}
}  // namespace technology

namespace technology {
namespace shared {
namespace event {

class SamplingStatisticsEventProvider
    : public TypedEventProvider<SamplingStatisticsEventProvider, agent::communication::event::EVENT_SAMPLING_STATISTICS,
                                agent::communication::event::SamplingStatisticsArguments>,
      public util::Runnable {
public:
    static constexpr int32_t COUNTERS = Arguments::COUNTERS;

    // agent is not owned and may be null. Throws AprException for the scratch counter's lock.
    explicit SamplingStatisticsEventProvider(SharedAgent* agent);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments& a);

    // Timer thread; arg is the EventSender*. Sends the sampler's getCurrentValue and its five
    // counters (taken and reset as they are written); nothing while the agent has no running
    // sampler.
    void* run(apr_thread_t* thread, void* arg) override;

private:
    SharedAgent* agent_;  // not owned
    util::AprPool pool_;
    util::Counter scratch_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
