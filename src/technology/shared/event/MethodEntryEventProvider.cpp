/*
 * Serializes a method entry, the captured arguments included when they are consistent with their
 * bit set. Fixed fields are grouped into runs of known size, and the variable parts are written
 * between or after them. The field helpers are shared with the direct path in send, which keeps
 * both encodings identical.
 */
#include "technology/shared/event/MethodEntryEventProvider.h"

#include <bitset>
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
void AgentEventProvider<agent::communication::event::EVENT_METHOD_ENTRY,
                        agent::communication::event::MethodEntryArguments>::writePayload(EventBuffer& buffer,
                                                                                         const Arguments& a) {
    const uint64_t count = a.arguments != nullptr ? a.arguments->size() : 0;
    // The bits must match the values one to one. A bit set of 0x05 has two bits: with two values
    // they are written, with three the whole set is replaced by a single 0.
    const bool withArguments = count > 0 && count == std::bitset<32>(a.argumentsBitSet).count();
    const uint64_t mask = EventPayload::attachmentMask(a.attachments);
    // The size of the encoded mask is needed before the tail is written, because it is part of the
    // run length.
    const uint32_t maskSize = EventPayload::attachmentMaskSize(mask);
    // The fixed fields go in at most two runs: before the arguments and after them.
    if (withArguments) {
        // The number must equal the bytes putHead writes: 8 for the id, 4 for the serial number
        // and 16 for two longs, 28 in all.
        buffer.putFixed(8 + 4 + 16, [&](auto& out) { MethodEntryEventProvider::putHead(out, a); });
        buffer.putUnsignedVarInt(a.argumentsBitSet);
        for (uint64_t i = 0; i < count; ++i) EventPayload::putCapturedValue(buffer, a.arguments->get(i));
        buffer.putFixed(8 + maskSize, [&](auto& out) { MethodEntryEventProvider::putTail(out, a, mask); });
    } else {
        // The extra 1 is the zero varint. With an empty mask the total must agree with PLAIN_SIZE,
        // 41 bytes, so the mask then takes 4.
        buffer.putFixed(8 + 4 + 16 + 1 + 8 + maskSize, [&](auto& out) {
            MethodEntryEventProvider::putHead(out, a);
            out.putUnsignedVarInt(0);
            MethodEntryEventProvider::putTail(out, a, mask);
        });
    }
    // The mask has already told the reader which attachments follow; a zero mask ends the payload.
    if (mask != 0) EventPayload::putAttachments(buffer, a.attachments, mask);
    if (util::Log* log = agent_ != nullptr ? agent_->getEventTraceLog() : nullptr) {
        log->log(util::Log::DEBUG,
                 "add MethodEntry event: subAgentId = 0x%08x, serialNo = %d, tagId =%d, tagHopCount = %d, "
                 "tickCount = %" PRId64 ", cpuTime = %" PRId64 ", argumentsBitSet = 0x%08x",
                 static_cast<unsigned>(a.subAgentId), a.serialNo, a.tagId, a.tagHopCount, a.tickCount, a.cpuTime,
                 a.argumentsBitSet);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
