/*
 * Hands out memory that callers do not free themselves, either from the outermost request context
 * or as new blocks recorded in a shared list.
 */
#include "technology/webserver/iis/CustomAllocator.h"

#include <memory>
#include <new>

namespace technology::iis {

void* TopLevelContextAllocator::allocate(uint32_t size) {
    platform::host::iis::HttpContext* outermost = context_;
    while (outermost != nullptr && outermost->GetParentContext() != nullptr) outermost = outermost->GetParentContext();
    return outermost != nullptr ? outermost->AllocateRequestMemory(size) : nullptr;
}

void* VectorAllocator::allocate(uint32_t size) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (!block) return nullptr;
    // Added while the unique_ptr still owns the block, so that a throwing add does not leak it.
    buffers_.add(block.get());
    return block.release();
}

}  // namespace technology::iis
