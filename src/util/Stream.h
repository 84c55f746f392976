// A read cursor over memory, for records that a runtime hands over in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

// A stream made from an address alone does not check its reads: the caller vouches for the
// record's extent. A stream made from an address and a length, and the null stream, check
// every read and skip: one that would leave [start, start + length] throws
// OutOfRangeException ("Out of range") before any byte is read, and the position stays.
// Not shared between threads.
class Stream {
public:
    // The null stream: every read throws.
    Stream();
    // Unchecked over memory starting at address (a null address gives the null stream).
    explicit Stream(const void* address);
    // Checked over length bytes at address.
    Stream(const void* address, size_t length);
    Stream(const Stream& other) = default;
    Stream& operator=(const Stream& other) = default;
    virtual ~Stream() = default;

    // Advances by n bytes (backwards for n < 0) and returns n.
    int32_t skip(int32_t n);
    int32_t skipLong() { return skip(8); }
    int32_t skipInt() { return skip(4); }
    int32_t skipShort() { return skip(2); }
    int32_t skipByte() { return skip(1); }

    // Copies n bytes to destination and advances; nothing for n <= 0.
    void read(void* destination, int32_t n);
    // 8 bytes exactly as stored (no change of byte order).
    int64_t readLong();
    // 4 bytes, big-endian.
    int32_t readInt();
    // 2 bytes, big-endian.
    int16_t readShort();
    uint8_t readByte();

    // The current address.
    const uint8_t* getPosition() const { return position_; }
    // Bytes left before the end of a checked stream; SIZE_MAX for an unchecked one.
    size_t remaining() const;

private:
    // Throws unless n bytes (n may be negative) keep the position inside a checked stream.
    void require(int64_t n) const;

    const uint8_t* position_ = nullptr;
    const uint8_t* start_ = nullptr;
    const uint8_t* end_ = nullptr;
    bool checked_ = true;
};

}  // namespace util
