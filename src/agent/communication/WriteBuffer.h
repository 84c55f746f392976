// The write side of a byte buffer: relative puts at the position, integers big-endian, strings
// in the tagged layouts sent to the collector. A put that does not fit raises
// BufferOverflowException and leaves the buffer unchanged, unless the implementation says
// otherwise.
#pragma once

#include <cstdint>

#include "agent/communication/Buffer.h"

namespace util {
struct StringParam;
}

namespace agent {
namespace communication {

class ByteBuffer;

class WriteBuffer : public virtual Buffer {
public:
    // Character-set tags of the string layouts.
    static constexpr int16_t CCSID_UTF8 = 1209;
    static constexpr int16_t CCSID_UTF16 = 1201;
    static constexpr int16_t CCSID_ASCII = 367;

    virtual void put(const uint8_t* bytes, uint32_t n) = 0;
    virtual void put(uint8_t byte) = 0;
    // Appends other's bytes from its start to its limit, then moves other's position to its
    // limit.
    virtual void put(ByteBuffer& other) = 0;
    virtual void putBoolean(bool value) = 0;
    virtual void putShort(int16_t value) = 0;
    virtual void putInt(int32_t value) = 0;
    virtual void putLong(int64_t value) = 0;
    virtual void putFloat(float value) = 0;
    virtual void putDouble(double value) = 0;
    // Tag 1209, byte count, bytes; maxLength -1 (any negative value) means no limit.
    virtual void putUTF8(const char* text, int32_t maxLength) = 0;
    // Tag 1201, unit count, the units up to (not including) a 0 unit; maxUnits as above.
    virtual void putUTF16(const uint16_t* units, int32_t maxUnits) = 0;
    // The record's tag, length and bytes; a null record is tag 367 with length -1.
    virtual void putString(const util::StringParam* record) = 0;
    virtual void skip(uint32_t n) = 0;
    // Tag 1209 and the bytes with every byte of 0x80 or more sent as '?'.
    virtual void putASCIILenient(const char* bytes, uint32_t n) = 0;
    virtual void putASCIILenient(const char* text) = 0;
};

}  // namespace communication
}  // namespace agent
