/*
 * Writes the payload of a method exit, which the exception event reuses under its own type. The
 * result and the attachment mask are examined first, because they decide whether the fixed fields
 * go out in one run or are split around the result. Attachments follow, then an optional trace
 * line.
 */
#include "technology/shared/event/MethodExitEventProvider.h"

#include <cinttypes>

#include "agent/BaseAgent.h"
#include "agent/CapturedArgument.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"
#include "util/Log.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void AgentEventProvider<agent::communication::event::EVENT_METHOD_EXIT,
                        agent::communication::event::MethodExitArguments>::writePayload(EventBuffer& buffer,
                                                                                        const Arguments& a) {
    // The low seven bits of the type decide, so a type byte of 0x80 counts as no result just as 0
    // does. isPlain applies the same test, which keeps the two send paths in agreement.
    const bool withResult = a.result != nullptr && (a.result->type & 0x7F) != agent::CapturedArgument::TYPE_NONE;
    const uint64_t mask = EventPayload::attachmentMask(a.attachments);
    const uint32_t maskSize = EventPayload::attachmentMaskSize(mask);
    // The fixed fields go in at most two runs: before the result and after it.
    if (withResult) {
        // The size passed to putFixed has to equal what the lambda writes: 4 for the serial number
        // plus 16 for the two longs.
        buffer.putFixed(4 + 16, [&](auto& out) { MethodExitEventProvider::putHead(out, a); });
        EventPayload::putCapturedValue(buffer, *a.result);
        buffer.putFixed(4 + maskSize, [&](auto& out) { MethodExitEventProvider::putTail(out, a, mask); });
    } else {
        // With mask 0 this is the layout that PLAIN_SIZE describes.
        buffer.putFixed(4 + 16 + 1 + 4 + maskSize, [&](auto& out) {
            MethodExitEventProvider::putHead(out, a);
            out.putByte(0);
            MethodExitEventProvider::putTail(out, a, mask);
        });
    }
    if (mask != 0) EventPayload::putAttachments(buffer, a.attachments, mask);
    if (util::Log* log = agent_ != nullptr ? agent_->getEventTraceLog() : nullptr) {
        log->log(util::Log::DEBUG,
                 "add %s event: subAgentId = 0x%08x, serialNo = %d, tagHopCount = %d, tickCount = %" PRId64
                 ", cpuTime = %" PRId64,
                 getEventType() == MethodExitEventProvider::EVENT_TYPE ? "MethodExit" : "MethodException",
                 static_cast<unsigned>(a.subAgentId), a.serialNo, a.tagHopCount, a.tickCount, a.cpuTime);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
