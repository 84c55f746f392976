// A byte buffer laid over memory that belongs to someone else (a received block, a shared
// memory object): every read and write of AbstractByteBuffer works directly on the block.
#pragma once

#include <cstdint>

#include "agent/communication/AbstractByteBuffer.h"

namespace agent {
namespace communication {

// The block must outlive the buffer, which never moves, grows or frees it; several buffers may
// view one block. Writes beyond the limit raise BufferOverflowException instead of growing.
// Not synchronised (see AbstractByteBuffer).
class OverlayByteBuffer : public AbstractByteBuffer {
public:
    // Capacity and limit size, position 0, over size bytes at memory.
    OverlayByteBuffer(uint32_t size, void* memory);
};

}  // namespace communication
}  // namespace agent
