// A buffer that is read and written, with absolute (indexed) access that does not move the
// position. An indexed access whose bytes do not all lie below the limit raises
// IndexOutOfBoundsException.
#pragma once

#include <cstdint>

#include "agent/communication/ReadBuffer.h"
#include "agent/communication/WriteBuffer.h"

namespace agent {
namespace communication {

class RandomAccessBuffer : public WriteBuffer, public ReadBuffer {
public:
    using ReadBuffer::getInt;
    using WriteBuffer::put;
    using WriteBuffer::putBoolean;
    using WriteBuffer::putDouble;
    using WriteBuffer::putFloat;
    using WriteBuffer::putInt;
    using WriteBuffer::putLong;
    using WriteBuffer::putShort;
    using WriteBuffer::putUTF16;
    using WriteBuffer::putUTF8;

    virtual void setPosition(uint32_t n) = 0;
    virtual void setLimit(uint32_t n) = 0;
    // Remembers the position; reset returns to it.
    virtual void mark() = 0;
    virtual void reset() = 0;
    // Position 0, limit = capacity.
    virtual void clear() = 0;
    // Limit = position, position 0.
    virtual void flip() = 0;
    virtual int32_t getInt(uint32_t index) = 0;
    virtual void put(uint32_t index, const uint8_t* bytes, uint32_t n) = 0;
    virtual void put(uint32_t index, uint8_t byte) = 0;
    virtual void putBoolean(uint32_t index, bool value) = 0;
    virtual void putShort(uint32_t index, int16_t value) = 0;
    virtual void putInt(uint32_t index, int32_t value) = 0;
    virtual void putLong(uint32_t index, int64_t value) = 0;
    virtual void putFloat(uint32_t index, float value) = 0;
    virtual void putDouble(uint32_t index, double value) = 0;
    // The tagged string layouts written at index (tag at index, count at index + 2, data from
    // index + 6).
    virtual void putUTF8(uint32_t index, const char* text) = 0;
    virtual void putUTF16(uint32_t index, const uint16_t* units, int32_t count) = 0;
};

}  // namespace communication
}  // namespace agent
