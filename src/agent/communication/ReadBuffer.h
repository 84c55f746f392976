// The read side of a byte buffer: relative gets at the position, integers big-endian, strings
// in the untagged layout received from the collector. A get that finds too few bytes raises
// BufferUnderflowException and leaves the position where it was.
#pragma once

#include <cstdint>

#include "agent/communication/Buffer.h"
#include "util/String.h"

namespace util {
class Bin;
class Bitset;
}  // namespace util

namespace agent {
namespace communication {

class ReadBuffer : public virtual Buffer {
public:
    virtual void get(uint8_t* destination, uint32_t n) = 0;
    virtual uint8_t get() = 0;
    virtual bool getBoolean() = 0;
    virtual int16_t getShort() = 0;
    virtual int32_t getInt() = 0;
    virtual int64_t getLong() = 0;
    // Signed 16-bit length, then the bytes; a length of 0 or less gives the empty String.
    virtual util::String getString() = 0;
    // Signed 32-bit bit count, then (count + 7) / 8 bytes. The caller owns the new set.
    virtual util::Bitset* getBitset() = 0;
    // Signed 32-bit length, a 32-bit parity (length XOR 0xAAAAAAAA), then the bytes into bin.
    // Returns the length read.
    virtual int32_t getBin(util::Bin& bin) = 0;
};

}  // namespace communication
}  // namespace agent
