// RuntimeSuspensionStatistics (71): i64 time stamp; i32 suspension count and i64 suspension time
// (ticks) since the last event, taken from the agent and reset there; then the increases of the
// three resource-exhaustion totals (out-of-memory errors, heap and thread exhaustions) since the
// last event, i32 each.
//
// Threads: prepare and write on the sender's timer thread; record on any thread. The totals and
// the next event's values are kept under "DeadManSwitch".
#pragma once

#include <cstdint>

#include "technology/shared/event/TypedEventProvider.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
class SharedAgent;
namespace event {

class RuntimeSuspensionStatisticsEventProvider
    : public TypedEventProvider<RuntimeSuspensionStatisticsEventProvider,
                                agent::communication::event::EVENT_RUNTIME_SUSPENSION_STATISTICS>,
      public util::Runnable {
public:
    // agent is not owned and may be null (prepare answers false). Throws AprException.
    explicit RuntimeSuspensionStatisticsEventProvider(SharedAgent* agent);

    void writePayload(agent::communication::EventBuffer& buffer, const Arguments&);
    bool prepare(int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;

    // arg is the agent::communication::EventSender running this provider (null: nothing sent).
    void* run(apr_thread_t* thread, void* arg) override;

    // The running totals of out-of-memory errors, heap exhaustions and thread exhaustions.
    void record(int32_t outOfMemoryErrors, int32_t heapExhaustions, int32_t threadExhaustions);

private:
    bool isDebug() const;

    util::AprPool pool_;
    util::Mutex mutex_;
    SharedAgent* agent_;  // not owned
    int64_t timeStamp_ = 0;
    int64_t suspensionTime_ = 0;
    int32_t suspensionCount_ = 0;
    int32_t delta_[3] = {0, 0, 0};
    int32_t previous_[3] = {0, 0, 0};
    int32_t current_[3] = {0, 0, 0};
};

}  // namespace event
}  // namespace shared
}  // namespace technology
