// BufferStatistics (61): the usage samples of the event buffer pool taken since the last event:
// i64 count, i64 total, i64 minimum, i64 maximum (an empty period writes 0, 0, INT64_MAX,
// INT64_MIN). A run that finds no buffer registers the provider once as the sender's pending
// event; writing the payload clears the pending flag.
//
// Threads: run on the sender's timer thread; write also on the send thread (pending event).
#pragma once

#include <atomic>
#include <cstdint>

#include "technology/shared/event/TimerSend.h"
#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Counter.h"
#include "util/Runnable.h"

namespace agent {
namespace communication {
class BufferManager;
}  // namespace communication
}  // namespace agent

namespace technology {
namespace shared {
namespace event {

class BufferStatisticsEventProvider
    : public TypedEventProvider<BufferStatisticsEventProvider, agent::communication::event::EVENT_BUFFER_STATISTICS>,
      public util::Runnable {
public:
    // agent and manager are not owned and may be null; without a manager the sender's (run) is
    // used, and without either the counter stays empty. Throws AprException for the counter's lock.
    BufferStatisticsEventProvider(agent::BaseAgent* agent, agent::communication::BufferManager* manager);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);

    // arg is the agent::communication::EventSender running this provider (null: the agent's).
    void* run(apr_thread_t* thread, void* arg) override;

    bool isPending() const { return pending_.isPending(); }

private:
    agent::BaseAgent* agent_;                       // not owned
    agent::communication::BufferManager* manager_;  // not owned
    std::atomic<agent::communication::BufferManager*> senderManager_{nullptr};
    PendingEvent pending_;
    util::AprPool pool_;
    util::Counter counter_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
