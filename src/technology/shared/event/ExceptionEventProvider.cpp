/*
 * Serializes an exception with its stack frames. The frames arrive as parallel arrays, one array
 * per kind of data, and leave as one record per frame, so the writer first checks that the arrays
 * are all present and then walks them by frame index.
 */
#include "technology/shared/event/ExceptionEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/event/EventPayload.h"

namespace technology {
namespace shared {
namespace event {

using agent::communication::EventBuffer;
using agent::communication::event::EventPayload;

template <>
void ExceptionEventProvider::writePayload(EventBuffer& buffer, const Arguments& a) {
    buffer.putLong2(a.methodId, a.tickCount);
    EventPayload::putText(buffer, a.message);
    EventPayload::putText(buffer, a.className);
    // The clamped count is both announced and used as the loop bound, so -3 announces 0 and writes
    // no frame.
    const int32_t frames = a.frameCount > 0 ? a.frameCount : 0;
    buffer.putInt(frames);
    bool complete = a.frameNumbers != nullptr;
    for (int k = 0; k < Arguments::FRAME_TEXTS; ++k) {
        // Once false, this stays false: a single missing array switches every frame to
        // placeholders, which keeps the announced count true.
        complete = complete && a.frameTexts[k] != nullptr && a.frameTextLengths[k] != nullptr &&
                   a.frameTextTags[k] != nullptr;
    }
    for (int32_t i = 0; i < frames; ++i) {
        for (int k = 0; k < Arguments::FRAME_TEXTS; ++k) {
            if (complete) {
                buffer.putBytes(a.frameTexts[k][i], a.frameTextLengths[k][i],
                                static_cast<int16_t>(a.frameTextTags[k][i]));
            } else {
                buffer.putBytes("", 0, EventBuffer::CCSID_UTF8);
            }
        }
        buffer.putInt(complete ? a.frameNumbers[i] : 0);
    }
    buffer.putInt2(a.tagId, a.tagHopCount);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
