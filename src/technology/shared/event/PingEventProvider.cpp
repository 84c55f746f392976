#include "technology/shared/event/PingEventProvider.h"

#include <new>

#include "agent/BaseAgent.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "util/ArrayList.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::ChainletSkippedEvents;
using agent::communication::EventBuffer;
using agent::communication::EventSender;

namespace {

// A record whose first item is wider than the room left in the chunk: the buffer moves to a
// further chunk before writing anything, or throws without having written anything.
void putRecordInNewChunk(EventBuffer& buffer, const ChainletSkippedEvents& record) {
    const uint32_t tag = static_cast<uint32_t>(record.tagId);
    const uint32_t count = static_cast<uint32_t>(record.skippedEventCount);
    const uint64_t head = (uint64_t{1} << 56) | (static_cast<uint64_t>(tag) << 24) | (count >> 8);
    buffer.putLong(static_cast<int64_t>(head));
    buffer.putByte(static_cast<uint8_t>(count));
}

}  // namespace

PingEventProvider::PingEventProvider(agent::BaseAgent* agent, EventSender* sender) : agent_(agent), sender_(sender) {}

void PingEventProvider::setTimeOffset(int64_t seconds) {
    util::TimeProvider* time = agent_ != nullptr ? agent_->getTimeProvider() : nullptr;
    if (seconds > 0 && time != nullptr) {
        timeOffset_.store(seconds * static_cast<int64_t>(time->getFrequency()), std::memory_order_relaxed);
    } else {
        timeOffset_.store(0, std::memory_order_relaxed);
    }
}

EventSender* PingEventProvider::senderFor(void* arg) const {
    if (arg != nullptr) return static_cast<EventSender*>(arg);
    return sender_;
}

void* PingEventProvider::run(apr_thread_t*, void* arg) {
    EventSender* sender = senderFor(arg);
    if (sender == nullptr) return nullptr;
    pending_.send(*sender, *this, Arguments(-1));
    return nullptr;
}

void PingEventProvider::writePayload(EventBuffer& buffer, const Arguments&) {
    pending_.written();
    util::TimeProvider* time = agent_ != nullptr ? agent_->getTimeProvider() : nullptr;
    writePing(buffer, (time != nullptr ? time->getTicks() : 0) - timeOffset_.load(std::memory_order_relaxed));
}

void PingEventProvider::writePing(EventBuffer& buffer, int64_t stamp) {
    EventSender* sender = sender_;
    if (sender == nullptr) {
        buffer.putLong(stamp);
        buffer.putInt2(0, 0);
        buffer.putByte(0);
        return;
    }
    const int32_t discarded = sender->takeDiscardedEventCount();
    const int32_t skipped = sender->takeSkippedChainletEventCount();
    util::ArrayList<ChainletSkippedEvents> records;
    uint64_t written = 0;
    try {
        sender->takeSkippedEvents(records);
        buffer.putLong(stamp);
        buffer.putInt2(discarded, skipped);
        for (; written < records.size(); ++written) {
            const ChainletSkippedEvents& record = records[written];
            const uint32_t room = buffer.remaining();
            if (room >= RECORD_ROOM) {
                buffer.putByte(1);
                buffer.putInt2(record.tagId, record.skippedEventCount);
            } else if (room < 8) {
                // Moves on whole, or fails having written nothing of this record.
                try {
                    putRecordInNewChunk(buffer, record);
                } catch (const agent::communication::Buffer::BufferOverflowException&) {
                    break;
                }
            } else {
                // 8 or 9 bytes left: no record fits beside the terminator, and none can be made to
                // move on first; the rest waits for the next ping.
                break;
            }
        }
        buffer.putByte(0);
    } catch (...) {
        // Nothing of this ping goes out: give everything back.
        sender->restoreDroppedCounts(discarded, skipped);
        sender->restoreSkippedEvents(records, 0);
        throw;
    }
    if (written < records.size()) sender->restoreSkippedEvents(records, written);
    sender->notePingWritten();
}

}  // namespace event
}  // namespace shared
}  // namespace technology
