// Builds the byte records of a JVMPI machine for tests: ids and environments as 8 bytes in the
// machine's own order, u2 and u4 big-endian. For tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace testsupport {

class JvmpiRecordBytes {
public:
    JvmpiRecordBytes& u1(uint8_t v) {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    JvmpiRecordBytes& u2(uint16_t v) { return u1(static_cast<uint8_t>(v >> 8)).u1(static_cast<uint8_t>(v)); }
    JvmpiRecordBytes& u4(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) u1(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    JvmpiRecordBytes& id(uint64_t v) {
        char raw[8];
        std::memcpy(raw, &v, 8);
        bytes_.append(raw, 8);
        return *this;
    }
    JvmpiRecordBytes& pointer(const void* pointer) {
        return id(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
    }
    // A u4 count, then that many ids.
    JvmpiRecordBytes& ids(std::initializer_list<uint64_t> values) {
        u4(static_cast<uint32_t>(values.size()));
        for (uint64_t v : values) id(v);
        return *this;
    }
    JvmpiRecordBytes& raw(const std::string& more) {
        bytes_ += more;
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::string bytes_;
};

}  // namespace testsupport
