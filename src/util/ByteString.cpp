/*
 * Keeps bytes in one owned array and updates size, capacity and pointer together. Where a larger
 * or smaller array is needed, the new one is allocated before the old one is released, so a failed
 * allocation leaves the old buffer valid. Shortening operations end in compact, while insert only
 * grows. The text searches meet in find, and the cuts return copies made by mid.
 */
#include "util/ByteString.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "util/String.h"

namespace util {

ByteString::ByteString(const void* bytes, int64_t length) { assign(bytes, length); }

ByteString::ByteString(const String& text) { assign(text.c_str(), text.length()); }

// Takes over the capacity as well as the size, so the copy has the same spare room; the bytes
// beyond size_ stay uninitialised.
ByteString::ByteString(const ByteString& other) : size_(other.size_), capacity_(other.capacity_) {
    if (capacity_ > 0) {
        data_ = new uint8_t[capacity_];
        if (size_ > 0) std::memcpy(data_, other.data_, size_);
    }
}

ByteString::~ByteString() { delete[] data_; }

int64_t ByteString::clamp(int64_t position) const {
    if (position < 0) return 0;
    return position > size_ ? size_ : position;
}

// capacity must be at least size_, because size_ bytes are copied without a check. A capacity of 0
// is for empty contents and leaves no buffer.
void ByteString::replaceBuffer(int64_t capacity) {
    uint8_t* fresh = capacity > 0 ? new uint8_t[capacity] : nullptr;
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
}

void ByteString::assign(const void* bytes, int64_t length) {
    if (bytes == nullptr || length < 0) length = 0;
    // A source inside this buffer is at most capacity_ bytes long, so it never takes this branch
    // and the delete cannot free bytes that are still to be copied.
    if (capacity_ < length) {
        uint8_t* fresh = new uint8_t[grown(length)];
        delete[] data_;
        data_ = fresh;
        capacity_ = grown(length);
    }
    // The bytes may lie inside this buffer.
    if (length > 0) std::memmove(data_, bytes, length);
    size_ = length;
}

void ByteString::assign(const ByteString& other) {
    // Assigning an object to itself skips the copy but still compacts.
    if (&other != this) assign(other.data_, other.size_);
    compact();
}

void ByteString::clear() {
    size_ = 0;
    compact();
}

void ByteString::truncate(int64_t length) {
    if (length > size_) return;
    size_ = length < 0 ? 0 : length;
    compact();
}

void ByteString::remove(int64_t start, int64_t end) {
    start = clamp(start);
    // Nothing remains behind the cut, so it is a plain truncation; this also covers a start at or
    // beyond the size.
    if (end >= size_) {
        truncate(start);
        return;
    }
    // Empty and reversed ranges, and a negative end, change nothing.
    if (end <= start) return;
    // The regions may overlap, hence memmove. With 10 bytes, remove(2, 5) moves the 5 bytes at
    // position 5 down to 2 and leaves 7.
    std::memmove(data_ + start, data_ + end, size_ - end);
    size_ -= end - start;
    compact();
}

void ByteString::insert(int64_t position, const ByteString& other) {
    if (other.size_ == 0) return;
    // Inserting an object into itself works from a copy, because the in-place path below shifts
    // the very bytes it would then read.
    if (&other == this) {
        const ByteString copy(other);
        insert(position, copy);
        return;
    }
    position = clamp(position);
    const int64_t total = size_ + other.size_;
    if (capacity_ < total) {
        // Room is computed from the new total: 10 bytes plus 5 gives 15, so 22 are allocated.
        const int64_t capacity = grown(total);
        uint8_t* fresh = new uint8_t[capacity];
        if (position > 0) std::memcpy(fresh, data_, position);
        std::memcpy(fresh + position, other.data_, other.size_);
        if (size_ > position) std::memcpy(fresh + position + other.size_, data_ + position, size_ - position);
        delete[] data_;
        data_ = fresh;
        capacity_ = capacity;
    } else {
        // The tail must move before the new bytes are written, or they would overwrite it. It can
        // overlap its new place, so memcpy would not do.
        if (size_ > position) std::memmove(data_ + position + other.size_, data_ + position, size_ - position);
        std::memcpy(data_ + position, other.data_, other.size_);
    }
    size_ = total;
}

void ByteString::swap(ByteString& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(data_, other.data_);
}

void ByteString::compact() {
    // With capacity 60 and size 20 the new capacity is 30, which is below 33, so the next call
    // leaves it alone. Empty contents give up the buffer entirely.
    if (capacity_ >= 33 && size_ < capacity_ / 2) replaceBuffer(grown(size_));
}

bool ByteString::equals(const ByteString& other) const {
    // The test for size 0 keeps memcmp from being called with the null pointer of an unallocated
    // buffer.
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

bool ByteString::startsWith(const ByteString& text) const {
    return size_ >= text.size_ && (text.size_ == 0 || std::memcmp(data_, text.data_, text.size_) == 0);
}

bool ByteString::startsWith(const char* text) const {
    const int64_t length = text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0;
    return size_ >= length && (length == 0 || std::memcmp(data_, text, length) == 0);
}

int64_t ByteString::indexOf(uint8_t byte, int64_t from) const {
    if (from < 0) from = 0;
    if (from >= size_) return NOT_FOUND;
    const void* hit = std::memchr(data_ + from, byte, size_ - from);
    // The position counts from the start of the buffer, not from the search start.
    return hit != nullptr ? static_cast<const uint8_t*>(hit) - data_ : NOT_FOUND;
}

int64_t ByteString::find(const uint8_t* text, int64_t length, int64_t from) const {
    if (from < 0) from = 0;
    // Comparing by subtraction avoids an overflow in from + length. With size 10 and length 4 the
    // last possible start is 6, so from = 7 finds nothing.
    if (from >= size_ || length > size_ || size_ - length < from) return NOT_FOUND;
    if (length == 0) return from;
    for (int64_t p = from; p <= size_ - length; ++p) {
        if (data_[p] == text[0] && std::memcmp(data_ + p, text, length) == 0) return p;
    }
    return NOT_FOUND;
}

int64_t ByteString::indexOf(const ByteString& text, int64_t from) const {
    return find(text.data_, text.size_, from);
}

int64_t ByteString::indexOf(const char* text, int64_t from) const {
    const int64_t length = text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0;
    return find(reinterpret_cast<const uint8_t*>(text), length, from);
}

ByteString ByteString::lowered(const ByteString& source) {
    ByteString copy(source);
    // The bytes are unsigned, so tolower gets values from 0 to 255, the range it requires besides
    // EOF.
    for (int64_t i = 0; i < copy.size_; ++i) copy.data_[i] = static_cast<uint8_t>(std::tolower(copy.data_[i]));
    return copy;
}

int64_t ByteString::indexOfIgnoreCase(const ByteString& text, int64_t from) const {
    // Lowering keeps the length, so a position in the lowered copy is also valid here. Both sides
    // are copied on each call.
    return lowered(*this).indexOf(lowered(text), from);
}

int64_t ByteString::indexOfIgnoreCase(const char* text, int64_t from) const {
    const int64_t length = text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0;
    return indexOfIgnoreCase(ByteString(text, length), from);
}

ByteString ByteString::mid(int64_t from) const { return mid(from, size_); }

ByteString ByteString::mid(int64_t from, int64_t to) const {
    if (from < 0) from = 0;
    // from equal to the size passes this test and yields an empty result further down.
    if (from > size_ || to < from) return ByteString();
    if (to > size_) to = size_;
    return ByteString(data_ + from, to - from);
}

ByteString ByteString::left(int64_t length) const { return mid(0, length); }

ByteString operator+(const ByteString& a, const ByteString& b) {
    ByteString result(a);
    result.append(b);
    return result;
}

}  // namespace util
