// A byte buffer's bytes read in place from its position to its limit, for a parser that reads
// many small fields: each read is checked against the limit before it moves and fails as the
// buffer's own read does (the same exceptions and texts), but inline, without a virtual call per
// field. The buffer's position follows the reads when the reader ends.
//
// The buffer must not be used otherwise while a reader is over it. Not synchronised.
#pragma once

#include <cstdint>
#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/ByteBuffer.h"
#include "util/String.h"
#include "util/StringParam.h"

namespace agent {
namespace communication {

class ByteReader {
public:
    static constexpr uint16_t CCSID_UTF8 = 1209;

    explicit ByteReader(ByteBuffer& buffer)
        : buffer_(buffer), bytes_(buffer.array()), position_(buffer.position()), limit_(buffer.limit()) {}
    ~ByteReader() { buffer_.setPosition(position_); }
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    uint32_t position() const { return position_; }
    uint32_t limit() const { return limit_; }
    uint32_t remaining() const { return limit_ - position_; }
    // The buffer's first byte, as ByteBuffer::array.
    uint8_t* array() { return bytes_; }
    // At most the limit, as the buffer's setPosition.
    void setPosition(uint32_t n) { position_ = n < limit_ ? n : limit_; }

    uint8_t get() {
        require(1, "buffer underflow: get");
        return bytes_[position_++];
    }
    void get(uint8_t* destination, uint32_t n) {
        require(n, GET_BYTES_UNDERFLOW);
        if (n > 0) std::memcpy(destination, bytes_ + position_, n);
        position_ += n;
    }
    int16_t getShort() {
        require(2, "buffer underflow: getShort");
        const int16_t value = static_cast<int16_t>(load(position_, 2));
        position_ += 2;
        return value;
    }
    int32_t getInt() {
        require(4, "buffer underflow: getInt");
        const int32_t value = static_cast<int32_t>(load(position_, 4));
        position_ += 4;
        return value;
    }
    int64_t getLong() {
        require(8, "buffer underflow: getLong");
        const int64_t value = static_cast<int64_t>(load(position_, 8));
        position_ += 8;
        return value;
    }

    // Tag 1209, signed 32-bit length, bytes, checked as the buffer's getUTF8 checks them: the
    // bytes where they stand, valid while the buffer is (null for a length of 0 or less); length
    // (when not null) receives the byte count.
    const char* getUTF8Pointer(int32_t* length = nullptr) {
        const int32_t n = utf8Length();
        const char* text = n > 0 ? reinterpret_cast<const char*>(bytes_ + position_ + 6) : nullptr;
        position_ += 6 + static_cast<uint32_t>(n);
        if (length != nullptr) *length = n;
        return text;
    }
    // The same text as a record over its bytes, empty (never null) for a length of 0 or less, as
    // a util::String's text would be.
    util::StringParam getUTF8Param() {
        int32_t length = 0;
        const char* text = getUTF8Pointer(&length);
        return util::StringParam{text != nullptr ? text : "", length, CCSID_UTF8};
    }
    // As the buffer's getUTF8 and getUTF8Lenient.
    util::String getUTF8() {
        int32_t length = 0;
        const char* text = getUTF8Pointer(&length);
        return length > 0 ? util::String(text, length) : util::String();
    }
    util::String getUTF8Lenient() {
        int32_t length = 0;
        const char* text = getUTF8Pointer(&length);
        return ByteBuffer::lenientUTF8(text, length);
    }

private:
    static constexpr const char* GET_BYTES_UNDERFLOW =
        "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length";

    void require(uint64_t n, const char* text) const {
        if (n > remaining()) underflow(text);
    }
    [[noreturn]] __attribute__((noinline, cold)) void underflow(const char* text) const {
        throw Buffer::BufferUnderflowException(text, position_, limit_);
    }
    // Big-endian, width bytes at at (checked before).
    uint64_t load(uint32_t at, uint32_t width) const {
        const uint8_t* p = bytes_ + at;
        uint64_t value = 0;
        for (uint32_t i = 0; i < width; ++i) value = value << 8 | p[i];
        return value;
    }
    int32_t utf8Length() const {
        require(2, "buffer underflow: getShort");
        if (static_cast<uint16_t>(load(position_, 2)) != CCSID_UTF8) {
            throw Buffer::UTFDataFormatException("CCSID_UTF8 mismatch");
        }
        require(6, "buffer underflow: getInt");
        const int32_t length = static_cast<int32_t>(load(position_ + 2, 4));
        if (length <= 0) return 0;
        if (length > ByteBuffer::MAX_STRING_LENGTH) throw Buffer::BufferCorruptionException();
        require(6 + static_cast<uint64_t>(length), GET_BYTES_UNDERFLOW);
        return length;
    }

    ByteBuffer& buffer_;
    uint8_t* bytes_;
    uint32_t position_;
    uint32_t limit_;
};

}  // namespace communication
}  // namespace agent
