/*
 * Serialises one message-flow node in a fixed field order and clears it for reuse; both text
 * accessors refuse an index outside the array before touching it.
 */
#include "agent/MessagingNodeAttachment.h"

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"

namespace agent {

void MessagingNodeAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putUTF8(texts_[0].c_str(), -1);
    buffer.put(nodeKind_);
    buffer.putLong(number_);
    buffer.put(flag_);
    buffer.putUTF8(texts_[1].c_str(), -1);
    // The kind byte has already gone out, so a reader can tell from it whether a third text
    // follows.
    if (nodeKind_ == KIND_WITH_THIRD_TEXT) buffer.putUTF8(texts_[2].c_str(), -1);
}

void MessagingNodeAttachment::reset() {
    flag_ = 0;
    nodeKind_ = 0;
    number_ = 0;
    for (util::String& text : texts_) text.clear();
}

void MessagingNodeAttachment::setText(uint32_t index, const char* text) {
    if (index >= TEXTS) throw util::OutOfRangeException();
    assignText(texts_[index], text);
}

const util::String& MessagingNodeAttachment::getText(uint32_t index) const {
    if (index >= TEXTS) throw util::OutOfRangeException();
    return texts_[index];
}

}  // namespace agent
