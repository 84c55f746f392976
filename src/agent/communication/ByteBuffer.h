// The byte buffer that creates and owns its storage. Not synchronised (see AbstractByteBuffer).
#pragma once

#include <cstdint>

#include "agent/communication/AbstractByteBuffer.h"

namespace util {
class Bin;
}

namespace agent {
namespace communication {

class ByteBuffer : public AbstractByteBuffer {
public:
    // Storage of exactly capacity zeroed bytes; throws std::bad_alloc when it cannot be had.
    explicit ByteBuffer(uint32_t capacity);
    // Storage of only storage zeroed bytes (at most capacity), grown as setLimit needs; the limit
    // starts there.
    ByteBuffer(uint32_t capacity, uint32_t storage);
    // A copy of bin's bytes, ready for reading: capacity and limit are bin's length. bin is not
    // kept.
    explicit ByteBuffer(const util::Bin& bin);

    // The first byte of the storage (not the byte at the position); null for an empty buffer.
    uint8_t* array() { return bytes(); }
    const uint8_t* array() const { return bytes(); }
};

}  // namespace communication
}  // namespace agent
