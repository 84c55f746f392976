// A fixed-size set of bit numbers 0 .. size - 1. Bit n lives in byte n / 8 under the mask
// 1 << (n % 8), which is also the order of the bytes on the wire. Not locked.
#pragma once

#include <cstdint>

#include "util/Exceptions.h"

namespace util {

class String;

// The out-of-range error of set and unset; what() is the formatted text with the bit number and
// the size. Catch it as OutOfRangeException by reference.
class BitsetRangeException : public OutOfRangeException {
public:
    BitsetRangeException(const char* format, int32_t bit, int32_t size) noexcept;
    const char* what() const noexcept override { return text_; }

private:
    char text_[128];
};

class Bitset {
public:
    // All bits clear. A negative size counts as 0. Storage is (size + 7) / 8 bytes, so a size
    // that is not a multiple of 8 still has room for every bit.
    explicit Bitset(int32_t size);
    Bitset(const Bitset& other);
    // size / 8 bytes copied from bytes (none when bytes is null); the rest is clear.
    Bitset(int32_t size, const void* bytes);
    Bitset& operator=(const Bitset&) = delete;
    ~Bitset();

    // Throw BitsetRangeException for n below 0 or not below the size.
    void set(int32_t n);
    void unset(int32_t n);
    // False for n outside 0 .. size - 1.
    bool isSet(int32_t n) const;
    // Every bit from first to last inclusive, each through set or unset (so a bit out of range
    // throws after the bits before it have changed).
    void setRange(int32_t first, int32_t last, bool value);

    // Byte i of the storage; 0 for i outside the storage.
    uint8_t getByte(int32_t i) const;
    // Throws OutOfRangeException ("Out of range") for i outside the storage. Bits beyond the
    // size stay clear.
    void setByte(int32_t i, uint8_t value);
    void clearAll();

    // Copies other's bytes into this set; a larger other is cut to this set's storage, a
    // smaller one leaves the remaining bytes unchanged.
    void copyFrom(const Bitset& other);
    // Byte-wise OR and AND over this set's bytes; bytes that other lacks count as 0.
    void orWith(const Bitset& other);
    void andWith(const Bitset& other);
    // Same size and same bytes.
    bool equals(const Bitset& other) const;

    int32_t size() const { return size_; }
    int32_t getByteCount() const { return byteCount_; }
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }

    // Number of set bits.
    int32_t count() const;
    // "{" + " %d" for each set bit in ascending order + "}"; "{}" when none is set.
    String toString() const;

private:
    void clearBeyondSize();

    int32_t size_;
    int32_t byteCount_;
    uint8_t* bytes_;
};

}  // namespace util
