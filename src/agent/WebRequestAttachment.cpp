/*
 * Collects the texts, numbers and key/value pairs of a web request or its response and writes them
 * to a buffer in a fixed order. All pairs come from the one pool in the base class, and every list
 * goes back through giveBack on reset and on destruction. Writing leaves the contents in place, so
 * an attachment has to be reset before it is filled for another request.
 */
#include "agent/WebRequestAttachment.h"

#include <cstdint>
#include <memory>

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"

namespace agent {

// Derived destructors run before this one and return their own lists while pool_ still exists;
// only the extra pairs are left here.
WebRequestAttachment::~WebRequestAttachment() { giveBack(extra_); }

void WebRequestAttachment::reset() {
    first_ = -1;
    second_ = -1;
    giveBack(extra_);
}

void WebRequestAttachment::addPair(const char* key, const char* value) { addTo(extra_, key, value); }

void WebRequestAttachment::addTo(Pairs& list, const char* key, const char* value) {
    // Room is made before a pair is acquired, so the push_back below needs no memory and cannot
    // fail with the pair in no list.
    list.reserve(list.size() + 1);
    KeyValue* pair = pool_.acquire();
    assignText(pair->key, key);
    assignText(pair->value, value);
    list.push_back(pair);
}

void WebRequestAttachment::giveBack(Pairs& list) {
    for (KeyValue* pair : list) pool_.release(pair);
    list.clear();
}

void WebRequestAttachment::putPairs(communication::WriteBuffer& buffer, const Pairs& list, bool lenient,
                                    bool withMarker) {
    // The count comes first, so an empty list is written as a lone zero.
    buffer.putInt(static_cast<int32_t>(list.size()));
    for (const KeyValue* pair : list) {
        putText(buffer, lenient, pair->key);
        if (withMarker) buffer.putInt(1);
        putText(buffer, lenient, pair->value);
    }
}

WebRequestEntryAttachment::~WebRequestEntryAttachment() { giveBack(requestPairs_); }

void WebRequestEntryAttachment::write(communication::WriteBuffer& buffer) {
    // T1 to T7 of the declared layout are texts_[0] to texts_[6]. The order of these calls is the
    // wire format.
    buffer.put(static_cast<uint8_t>(1));
    buffer.putUTF8(texts_[2].c_str(), -1);
    buffer.putInt(0);
    putText(buffer, lenient_, texts_[5]);
    buffer.putInt(0);
    putText(buffer, lenient_, texts_[0]);
    if (!texts_[1].isEmpty()) {
        putText(buffer, lenient_, texts_[1]);
    } else {
        buffer.putUTF8(nullptr, -1);
    }
    putText(buffer, lenient_, texts_[3]);
    buffer.put(static_cast<uint8_t>(flag_ ? 1 : 0));
    buffer.putInt(first_);
    buffer.putInt(second_);
    putPairs(buffer, requestPairs_, lenient_, true);
    buffer.putInt(0);
    putPairs(buffer, extra_, false, false);
    putText(buffer, lenient_, texts_[6]);
}

void WebRequestEntryAttachment::reset() {
    for (util::String& text : texts_) text.clear();
    flag_ = true;
    giveBack(requestPairs_);
    WebRequestAttachment::reset();
}

void WebRequestEntryAttachment::setText(uint32_t index, const char* text) {
    // index is unsigned, so a negative argument wraps to a large number and is refused as well.
    if (index >= TEXTS) throw util::OutOfRangeException();
    assignText(texts_[index], text);
}

WebRequestExitAttachment::~WebRequestExitAttachment() {
    giveBack(firstPairs_);
    giveBack(secondPairs_);
}

void WebRequestExitAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(status_);
    buffer.putInt(first_);
    buffer.putInt(second_);
    putPairs(buffer, firstPairs_, lenient_, true);
    putPairs(buffer, secondPairs_, false, true);
    buffer.putUTF8(nullptr, -1);
    buffer.putUTF8(nullptr, -1);
    putPairs(buffer, extra_, false, false);
}

void WebRequestExitAttachment::reset() {
    status_ = 0;
    giveBack(firstPairs_);
    giveBack(secondPairs_);
    WebRequestAttachment::reset();
}

}  // namespace agent
