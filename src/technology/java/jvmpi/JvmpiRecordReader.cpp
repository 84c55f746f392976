/*
 * Reads fixed-width values from a block of bytes while keeping an offset that never passes the
 * end. The reads all come down to take, which checks the remaining length before it moves the
 * offset, so a failed read leaves the cursor where it was.
 */
#include "technology/java/jvmpi/JvmpiRecordReader.h"

#include <cstdio>
#include <cstring>

namespace technology::java::jvmpi {

JvmpiRecordReader::JvmpiRecordReader(const void* data, size_t length)
    : data_(static_cast<const uint8_t*>(data)), length_(data == nullptr ? 0 : length) {}

const uint8_t* JvmpiRecordReader::take(size_t n) {
    if (n > remaining()) {
        char text[128];
        std::snprintf(text, sizeof(text), "record of %zu bytes ends at offset %zu, %zu more needed", length_, offset_,
                      n);
        throw MalformedRecord(text);
    }
    const uint8_t* at = data_ + offset_;
    offset_ += n;
    return at;
}

uint8_t JvmpiRecordReader::u1() { return *take(1); }

uint16_t JvmpiRecordReader::u2() {
    const uint8_t* at = take(2);
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t JvmpiRecordReader::u4() {
    const uint8_t* at = take(4);
    // The casts come before the shifts because a byte is promoted to signed int, where shifting a
    // high byte by 24 could reach the sign bit.
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

uint64_t JvmpiRecordReader::id() {
    uint64_t value;
    // Copied bytewise because an id may start at an unaligned offset.
    std::memcpy(&value, take(sizeof(value)), sizeof(value));
    return value;
}

void JvmpiRecordReader::skip(size_t n) { take(n); }

JvmpiRecordReader JvmpiRecordReader::slice(uint64_t count, size_t size) {
    const size_t start = offset_;
    skipItems(count, size);
    return JvmpiRecordReader(data_ + start, offset_ - start);
}

void JvmpiRecordReader::skipItems(uint64_t count, size_t size) {
    // Dividing avoids an overflowing product: with 20 bytes left and size 8, 20 / 8 is 2, so a
    // count of 3 is refused.
    if (size != 0 && count > remaining() / size) {
        char text[128];
        std::snprintf(text, sizeof(text), "%llu items of %zu bytes exceed the %zu bytes left",
                      static_cast<unsigned long long>(count), size, remaining());
        throw MalformedRecord(text);
    }
    take(static_cast<size_t>(count) * size);
}

}  // namespace technology::java::jvmpi
