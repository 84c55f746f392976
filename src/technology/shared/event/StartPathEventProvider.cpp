/*
 * Writes the payload that a plain start path and a linked root path have in common; the second
 * type reaches this code through RetypedEventProvider. The base class's write calls it once the
 * record has been accepted. Fields carry no names, so the order of the put calls is the format.
 */
#include "technology/shared/event/StartPathEventProvider.h"

#include <cinttypes>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void StartPathEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // Resolved once, so the payload and the trace line below carry the same time even when
    // tickCount asks for the current one.
    const int64_t ticks = EventPayload::ticksOrNow(agent_, a.tickCount);
    buffer.putInt3(a.tagId, a.prevAgentId, a.prevTagId);
    buffer.putInt3(a.prevTagHopCount, a.rootAgentId, a.rootTagId);
    buffer.putByte(a.originCode);
    buffer.putInt(a.threadId);
    EventPayload::putText(buffer, a.text);
    buffer.putLong(ticks);
    EventPayload::putSizedRaw(buffer, a.customTag, a.customTagLength);
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        const int32_t size = EventPayload::sizedLength(a.customTag, a.customTagLength);
        // EVENT_TYPE is fixed to StartPath in this class, while getEventType() is virtual, so
        // comparing them tells which of the two events is being written.
        log->log(util::Log::DEBUG,
                 "add %s event: subAgentId = 0x%08x, tagId = %d, prevAgentId = 0x%08x, prevTagId = %d, "
                 "prevTagHopCount = %d, rootAgentId = 0x%08x, rootTagId = %d, tickCount = %" PRId64
                 ", customTag=%s, tagSize=%d",
                 getEventType() == EVENT_TYPE ? "StartPath" : "StartLinkedRootPath",
                 static_cast<unsigned>(a.subAgentId), a.tagId, static_cast<unsigned>(a.prevAgentId), a.prevTagId,
                 a.prevTagHopCount, static_cast<unsigned>(a.rootAgentId), a.rootTagId, ticks,
                 EventPayload::hex(a.customTag, size).c_str(), size);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
