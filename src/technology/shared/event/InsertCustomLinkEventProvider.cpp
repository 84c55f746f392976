/*
 * Serializes a link that carries a custom tag of variable length. The fixed fields come first and
 * the sized tag bytes last; an optional trace line then repeats the values as they were sent.
 */
#include "technology/shared/event/InsertCustomLinkEventProvider.h"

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
void InsertCustomLinkEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // Resolved once and kept, so that the payload and the trace show the same time even when the
    // argument is 0.
    const int64_t ticks = EventPayload::ticksOrNow(agent_, a.tickCount);
    // This link has no exit hop count in its arguments; the constant -1 holds its place.
    buffer.putInt3(a.tagId, a.entryTagHopCount, -1);
    buffer.putByte(a.taggingSensorId);
    buffer.putLong(ticks);
    buffer.putInt(a.linkType);
    EventPayload::putSizedRaw(buffer, a.customTag, a.tagSize);
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        // The trace uses the effective length, not the raw tagSize, which may be negative or
        // belong to a null tag.
        const int32_t size = EventPayload::sizedLength(a.customTag, a.tagSize);
        log->log(util::Log::DEBUG,
                 "add InsertCustomLink event: subAgentId = 0x%08x, tagId = %d, entryTagHopCount = %d, "
                 "exitTagHopCount = %d, taggingSensorId = %d, tickCount = %" PRId64
                 ", linkType = %d, customTag=%s, tagSize=%d",
                 static_cast<unsigned>(a.subAgentId), a.tagId, a.entryTagHopCount, -1, a.taggingSensorId, ticks,
                 a.linkType, EventPayload::hex(a.customTag, size).c_str(), size);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
