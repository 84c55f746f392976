/*
 * Writes the pieces that several event payloads have in common into an EventBuffer. A captured
 * value goes out as a type byte and then a field whose width that type decides, with texts passing
 * through the masking step. An attachment set goes out as a bit mask of types and then each
 * attachment's own fields; both steps apply the same sendable test, so mask and fields leave out
 * the same entries.
 */
#include "agent/communication/event/EventPayload.h"

#include <new>
#include <string>

#include "agent/Attachment.h"
#include "agent/BaseAgent.h"
#include "agent/CapturedArgument.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventBufferBridge.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/SecretMasking.h"
#include "util/StringParam.h"
#include "util/TimeProvider.h"

namespace agent {
namespace communication {
namespace event {

void EventPayload::putCapturedText(EventBuffer& buffer, const char* bytes, int32_t length, int16_t tag) {
    // Byte texts (ASCII, UTF-8) go out with their secrets masked.
    const bool byteText = tag == static_cast<int16_t>(util::Connection::CCSID_UTF8) ||
                          tag == static_cast<int16_t>(util::Connection::CCSID_ASCII);
    // Text that is null, empty, in another character set, or for which mayHoldQuerySecret answers
    // false goes out as it stands, which spares building a masked copy.
    if (bytes == nullptr || length <= 0 || !byteText ||
        !util::mayHoldQuerySecret(bytes, static_cast<size_t>(length))) {
        buffer.putBytes(bytes, length, tag);
        return;
    }
    util::String masked;
    try {
        masked = util::maskQuerySecrets(bytes, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        // Without memory for the masked copy a fixed placeholder is sent, so the unmasked text
        // does not go out as a fallback.
        masked = util::String("***");
    }
    // The length is taken from the masked text, since it can differ from the original length.
    buffer.putBytes(masked.c_str(), masked.length(), tag);
}

void EventPayload::putCapturedValue(EventBuffer& buffer, const CapturedArgument& value) {
    // The kind sent and the kind that decides the value's encoding are the same 7 bits, so the
    // bytes after the type always match what the type announces.
    const uint8_t type = static_cast<uint8_t>(value.type & 0x7F);
    buffer.putByte(type);
    switch (type) {
        case CapturedArgument::TYPE_BOOLEAN:
        case CapturedArgument::TYPE_BYTE:
        case CapturedArgument::TYPE_CHAR:
            buffer.putByte(static_cast<uint8_t>(value.value));
            break;
        case CapturedArgument::TYPE_WCHAR:
        case CapturedArgument::TYPE_INT16:
            buffer.putShort(static_cast<int16_t>(value.value));
            break;
        case CapturedArgument::TYPE_DOUBLE:
        case CapturedArgument::TYPE_INT64:
            buffer.putLong(value.value);
            break;
        case CapturedArgument::TYPE_FLOAT:
        case CapturedArgument::TYPE_INT32:
            buffer.putInt(static_cast<int32_t>(value.value));
            break;
        case CapturedArgument::TYPE_TEXT:
            // For a text, value holds the address of its bytes, which must still be readable when
            // this runs.
            putCapturedText(buffer, reinterpret_cast<const char*>(static_cast<intptr_t>(value.value)), value.length,
                            value.tag);
            break;
        // An unlisted type sends its type byte alone, with no field after it.
        default:
            break;
    }
}

namespace {

// The bounds also protect the shift in maskOf: a negative type, or one of 64 and above, would be
// an undefined shift of a 64-bit value.
bool sendable(const Attachment* attachment) {
    if (attachment == nullptr) return false;
    const int32_t type = attachment->getType();
    return type >= 0 && type <= Attachment::MAX_TYPE;
}

}  // namespace

// Sets bit n for type n, so attachments of types 0 and 3 give 1 + 8 = 9. The one is widened to 64
// bits before the shift because types above 31 would not fit an int.
uint64_t EventPayload::maskOf(const Attachments& attachments) {
    uint64_t mask = 0;
    for (uint64_t i = 0; i < attachments.size(); ++i) {
        const Attachment* attachment = attachments.get(i);
        if (sendable(attachment)) mask |= uint64_t{1} << attachment->getType();
    }
    return mask;
}

void EventPayload::putAttachmentSet(EventBuffer& buffer, const Attachments* attachments) {
    const uint64_t mask = attachmentMask(attachments);
    putAttachmentMask(buffer, mask);
    putAttachments(buffer, attachments, mask);
}

void EventPayload::putAttachments(EventBuffer& buffer, const Attachments* attachments, uint64_t mask) {
    // Mask 0 covers a null list, so this return also guards the dereference below; mask must
    // therefore come from attachmentMask on the same list.
    if (mask == 0) return;
    EventBufferBridge bridge(&buffer);
    for (uint64_t i = 0; i < attachments->size(); ++i) {
        Attachment* attachment = attachments->get(i);
        if (sendable(attachment)) attachment->write(bridge);
    }
}

void EventPayload::putText(EventBuffer& buffer, const util::StringParam& text) {
    buffer.putBytes(text.text, text.length, static_cast<int16_t>(text.ccsid));
}

int32_t EventPayload::sizedLength(const void* bytes, int32_t length) {
    return bytes != nullptr && length > 0 ? length : 0;
}

void EventPayload::putSizedRaw(EventBuffer& buffer, const void* bytes, int32_t length) {
    // Using sizedLength here keeps the length written equal to the one a caller computes
    // beforehand.
    length = sizedLength(bytes, length);
    buffer.putInt(length);
    if (length > 0) buffer.put(bytes, static_cast<uint32_t>(length));
}

// A tick count of 0 means "not given"; any other value, negative ones included, is returned
// unchanged.
int64_t EventPayload::ticksOrNow(BaseAgent* agent, int64_t ticks) {
    if (ticks != 0 || agent == nullptr || agent->getTimeProvider() == nullptr) return ticks;
    return agent->getTimeProvider()->getTicks();
}

util::Log* EventPayload::eventTraceLog(BaseAgent* agent) {
    return agent != nullptr ? agent->getEventTraceLog() : nullptr;
}

util::String EventPayload::hex(const void* bytes, int32_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // Each byte gives its high half first, so the bytes 10 and 255 become "0x0aff"; null bytes or
    // a length of 0 or less skip the loop.
    for (int32_t i = 0; data != nullptr && i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return util::String(text.c_str(), static_cast<int32_t>(text.size()));
}

}  // namespace event
}  // namespace communication
}  // namespace agent
