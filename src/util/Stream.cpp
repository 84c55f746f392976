/*
 * Moves one position through memory and, when checked, tests each step against start and end
 * before touching a byte. The readers and skip pass through require first and advance afterwards.
 * A failed read therefore leaves the position where it was.
 */
#include "util/Stream.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

Stream::Stream() = default;

// A null address leaves checked_ on with start and end equal, so reads throw.
Stream::Stream(const void* address)
    : position_(static_cast<const uint8_t*>(address)), start_(position_), end_(position_),
      checked_(address == nullptr) {}

Stream::Stream(const void* address, size_t length)
    : position_(static_cast<const uint8_t*>(address)), start_(position_),
      end_(address == nullptr ? position_ : position_ + length) {}

size_t Stream::remaining() const {
    return checked_ ? static_cast<size_t>(end_ - position_) : SIZE_MAX;
}

// With 10 bytes and the position at 4, n up to 6 passes and 7 throws; backwards, -4 passes and -5
// throws.
void Stream::require(int64_t n) const {
    if (!checked_) return;
    if (n >= 0 ? static_cast<uint64_t>(n) > static_cast<uint64_t>(end_ - position_)
               : static_cast<uint64_t>(-n) > static_cast<uint64_t>(position_ - start_)) {
        throw OutOfRangeException("Out of range");
    }
}

int32_t Stream::skip(int32_t n) {
    require(n);
    if (n != 0) position_ += n;
    return n;
}

void Stream::read(void* destination, int32_t n) {
    if (n <= 0) return;
    require(n);
    std::memcpy(destination, position_, static_cast<size_t>(n));
    position_ += n;
}

int64_t Stream::readLong() {
    int64_t value;
    read(&value, 8);
    return value;
}

int32_t Stream::readInt() {
    require(4);
    // Assembled from single bytes, so the host's byte order and alignment do not matter.
    const uint32_t value = (static_cast<uint32_t>(position_[0]) << 24) |
                           (static_cast<uint32_t>(position_[1]) << 16) |
                           (static_cast<uint32_t>(position_[2]) << 8) | position_[3];
    position_ += 4;
    return static_cast<int32_t>(value);
}

int16_t Stream::readShort() {
    require(2);
    const uint16_t value = static_cast<uint16_t>((position_[0] << 8) | position_[1]);
    position_ += 2;
    return static_cast<int16_t>(value);
}

uint8_t Stream::readByte() {
    require(1);
    return *position_++;
}

}  // namespace util
