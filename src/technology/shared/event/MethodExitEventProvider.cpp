#include "technology/shared/event/MethodExitEventProvider.h"

#include <cinttypes>

#include "agent/CapturedArgument.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventArguments;
using agent::communication::event::EventPayload;

bool MethodExitEventProvider::write(EventBuffer& buffer, const EventArguments& arguments) {
    if (!accepts(arguments)) return false;
    const Arguments& a = static_cast<const Arguments&>(arguments);
    buffer.putInt(a.serialNo);
    buffer.putLong2(a.tickCount, a.cpuTime);
    if (a.result == nullptr || (a.result->type & 0x7F) == agent::CapturedArgument::TYPE_NONE) {
        buffer.putByte(0);
    } else {
        EventPayload::putCapturedValue(buffer, *a.result);
    }
    buffer.putInt(a.tagHopCount);
    EventPayload::putAttachmentSet(buffer, a.attachments);
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        log->log(util::Log::DEBUG,
                 "add %s event: subAgentId = 0x%08x, serialNo = %d, tagHopCount = %d, tickCount = %" PRId64
                 ", cpuTime = %" PRId64,
                 type_ == EVENT_TYPE ? "MethodExit" : "MethodException", static_cast<unsigned>(a.subAgentId),
                 a.serialNo, a.tagHopCount, a.tickCount, a.cpuTime);
    }
    return true;
}

}  // namespace event
}  // namespace shared
}  // namespace technology
