// A bounded cursor over a record block the virtual machine hands over (object-dump and
// monitor-dump records): object ids and thread environments are 8 bytes in the machine's own
// order, u2 and u4 values big-endian. Every read checks what remains; reading past the end
// throws MalformedRecord and reads nothing.
//
// Threads: one cursor per thread; the block must stay valid while the cursor reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace technology::java::jvmpi {

class JvmpiRecordReader {
public:
    class MalformedRecord : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // length bytes at data (null only with length 0).
    JvmpiRecordReader(const void* data, size_t length);

    uint8_t u1();
    uint16_t u2();
    uint32_t u4();
    // An 8-byte id or environment in native order.
    uint64_t id();
    void* pointer() { return reinterpret_cast<void*>(static_cast<uintptr_t>(id())); }
    void skip(size_t n);
    // count items of size bytes each (a count read from the record), checked against what remains
    // before anything is multiplied out.
    void skipItems(uint64_t count, size_t size);
    // A cursor over the next count items of size bytes (checked as skipItems), which this one
    // steps over.
    JvmpiRecordReader slice(uint64_t count, size_t size);

    size_t remaining() const { return length_ - offset_; }
    size_t offset() const { return offset_; }
    bool atEnd() const { return offset_ == length_; }

private:
    const uint8_t* take(size_t n);

    const uint8_t* data_;
    size_t length_;
    size_t offset_ = 0;
};

}  // namespace technology::java::jvmpi
