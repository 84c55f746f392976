/*
 * Stores the bits in a zeroed byte array whose size is fixed at construction. Single-bit calls
 * check the range and then touch one byte, while copying, combining, comparing and counting work
 * on whole bytes. The whole-byte work relies on the unused high bits of the last byte being 0,
 * which clearBeyondSize restores after writes that could set them.
 */
#include "util/Bitset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Memory.h"
#include "util/String.h"

namespace util {

namespace {

// Number of set bits of every byte value.
struct BitCounts {
    uint8_t values[256];
    constexpr BitCounts() : values() {
        // Must run upwards, as each entry uses the one at half its index: 13 is odd, so 1 plus the
        // 2 of entry 6 gives 3.
        for (int i = 0; i < 256; ++i) values[i] = static_cast<uint8_t>((i & 1) + values[i / 2]);
    }
};
constexpr BitCounts kBitCounts;

uint8_t* allocateBytes(int32_t count) {
    // A set of size 0 has a null array, hence the byteCount_ tests before the memory calls below.
    return count > 0 ? static_cast<uint8_t*>(xcalloc(static_cast<size_t>(count), 1)) : nullptr;
}

}  // namespace

BitsetRangeException::BitsetRangeException(const char* format, int32_t bit, int32_t size) noexcept {
    std::snprintf(text_, sizeof(text_), format, bit, size);
}

// The sum is taken in 64 bits because adding 7 to a size near the int32_t maximum would overflow.
// Size 10 gives 17 / 8 = 2 bytes.
Bitset::Bitset(int32_t size)
    : size_(size < 0 ? 0 : size), byteCount_(static_cast<int32_t>((static_cast<int64_t>(size_) + 7) / 8)),
      bytes_(allocateBytes(byteCount_)) {}

Bitset::Bitset(const Bitset& other)
    : size_(other.size_), byteCount_(other.byteCount_), bytes_(allocateBytes(byteCount_)) {
    if (byteCount_ > 0) std::memcpy(bytes_, other.bytes_, static_cast<size_t>(byteCount_));
}

// Whole bytes only: for size 12 one byte is copied, and bits 8 to 11 stay clear whatever the
// source holds.
Bitset::Bitset(int32_t size, const void* bytes) : Bitset(size) {
    if (bytes != nullptr && size_ / 8 > 0) std::memcpy(bytes_, bytes, static_cast<size_t>(size_ / 8));
}

Bitset::~Bitset() {
    std::free(bytes_);
}

void Bitset::set(int32_t n) {
    if (n < 0 || n >= size_) {
        throw BitsetRangeException("Bitset::set(): Tried to set bit No: %i in a Bitset of size %i", n, size_);
    }
    // Bit 10 is mask 4 in byte 1.
    bytes_[n / 8] = static_cast<uint8_t>(bytes_[n / 8] | (1u << (n % 8)));
}

void Bitset::unset(int32_t n) {
    if (n < 0 || n >= size_) {
        throw BitsetRangeException("Bitset::unset(): Tried to unset bit No: %i in a Bitset of size %i", n, size_);
    }
    bytes_[n / 8] = static_cast<uint8_t>(bytes_[n / 8] & ~(1u << (n % 8)));
}

bool Bitset::isSet(int32_t n) const {
    if (n < 0 || n >= size_) return false;
    return (bytes_[n / 8] & (1u << (n % 8))) != 0;
}

void Bitset::setRange(int32_t first, int32_t last, bool value) {
    // The 64-bit counter lets the loop end when last is the largest int32_t. Nothing happens when
    // first is above last.
    for (int64_t n = first; n <= last; ++n) {
        if (value) {
            set(static_cast<int32_t>(n));
        } else {
            unset(static_cast<int32_t>(n));
        }
    }
}

uint8_t Bitset::getByte(int32_t i) const {
    return i >= 0 && i < byteCount_ ? bytes_[i] : 0;
}

void Bitset::setByte(int32_t i, uint8_t value) {
    if (i < 0 || i >= byteCount_) throw OutOfRangeException("Out of range");
    bytes_[i] = value;
    clearBeyondSize();
}

void Bitset::clearAll() {
    if (byteCount_ > 0) std::memset(bytes_, 0, static_cast<size_t>(byteCount_));
}

void Bitset::copyFrom(const Bitset& other) {
    const int32_t n = other.byteCount_ < byteCount_ ? other.byteCount_ : byteCount_;
    // Skips a copy onto itself, since memcpy must not be given overlapping ranges.
    if (n > 0 && other.bytes_ != bytes_) std::memcpy(bytes_, other.bytes_, static_cast<size_t>(n));
    clearBeyondSize();
}

void Bitset::orWith(const Bitset& other) {
    const int32_t n = other.byteCount_ < byteCount_ ? other.byteCount_ : byteCount_;
    for (int32_t i = 0; i < n; ++i) bytes_[i] = static_cast<uint8_t>(bytes_[i] | other.bytes_[i]);
    // A larger other can bring in bits past this size: at size 10, an incoming 0xFF in byte 1 is
    // cut to 0x03.
    clearBeyondSize();
}

void Bitset::andWith(const Bitset& other) {
    // Runs over all of this set's bytes, so those past the end of a shorter other become 0. AND
    // cannot set a bit, so no clearing is needed after it.
    for (int32_t i = 0; i < byteCount_; ++i) {
        bytes_[i] = static_cast<uint8_t>(bytes_[i] & (i < other.byteCount_ ? other.bytes_[i] : 0));
    }
}

bool Bitset::equals(const Bitset& other) const {
    if (size_ != other.size_) return false;
    return byteCount_ == 0 || std::memcmp(bytes_, other.bytes_, static_cast<size_t>(byteCount_)) == 0;
}

int32_t Bitset::count() const {
    int32_t total = 0;
    int32_t i = 0;
    for (; i + 1 < byteCount_; i += 2) total += kBitCounts.values[bytes_[i]] + kBitCounts.values[bytes_[i + 1]];
    // The loop above takes bytes in pairs; an odd count leaves this last one.
    if (i < byteCount_) total += kBitCounts.values[bytes_[i]];
    return total;
}

String Bitset::toString() const {
    String result("{");
    char number[16];
    for (int32_t n = 0; n < size_; ++n) {
        if ((bytes_[n / 8] & (1u << (n % 8))) == 0) continue;
        std::snprintf(number, sizeof(number), " %d", n);
        result.append(number);
    }
    result.append("}");
    return result;
}

void Bitset::clearBeyondSize() {
    // Size 10 keeps the low two bits of the last byte, mask (1 << 2) - 1 = 3. A multiple of 8 has
    // no spare bits, and that case also covers size 0, where there is no last byte.
    if (size_ % 8 != 0) bytes_[byteCount_ - 1] = static_cast<uint8_t>(bytes_[byteCount_ - 1] & ((1u << (size_ % 8)) - 1));
}

}  // namespace util
