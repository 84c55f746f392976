/*
 * Serializes the end of a path as three 32-bit integers and, while event tracing is on, logs the
 * same values together with the sub-agent id.
 */
#include "technology/shared/event/EndPathEventProvider.h"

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
void EndPathEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putInt3(a.tagId, a.skippedEvents, a.flags);
    // A null log means tracing is off. The payload is already complete here, so tracing cannot
    // change the bytes sent.
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        log->log(util::Log::DEBUG, "add EndPath event: subAgentId = 0x%08x, tagId = %d, skipped events = %d, flags = 0x%08x",
                 static_cast<unsigned>(a.subAgentId), a.tagId, a.skippedEvents, static_cast<unsigned>(a.flags));
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
