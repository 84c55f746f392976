// SubAgentStatistics (79), one per sub-agent that registered counters: zigzag varints of the
// counter count, then per counter its id and sample count and, when the count is at least 1, its
// total, minimum and maximum. Each counter is reset as it is written, so a report covers the
// samples since the previous one; an event that found no buffer resets nothing.
//
// Threads: the sender's timer thread only. The walk and the payload hold the agent's sub-agent
// map mutex (re-entrant); each counter is read and reset under its own lock.
#pragma once

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Counter.h"
#include "util/Runnable.h"

namespace agent {
class Agent;
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class StatisticsEventProvider
    : public TypedEventProvider<StatisticsEventProvider, agent::communication::event::EVENT_SUB_AGENT_STATISTICS>,
      public util::Runnable {
public:
    // agent is not owned and outlives the provider. Throws AprException for the pool or lock.
    StatisticsEventProvider(agent::Agent* agent, apr_pool_t* parentPool);

    // The payload of the sub-agent of the latest prepare; a sub-agent that went meanwhile has
    // count 0.
    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);

    // One event for every sub-agent with at least one counter. arg is the
    // agent::communication::EventSender running this provider (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

private:
    agent::Agent* agent_;  // not owned
    util::AprPool pool_;
    util::Counter scratch_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
