// Builder of command payloads as the collector encodes them (big-endian integers, bool as one
// byte, string as int16 length and bytes, byte arrays with length and parity), and a byte
// buffer over the result ready for reading. For tests only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "agent/communication/ByteBuffer.h"
#include "util/Bin.h"

namespace testsupport {

class Payload {
public:
    Payload& u8(int value) {
        data_.push_back(static_cast<char>(value & 0xff));
        return *this;
    }
    Payload& b(bool value) { return u8(value ? 1 : 0); }
    Payload& i16(int value) { return be(static_cast<uint64_t>(value), 2); }
    Payload& i32(int64_t value) { return be(static_cast<uint64_t>(value), 4); }
    Payload& i64(int64_t value) { return be(static_cast<uint64_t>(value), 8); }
    // int16 length and the bytes.
    Payload& str(const std::string& text) {
        i16(static_cast<int>(text.size()));
        return raw(text);
    }
    Payload& raw(const std::string& bytes) {
        data_ += bytes;
        return *this;
    }
    // int32 length, int32 parity (length XOR 0xAAAAAAAA, or the given one), the bytes.
    Payload& bin(const std::string& bytes, int64_t parity = -1) {
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        i32(length);
        i32(parity >= 0 ? parity : static_cast<int64_t>(length ^ 0xAAAAAAAAu));
        return raw(bytes);
    }
    // int32 bit count, then the bytes with the listed bits set.
    Payload& bits(int32_t count, std::initializer_list<int> set) {
        std::string bytes(static_cast<size_t>((count + 7) / 8), '\0');
        for (int bit : set) bytes[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
        i32(count);
        return raw(bytes);
    }

    const std::string& bytes() const { return data_; }
    size_t size() const { return data_.size(); }
    // The bytes without the last n.
    Payload cut(size_t n) const {
        Payload shorter;
        shorter.data_ = data_.substr(0, data_.size() > n ? data_.size() - n : 0);
        return shorter;
    }

    // A byte buffer holding the bytes, position 0 and limit at the end.
    std::unique_ptr<agent::communication::ByteBuffer> buffer() const {
        util::Bin bin(data_.data(), static_cast<uint32_t>(data_.size()));
        return std::unique_ptr<agent::communication::ByteBuffer>(new agent::communication::ByteBuffer(bin));
    }

private:
    Payload& be(uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return *this;
    }

    std::string data_;
};

}  // namespace testsupport
