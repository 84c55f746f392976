/*
 * Reports each sub-agent's counters and starts them afresh. A timer run walks the sub-agent map
 * and sends one event per sub-agent that has counters; the sender then calls back into the payload
 * writer, which looks the sub-agent up again by its id. Both halves lock the map, and the writer
 * also locks the counters it reads.
 */
#include "technology/shared/event/StatisticsEventProvider.h"

#include "agent/Agent.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"

namespace technology {
namespace shared {
namespace event {

using agent::SubAgentInfo;
using agent::communication::EventBuffer;
using agent::communication::EventSender;

StatisticsEventProvider::StatisticsEventProvider(agent::Agent* agent, apr_pool_t* parentPool)
    : agent_(agent), pool_(parentPool, "StatisticsEventProvider_memoryPool"), scratch_(pool_.getPool()) {}

void* StatisticsEventProvider::run(apr_thread_t*, void* arg) {
    EventSender* sender = static_cast<EventSender*>(arg);
    agent::Agent::SubAgents* subAgents = agent_->getSubAgents();
    if (sender == nullptr || subAgents == nullptr) return nullptr;
    // Held across every sendEvent of the walk. The payload writer takes the same mutex again on
    // this thread, so the mutex must stay re-entrant or the run would block itself.
    util::AutoLock<util::Mutex> guard(subAgents->getMutex());
    for (auto walk = subAgents->iterator(); walk.hasNext();) {
        const SubAgentInfo* info = walk.next()->value;
        const SubAgentInfo::Counters* counters = info->getCounters();
        if (counters == nullptr || counters->isEmpty()) continue;
        sender->sendEvent(*this, Arguments(info->getSubAgentId()));
    }
    return nullptr;
}

void StatisticsEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    agent::Agent::SubAgents* subAgents = agent_->getSubAgents();
    if (subAgents == nullptr) {
        buffer.putVarInt(0);
        return;
    }
    util::AutoLock<util::Mutex> guard(subAgents->getMutex());
    // The arguments are not used; the id comes from the provider itself. The record may be missing
    // by now, and a count of 0 still gives the reader a complete payload.
    const SubAgentInfo* info = agent_->getSubAgentInfo(getSubAgentId());
    SubAgentInfo::Counters* counters = info != nullptr ? info->getCounters() : nullptr;
    if (counters == nullptr) {
        buffer.putVarInt(0);
        return;
    }
    // Covers both the size and the walk, so the announced number matches the entries that follow.
    util::AutoLock<util::Mutex> countersGuard(counters->getMutex());
    buffer.putVarInt(static_cast<int32_t>(counters->size()));
    for (auto walk = counters->iterator(); walk.hasNext();) {
        const SubAgentInfo::Counters::Entry* entry = walk.next();
        // Reading from the snapshot keeps count, total, minimum and maximum consistent with each
        // other. One scratch counter is enough because a single thread writes and each entry is
        // finished before the next.
        entry->value->snapshotAndReset(scratch_);
        const int64_t count = static_cast<int64_t>(scratch_.getCount());
        buffer.putVarInt(entry->key);
        buffer.putVarLong(count);
        if (count >= 1) {
            buffer.putVarLong(scratch_.getTotal());
            buffer.putVarLong(scratch_.getMinimum());
            buffer.putVarLong(scratch_.getMaximum());
        }
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
