// TransformationStatistics (62): the agent's two transformation statistics since the last event,
// each as i32 count and, when the count is above 0, i64 total, i64 minimum, i64 maximum.
//
// Threads: the sender's timer thread only.
#pragma once

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Counter.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

class TransformationStatisticsEventProvider
    : public TypedEventProvider<TransformationStatisticsEventProvider,
                                agent::communication::event::EVENT_TRANSFORMATION_STATISTICS>,
      public util::Runnable {
public:
    // agent is not owned and may be null (both counts 0). Throws AprException for the locks.
    explicit TransformationStatisticsEventProvider(agent::BaseAgent* agent);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);

    // arg is the agent::communication::EventSender running this provider (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

private:
    static void putCounter(agent::communication::EventBuffer& buffer, const util::Counter& counter);

    agent::BaseAgent* agent_;  // not owned
    util::AprPool pool_;
    util::Counter first_;
    util::Counter second_;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
