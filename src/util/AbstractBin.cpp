/*
 * Implements the bounds check, comparisons and hex output that work on the shared pointer, length
 * and capacity alone; filling and resizing are left to the derived classes.
 */
#include "util/AbstractBin.h"

#include <cstdio>
#include <cstring>

#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/String.h"

namespace util {

bool AbstractBin::hasRoom(int32_t n) const {
    // Relies on length_ <= capacity_ <= MAX_SIZE, which keeps the unsigned difference from
    // wrapping and within int32_t. A negative n is then always answered with true.
    return static_cast<int32_t>(capacity_ - length_) >= n;
}

void AbstractBin::clear() {
    // The bytes stay in memory; they merely fall outside the range that at accepts.
    length_ = 0;
}

uint8_t& AbstractBin::at(int64_t index) {
    if (index < 0 || index > static_cast<int64_t>(MAX_SIZE) || index >= static_cast<int64_t>(length_)) {
        throw OutOfRangeException("Out of range");
    }
    return data_[index];
}

const uint8_t& AbstractBin::at(int64_t index) const {
    // Shares the range check of the other overload; nothing is written through the cast.
    return const_cast<AbstractBin*>(this)->at(index);
}

bool AbstractBin::equals(const AbstractBin& other) const {
    if (length_ != other.length_) return false;
    // Two empty arrays are equal without a memcmp, since data_ may be null then.
    return length_ == 0 || std::memcmp(data_, other.data_, length_) == 0;
}

bool AbstractBin::endsWith(const AbstractBin& other) const {
    if (length_ < other.length_) return false;
    // With 10 own bytes and 3 in other, the comparison starts at offset 7.
    return other.length_ == 0 || std::memcmp(data_ + (length_ - other.length_), other.data_, other.length_) == 0;
}

void AbstractBin::dump(Log* log) const {
    if (!Log::isLoggable(log, Log::DEBUG)) return;
    // A full row needs at most 58 characters: eight offset digits, ": " and 16 times three.
    char line[256];
    for (uint32_t offset = 0; offset < length_; offset += 16) {
        int used = std::snprintf(line, sizeof(line), "%04x: ", offset);
        for (uint32_t i = offset; i < length_ && i < offset + 16; ++i) {
            used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "%02x ", data_[i]);
        }
        log->logText(Log::DEBUG, line);
    }
}

String AbstractBin::toHexString(const char* separator, uint32_t maximum) const {
    if (length_ == 0) return String();
    if (separator == nullptr) separator = "";
    // For the bytes 0a 1b 2c, a maximum of 2 and the separator ":", the result is "0a:1b...".
    const bool cut = maximum != 0 && maximum < length_;
    const uint32_t count = cut ? maximum : length_;
    String result;
    char hex[3];
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) result.append(separator);
        std::snprintf(hex, sizeof(hex), "%02x", data_[i]);
        result.append(hex);
    }
    if (cut) result.append("...");
    return result;
}

}  // namespace util
