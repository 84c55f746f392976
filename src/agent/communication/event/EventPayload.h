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
    // tag, an ASCII or UTF-8 text with its secrets masked: util::maskQuerySecrets); any other type
    // nothing.
    static void putCapturedValue(EventBuffer& buffer, const CapturedArgument& value);
    // The bytes of a captured text as putBytes writes them; ASCII (367) and UTF-8 (1209) texts
    // with their secrets masked.
    static void putCapturedText(EventBuffer& buffer, const char* bytes, int32_t length, int16_t tag);

    // The 64-bit mask of the attachment types present (null entries and types outside 0..63 are
    // left out, mask and fields alike): below 2^31 one i32, else the low word with bit 31 set and
    // the high word. Then each attachment writes itself, in list order. Null or empty: i32 0.
    static void putAttachmentSet(EventBuffer& buffer, const Attachments* attachments);
    // The mask putAttachmentSet writes for attachments (0 for null or empty).
    static uint64_t attachmentMask(const Attachments* attachments) {
        return attachments == nullptr || attachments->size() == 0 ? 0 : maskOf(*attachments);
    }
    // The set in two steps, for writers that put the mask inside a run of fixed-size items
    // (EventBuffer::putFixed): the mask's bytes (4 or 8), the mask itself, then the
    // attachments' own fields.
    static uint32_t attachmentMaskSize(uint64_t mask) { return mask < (uint64_t{1} << 31) ? 4 : 8; }
    template <typename Out>
    static void putAttachmentMask(Out& out, uint64_t mask) {
        // The one-word form holds masks below 2^31 only; a mask with type 63 would read as
        // negative and lose its high word, so it takes the two-word form like every other
        // large mask.
        if (mask < (uint64_t{1} << 31)) {
            out.putInt(static_cast<int32_t>(mask));
        } else {
            out.putInt2(static_cast<int32_t>(static_cast<uint32_t>(mask) | 0x80000000u),
                        static_cast<int32_t>(static_cast<uint32_t>(mask >> 32)));
        }
    }
    static void putAttachments(EventBuffer& buffer, const Attachments* attachments, uint64_t mask);

    // The text as bytes with its own tag; a null text is length -1.
    static void putText(EventBuffer& buffer, const util::StringParam& text);

    // i32 length, then the bytes across chunks. A null pointer or a negative length writes
    // length 0 and no bytes.
    static void putSizedRaw(EventBuffer& buffer, const void* bytes, int32_t length);
    // The length putSizedRaw writes for bytes: 0 without bytes or for a negative length.
    static int32_t sizedLength(const void* bytes, int32_t length);

    // ticks, or the agent's current tick count when ticks is 0 (0 without agent or time
    // provider).
    static int64_t ticksOrNow(BaseAgent* agent, int64_t ticks);

    // The agent's log when the debug flag debugEventsNative is set, else null.
    static util::Log* eventTraceLog(BaseAgent* agent);

    // "0x" and the bytes in lower-case hexadecimal ("0x" alone for none).
    static util::String hex(const void* bytes, int32_t length);

private:
    EventPayload() = delete;

    static uint64_t maskOf(const Attachments& attachments);
};

}  // namespace event
}  // namespace communication
}  // namespace agent
