/*
 * Writes the payload that opens a root path: its identity, two texts, a time, an optional link of
 * four integers and an optional custom tag. The optional parts have no fixed length, so each
 * begins with a value that tells the reader what follows. Afterwards the same record may be traced
 * to the agent's log, which leaves the buffer untouched.
 */
#include "technology/shared/event/StartRootPathEventProvider.h"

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

namespace {

// A null text is the empty text with tag 367.
void putTextOrEmpty(EventBuffer& buffer, const util::StringParam& text) {
    if (text.text == nullptr) {
        buffer.putBytes("", 0, EventBuffer::CCSID_ASCII);
    } else {
        EventPayload::putText(buffer, text);
    }
}

}  // namespace

template <>
void StartRootPathEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    const int64_t ticks = EventPayload::ticksOrNow(agent_, a.tickCount);
    buffer.putByte(a.kind);
    buffer.putInt2(a.tagId, a.value);
    putTextOrEmpty(buffer, a.tagInfo);
    putTextOrEmpty(buffer, a.text);
    buffer.putLong(ticks);
    // The first integer doubles as the marker: {-1, 5, 6, 7} writes one integer and drops the
    // rest, while {3, 5, 6, 7} writes all four.
    if (a.cross[0] == -1) {
        buffer.putInt(-1);
    } else {
        buffer.putInt(a.cross[0]);
        buffer.putInt3(a.cross[1], a.cross[2], a.cross[3]);
    }
    // The order of the tests matters: a text with tag 0 fails this one and is caught by the next,
    // so it goes out as raw bytes under marker 2 instead of being dropped.
    if (a.customTagKind == Arguments::CUSTOM_TAG_TEXT && a.customTagTag != 0) {
        buffer.putByte(1);
        buffer.putBytes(a.customTag, a.customTagLength, a.customTagTag);
    } else if (a.customTagKind == Arguments::CUSTOM_TAG_TEXT || a.customTagKind == Arguments::CUSTOM_TAG_RAW) {
        buffer.putByte(2);
        EventPayload::putSizedRaw(buffer, a.customTag, a.customTagLength);
    } else {
        buffer.putByte(0);
    }
    if (util::Log* log = EventPayload::eventTraceLog(agent_)) {
        // The text comes with a length, so the trace builds a String of just that many bytes; a
        // null text or a length of 0 or less is shown as empty.
        const util::String tagInfo = a.tagInfo.text != nullptr && a.tagInfo.length > 0
                                         ? util::String(a.tagInfo.text, a.tagInfo.length)
                                         : util::String("");
        log->log(util::Log::DEBUG,
                 "add StartRootPath event: subAgentId = 0x%08x, tagId = %d, tagInfo = \"%s\", tickCount = %" PRId64
                 ", cross=[%d %d %d %d]",
                 static_cast<unsigned>(a.subAgentId), a.tagId, tagInfo.c_str(), ticks, a.cross[0], a.cross[1],
                 a.cross[2], a.cross[3]);
    }
}

}  // namespace event
}  // namespace shared
}  // namespace technology
