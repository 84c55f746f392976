/*
 * Gathers one SQL statement with its bind names and values and writes them as a single record. The
 * statement goes in first: setting it records which binds are secret, and values added earlier are
 * not masked again for it. Names and values pair up by list position and may arrive in either
 * order, since both add methods consult the other list. Writing only reads this state, and a reset
 * empties it for the next statement.
 */
#include "agent/SQLNodeAttachment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/communication/WriteBuffer.h"
#include "util/Exceptions.h"
#include "util/SecretMasking.h"

namespace agent {

namespace {

constexpr uint16_t CCSID_UTF8 = 1209;
constexpr uint16_t CCSID_ASCII = 367;
constexpr size_t LIST_ROOM = 16;

}  // namespace

// buffer_ is declared before statement_, so it already exists when its data pointer is taken here.
SQLNodeAttachment::SQLNodeAttachment() : statement_{buffer_.data(), 0, CCSID_UTF8} {}

void SQLNodeAttachment::setStatement(const util::StringParam& text) {
    buffer_.clear();
    statement_ = util::StringParam{buffer_.data(), 0, text.ccsid};
    // Places found in the previous statement must not decide how this one's values are masked.
    secretPlaces_ = util::SqlSecretPlaceholders();
    if (text.text == nullptr || text.length <= 0) return;
    // Texts of bytes that read as ASCII are kept with their secrets masked.
    util::String masked;
    const char* bytes = text.text;
    int32_t available = text.length;
    if (text.ccsid == CCSID_UTF8 || text.ccsid == CCSID_ASCII) {
        // Masking runs before the cut, so a secret crossing the capacity limit is still seen
        // whole. It can change the length, hence the new available.
        masked = util::maskSqlSecrets(text.text, static_cast<size_t>(text.length), &secretPlaces_);
        bytes = masked.c_str();
        available = masked.length();
    }
    int32_t length = available < STATEMENT_CAPACITY ? available : STATEMENT_CAPACITY;
    if (length < available && text.ccsid == CCSID_UTF8) {
        // Back to the first byte of the character that was cut.
        while (length > 0 && (static_cast<uint8_t>(bytes[length]) & 0xC0) == 0x80) --length;
    }
    buffer_.assign(bytes, static_cast<size_t>(length));
    // The view is taken after the assign, which may move the buffer's storage.
    statement_ = util::StringParam{buffer_.data(), length, text.ccsid};
}

void SQLNodeAttachment::append(std::unique_ptr<std::vector<util::String>>& list, const char* text) {
    if (list == nullptr) {
        list.reset(new std::vector<util::String>());
        list->reserve(LIST_ROOM);
    }
    list->push_back(util::String(text != nullptr ? text : ""));
}

bool SQLNodeAttachment::isSecretPlace(size_t at, const char* name) const {
    // True for a name with at least one non-digit; such a name is matched by text alone, with or
    // without the placeholder's first character, so a recorded ":pin" matches "PIN".
    if (name != nullptr && *name != '\0' && std::strspn(name, "0123456789") != std::strlen(name)) {
        for (const std::string& secret : secretPlaces_.names) {
            const util::String placeholder(secret.c_str());
            if (placeholder.equalsIgnoreCase(name) || util::String(secret.c_str() + 1).equalsIgnoreCase(name)) return true;
        }
        return false;
    }
    // A numeric name counts from 1 and positions from 0: "3" looks up position 2, whatever at is.
    const size_t position = name != nullptr && *name != '\0' ? std::strtoul(name, nullptr, 10) - 1 : at;
    const std::vector<size_t>& positions = secretPlaces_.positions;
    return std::find(positions.begin(), positions.end(), position) != positions.end();
}

// A value is kept masked by the name at its place, whichever of the two comes first.
void SQLNodeAttachment::addName(const char* text) {
    append(names_, text);
    const size_t at = names_->size() - 1;
    // The value was stored before its name was known, so it is masked again in place.
    if (values_ != nullptr && at < values_->size()) {
        (*values_)[at] = isSecretPlace(at, text) ? util::String("***") : util::maskQuerySecrets(text, (*values_)[at].c_str());
    }
}

void SQLNodeAttachment::addValue(const char* text) {
    const size_t at = values_ != nullptr ? values_->size() : 0;
    const char* name = names_ != nullptr && at < names_->size() ? (*names_)[at].c_str() : nullptr;
    append(values_, isSecretPlace(at, name) ? "***" : util::maskQuerySecrets(name, text != nullptr ? text : "").c_str());
}

void SQLNodeAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(number_);
    buffer.putInt(0);
    buffer.putString(&statement_);
    const int32_t count = values_ != nullptr ? static_cast<int32_t>(values_->size()) : 0;
    const bool named = names_ != nullptr && !names_->empty();
    // Three values give 3 with names and -3 without; surplus names are not written.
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
    // Clearing keeps the vectors allocated for reuse.
    if (names_ != nullptr) names_->clear();
    if (values_ != nullptr) values_->clear();
    secretPlaces_ = util::SqlSecretPlaceholders();
}

}  // namespace agent
