// Encodings shared by several event payloads: captured values, the attachment set, texts given
// as string records, raw byte runs given by the caller, the "now" tick count, and the debug
// trace switch. Stateless; any thread, on a chain it owns.
#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Log;
struct StringParam;
}  // namespace util

namespace agent {

class Attachment;
class BaseAgent;
struct CapturedArgument;

namespace communication {

class EventBuffer;

namespace event {

class EventPayload {
public:
    using Arguments = util::ArrayList<CapturedArgument>;
    using Attachments = util::ArrayList<Attachment*>;

    // u8 type (low 7 bits), then by that type: 1, 2, 19 u8; 3, 8 i16; 4 the 64 bits as i64;
    // 5 the low 32 bits as i32; 6 i32; 7 i64; 17 the text as bytes (value = address, length,
    // tag); any other type nothing.
    static void putCapturedValue(EventBuffer& buffer, const CapturedArgument& value);

    // The 64-bit mask of the attachment types present (null entries and types outside 0..63 are
    // left out, mask and fields alike): below 2^31 one i32, else the low word with bit 31 set and
    // the high word. Then each attachment writes itself, in list order. Null or empty: i32 0.
    static void putAttachmentSet(EventBuffer& buffer, const Attachments* attachments);
    // The mask putAttachmentSet writes for attachments (0 for null or empty).
    static uint64_t attachmentMask(const Attachments* attachments);

    // The text as bytes with its own tag; a null text is length -1.
    static void putText(EventBuffer& buffer, const util::StringParam& text);

    // i32 length, then the bytes across chunks. A null pointer or a negative length writes
    // length 0 and no bytes.
    static void putSizedRaw(EventBuffer& buffer, const void* bytes, int32_t length);

    // ticks, or the agent's current tick count when ticks is 0 (0 without agent or time
    // provider).
    static int64_t ticksOrNow(BaseAgent* agent, int64_t ticks);

    // The agent's log when the debug flag debugEventsNative is set, else null.
    static util::Log* eventTraceLog(BaseAgent* agent);

    // "0x" and the bytes in lower-case hexadecimal ("0x" alone for none).
    static util::String hex(const void* bytes, int32_t length);

private:
    EventPayload() = delete;
};

}  // namespace event
}  // namespace communication
}  // namespace agent
