/*
 * Reports how the event buffer pool was used since the previous report. A timer run only starts
 * the send; the samples are fetched in writePayload, once there is a buffer to write to, so a run
 * that finds no buffer leaves them in the manager for the later write.
 */
#include "technology/shared/event/BufferStatisticsEventProvider.h"

#include "agent/BaseAgent.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::BufferManager;
using agent::communication::EventBuffer;
using agent::communication::EventSender;

BufferStatisticsEventProvider::BufferStatisticsEventProvider(agent::BaseAgent* agent, BufferManager* manager)
    : agent_(agent), manager_(manager), pool_(static_cast<apr_pool_t*>(nullptr), "BufferStatisticsEventProvider"),
      counter_(pool_.getPool()) {}

void* BufferStatisticsEventProvider::run(apr_thread_t*, void* arg) {
    EventSender* sender = static_cast<EventSender*>(arg);
    if (sender == nullptr && agent_ != nullptr) sender = agent_->getEventSender();
    if (sender == nullptr) return nullptr;
    // Published before the send because a pending event may be written later on the send thread,
    // where writePayload is not handed a sender to ask.
    if (manager_ == nullptr) senderManager_.store(sender->getBufferManager(), std::memory_order_release);
    pending_.send(*sender, *this, Arguments(-1));
    return nullptr;
}

void BufferStatisticsEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    pending_.written();
    // A manager given at construction takes precedence; the acquire pairs with the release store
    // in run.
    BufferManager* manager = manager_ != nullptr ? manager_ : senderManager_.load(std::memory_order_acquire);
    if (manager != nullptr) {
        manager->takeStatistics(counter_);
    } else {
        counter_.snapshotAndReset(counter_);
    }
    buffer.putLong2(static_cast<int64_t>(counter_.getCount()), counter_.getTotal());
    buffer.putLong2(counter_.getMinimum(), counter_.getMaximum());
}

}  // namespace event
}  // namespace shared
}  // namespace technology
