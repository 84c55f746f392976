/*
 * Sends the agent's two transformation statistics on each timer run. The run only triggers the
 * send; the values are taken from the agent when the payload is written, into two counters that
 * serve as working copies.
 */
#include "technology/shared/event/TransformationStatisticsEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "technology/shared/event/TimerSend.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;

// A null parent gives the provider a pool of its own. The pool is declared before the counters, so
// it exists when they are built and outlives them.
TransformationStatisticsEventProvider::TransformationStatisticsEventProvider(agent::BaseAgent* agent)
    : agent_(agent), pool_(static_cast<apr_pool_t*>(nullptr), "TransformationStatisticsEventProvider"),
      first_(pool_.getPool()), second_(pool_.getPool()) {}

void* TransformationStatisticsEventProvider::run(apr_thread_t*, void* arg) {
    sendOnTimer(arg, *this, Arguments(-1));
    return nullptr;
}

void TransformationStatisticsEventProvider::putCounter(EventBuffer& buffer, const util::Counter& counter) {
    const uint64_t count = counter.getCount();
    buffer.putInt(static_cast<int32_t>(count));
    // Tests the same narrowed value that was written, so the reader can decide from the count
    // alone whether three longs follow.
    if (static_cast<int32_t>(count) > 0) {
        buffer.putLong3(counter.getTotal(), counter.getMinimum(), counter.getMaximum());
    }
}

void TransformationStatisticsEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    if (agent_ != nullptr) {
        agent_->takeStatisticsSnapshot1(first_);
        agent_->takeStatisticsSnapshot2(second_);
    } else {
        first_.snapshotAndReset(first_);
        second_.snapshotAndReset(second_);
    }
    putCounter(buffer, first_);
    putCounter(buffer, second_);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
