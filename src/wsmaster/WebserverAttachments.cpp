/*
 * Serialises attachment contents into a write buffer; an identity attachment has its type range
 * checked at construction, so write need not check it.
 */
#include "wsmaster/WebserverAttachments.h"

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"

namespace agent::wsmaster {

namespace {

constexpr int32_t NO_LIMIT = -1;

void putUtf8(communication::WriteBuffer& buffer, const util::String& text) { buffer.putUTF8(text.c_str(), NO_LIMIT); }

}  // namespace

// The order is the format: the fields go out without names, so moving one changes what a reader
// takes the others for.
void EuWebRequestAttachment::write(communication::WriteBuffer& buffer) {
    putUtf8(buffer, text);
    putUtf8(buffer, pageContextHeader);
    putUtf8(buffer, referer);
    buffer.putInt(value);
    buffer.putInt(secondValue);
    buffer.put(flag);
}

void EuWebRequestAttachment::reset() {
    text = util::String();
    pageContextHeader = util::String();
    referer = util::String();
    value = 0;
    secondValue = 0;
    flag = 0;
}

void ApplicationAttachment::write(communication::WriteBuffer& buffer) { putUtf8(buffer, applicationName); }

void EuMobileWebRequestAttachment::write(communication::WriteBuffer& buffer) { putUtf8(buffer, taggingHeader); }

bool EuMobileWebRequestAttachment::isMobileRequest() const { return taggingHeader.startsWith("MT"); }

IdentityAttachment::IdentityAttachment(int32_t type, const uint8_t* bytes, uint32_t length) : type_(type) {
    if (type < 0 || type > MAX_TYPE) throw util::OutOfRangeException("attachment type out of range");
    // A null pointer or a zero length leaves the payload empty, and write then adds nothing to the
    // buffer.
    if (bytes != nullptr && length > 0) bytes_.assign(bytes, bytes + length);
}

// The vector is taken over in the initialiser list, before the range check, so the caller has
// given up its bytes even when this throws.
IdentityAttachment::IdentityAttachment(int32_t type, std::vector<uint8_t>&& bytes)
    : type_(type), bytes_(std::move(bytes)) {
    if (type < 0 || type > MAX_TYPE) throw util::OutOfRangeException("attachment type out of range");
}

void IdentityAttachment::write(communication::WriteBuffer& buffer) {
    if (!bytes_.empty()) buffer.put(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
}

}  // namespace agent::wsmaster
