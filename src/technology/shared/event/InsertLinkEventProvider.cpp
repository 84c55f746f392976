/*
 * Serializes a link between two paths as a fixed run of integers, a sensor byte and a time stamp,
 * then traces it if event tracing is on.
 */
#include "technology/shared/event/InsertLinkEventProvider.h"

#include <cinttypes>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void InsertLinkEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    // A tick count of 0 is replaced by the current time. Calling this again for the trace could
    // give a later value than the one sent.
    const int64_t ticks = EventPayload::ticksOrNow(agent_, a.tickCount);
    buffer.putInt3(a.tagId, a.entryTagHopCount, a.exitTagHopCount);
    buffer.putByte(a.taggingSensorId);
    buffer.putLong(ticks);
    // Formatting happens only with a log present, so an untraced event pays just for this lookup.
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        log->log(util::Log::DEBUG,
                 "add InsertLink event: subAgentId = 0x%08x, tagId = %d, entryTagHopCount = %d, "
                 "exitTagHopCount = %d, taggingSensorId = %d, tickCount = %" PRId64,
                 static_cast<unsigned>(a.subAgentId), a.tagId, a.entryTagHopCount, a.exitTagHopCount,
                 a.taggingSensorId, ticks);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
