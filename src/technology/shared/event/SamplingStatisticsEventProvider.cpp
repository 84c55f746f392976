/*
 * Sends the sampler's current value and its counters while sampling runs. run collects the value
 * and pointers to the counters into the arguments and sends them; writePayload then empties each
 * counter through the shared scratch_ as it writes.
 */
#include "technology/shared/event/SamplingStatisticsEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/thread/Sampling.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;

SamplingStatisticsEventProvider::SamplingStatisticsEventProvider(SharedAgent* agent)
    : agent_(agent), pool_(static_cast<apr_pool_t*>(nullptr), "SamplingStatisticsEventProvider"),
      scratch_(pool_.getPool()) {}

void* SamplingStatisticsEventProvider::run(apr_thread_t*, void* arg) {
    auto* sender = static_cast<agent::communication::EventSender*>(arg);
    if (agent_ == nullptr || sender == nullptr) return nullptr;
    // The agent's sampler is a thread::Sampling unless a test put another control in its place.
    auto* sampling = dynamic_cast<thread::Sampling*>(agent_->getSampler());
    // A missing sampler and one of another type both end here, since dynamic_cast gives null for
    // either.
    if (sampling == nullptr || !sampling->isRunning()) return nullptr;
    Arguments arguments;
    arguments.value = sampling->getCurrentValue();
    // Only pointers are gathered here; the counters go on counting until writePayload takes them.
    sampling->getStatisticsCounters(arguments.counters);
    sender->sendEvent(*this, arguments);
    return nullptr;
}

void SamplingStatisticsEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putVarLong(a.value);
    for (util::Counter* counter : a.counters) {
        if (counter != nullptr) {
            // Copy and reset are one call, and the four figures are then read from the copy, so
            // later counts fall into the next event. scratch_ is overwritten on each pass.
            counter->snapshotAndReset(scratch_);
        } else {
            scratch_.snapshotAndReset(scratch_);
        }
        buffer.putVarLong2(static_cast<int64_t>(scratch_.getCount()), scratch_.getMinimum());
        buffer.putVarLong2(scratch_.getMaximum(), scratch_.getTotal());
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
