/*
 * Sets up a buffer view over the caller's memory; null memory gives capacity 0, whatever size
 * says.
 */
#include "agent/communication/OverlayByteBuffer.h"

#include "util/OverlayBin.h"

namespace agent {
namespace communication {

OverlayByteBuffer::OverlayByteBuffer(uint32_t size, void* memory)
    : AbstractByteBuffer(memory != nullptr ? size : 0) {
    storage_ = new util::OverlayBin(memory, size);
}

}  // namespace communication
}  // namespace agent
