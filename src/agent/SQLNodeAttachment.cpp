#include "agent/SQLNodeAttachment.h"

#include <cstring>

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"

namespace agent {

namespace {

constexpr uint16_t CCSID_UTF8 = 1209;
constexpr size_t LIST_ROOM = 16;

}  // namespace

SQLNodeAttachment::SQLNodeAttachment() : statement_{buffer_.data(), 0, CCSID_UTF8} {}

void SQLNodeAttachment::setStatement(const util::StringParam& text) {
    buffer_.clear();
    statement_ = util::StringParam{buffer_.data(), 0, text.ccsid};
    if (text.text == nullptr || text.length <= 0) return;
    int32_t length = text.length < STATEMENT_CAPACITY ? text.length : STATEMENT_CAPACITY;
    if (length < text.length && text.ccsid == CCSID_UTF8) {
        // Back to the first byte of the character that was cut.
        while (length > 0 && (static_cast<uint8_t>(text.text[length]) & 0xC0) == 0x80) --length;
    }
    buffer_.assign(text.text, static_cast<size_t>(length));
    statement_ = util::StringParam{buffer_.data(), length, text.ccsid};
}

void SQLNodeAttachment::append(std::unique_ptr<std::vector<util::String>>& list, const char* text) {
    if (list == nullptr) {
        list.reset(new std::vector<util::String>());
        list->reserve(LIST_ROOM);
    }
    list->push_back(util::String(text != nullptr ? text : ""));
}

void SQLNodeAttachment::addName(const char* text) { append(names_, text); }

void SQLNodeAttachment::addValue(const char* text) { append(values_, text); }

void SQLNodeAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(number_);
    buffer.putInt(0);
    buffer.putString(&statement_);
    const int32_t count = values_ != nullptr ? static_cast<int32_t>(values_->size()) : 0;
    const bool named = names_ != nullptr && !names_->empty();
    buffer.putInt(named ? count : -count);
    for (int32_t i = 0; i < count; ++i) {
        if (named) {
            if (static_cast<size_t>(i) >= names_->size()) throw util::OutOfRangeException();
            buffer.putUTF8((*names_)[static_cast<size_t>(i)].c_str(), -1);
        }
        buffer.putUTF8((*values_)[static_cast<size_t>(i)].c_str(), -1);
    }
}

void SQLNodeAttachment::reset() {
    number_ = -1;
    buffer_.clear();
    statement_ = util::StringParam{buffer_.data(), 0, CCSID_UTF8};
    if (names_ != nullptr) names_->clear();
    if (values_ != nullptr) values_->clear();
}

}  // namespace agent
