/*
 * Turns the text fields of attachments into buffer output and refills them in place when an
 * attachment is used again.
 */
#include "agent/Attachment.h"

#include <cstdint>

#include "agent/communication/WriteBuffer.h"
#include "util/String.h"

namespace agent {

void Attachment::putText(communication::WriteBuffer& buffer, bool lenient, const util::String& text) {
    if (lenient) {
        buffer.putASCIILenient(text.c_str());
    } else {
        buffer.putUTF8(text.c_str(), -1);
    }
}

void Attachment::assignText(util::String& target, const char* text) {
    const auto at = reinterpret_cast<uintptr_t>(text);
    const auto own = reinterpret_cast<uintptr_t>(target.c_str());
    // text may point into target's own buffer, where clear() would destroy it before append()
    // could read it.
    if (text != nullptr && at >= own && at < own + static_cast<uintptr_t>(target.getCapacity())) {
        target = util::String(text);  // its own characters
        return;
    }
    target.clear();
    target.append(text);
}

}  // namespace agent
