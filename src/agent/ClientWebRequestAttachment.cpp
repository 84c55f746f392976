#include "agent/ClientWebRequestAttachment.h"

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"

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
    texts_[index] = util::String(text != nullptr ? text : "");
}

}  // namespace agent
