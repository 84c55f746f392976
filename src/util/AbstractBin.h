// Base of the foundation's byte arrays: a data pointer with a length (bytes in use) and a
// capacity (bytes reserved). No locking; the owner guards a shared instance.
#pragma once

#include <cstdint>

namespace util {

class Log;
class String;

class AbstractBin {
public:
    // Largest length or capacity a byte array may have (indices are signed 32-bit values).
    static constexpr uint32_t MAX_SIZE = 0x7FFFFFFF;

    AbstractBin() = default;
    virtual ~AbstractBin() = default;

    // capacity - length >= n, compared as signed 32-bit values.
    virtual bool hasRoom(int32_t n) const;
    // Length 0; the capacity is kept.
    virtual void clear();
    virtual void fill(uint8_t byte, uint32_t count) = 0;
    virtual void setLength(uint32_t n) = 0;
    virtual void truncate(uint32_t n) = 0;

    uint8_t* getData() { return data_; }
    const uint8_t* getData() const { return data_; }
    uint32_t getLength() const { return length_; }
    uint32_t getCapacity() const { return capacity_; }

    // The byte at index. A negative index, one not below the length or one above 2147483647
    // throws OutOfRangeException ("Out of range").
    uint8_t& at(int64_t index);
    const uint8_t& at(int64_t index) const;

    // Same length and same bytes.
    bool equals(const AbstractBin& other) const;
    // Own length >= other's and the last bytes equal other's.
    bool endsWith(const AbstractBin& other) const;

    // Writes the bytes at debug level, one line per 16 bytes: "%04x: " and "%02x " per byte.
    // Does nothing without a log or when the log does not write debug.
    void dump(Log* log) const;

    // "%02x" of the first byte, then separator + "%02x" for each further one. A maximum of 0 or
    // not below the length takes every byte; otherwise the first maximum bytes and "...".
    // A null separator counts as empty.
    String toHexString(const char* separator, uint32_t maximum) const;

protected:
    AbstractBin(const AbstractBin&) = default;
    AbstractBin& operator=(const AbstractBin&) = default;

    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    uint32_t capacity_ = 0;
};

}  // namespace util
