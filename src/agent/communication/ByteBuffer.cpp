/*
 * Each constructor supplies the storage that the base leaves null and later deletes.
 */
#include "agent/communication/ByteBuffer.h"

#include "util/Bin.h"

namespace agent {
namespace communication {

ByteBuffer::ByteBuffer(uint32_t capacity) : AbstractByteBuffer(capacity) {
    storage_ = new util::Bin(capacity, 0);
    storage_->setLength(capacity);
}

ByteBuffer::ByteBuffer(uint32_t capacity, uint32_t storage) : AbstractByteBuffer(capacity) {
    if (storage > capacity) storage = capacity;
    storage_ = new util::Bin(storage, 0);
    storage_->setLength(storage);
    // The base began with limit = capacity; lowering it keeps limit within the bytes held:
    // capacity 100, storage 40 gives limit 40.
    limit_ = storage;
}

ByteBuffer::ByteBuffer(const util::Bin& bin) : AbstractByteBuffer(bin.getLength()) {
    storage_ = new util::Bin(bin.getData(), bin.getLength());
}

}  // namespace communication
}  // namespace agent
