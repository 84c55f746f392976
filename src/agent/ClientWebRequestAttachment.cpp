#include "agent/ClientWebRequestAttachment.h"

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"
#include "util/SecretMasking.h"

namespace agent {

void ClientWebRequestAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(0);
    putText(buffer, lenient_, texts_[0]);
    putText(buffer, lenient_, texts_[1]);
    buffer.putInt(0);
    putText(buffer, lenient_, texts_[2]);
    buffer.putInt(number_);
}

void ClientWebRequestAttachment::reset() {
    for (util::String& text : texts_) text = util::String();
    number_ = 0;
}

void ClientWebRequestAttachment::setText(uint32_t index, const char* text) {
    if (index >= TEXTS) throw util::OutOfRangeException();
    // The URL and its query are kept with their secrets masked; the method as it is.
    const util::String value(text != nullptr ? text : "");
    texts_[index] = index < 2 ? util::maskQuerySecrets(value) : value;
}

}  // namespace agent
