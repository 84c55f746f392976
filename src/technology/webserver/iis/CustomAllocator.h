// Where the response processing takes memory for the bytes it inserts into the server's chunks,
// in its experimental modes: the top-level request's memory (freed by the server with the
// request) or blocks kept in a buffer list (freed with the list's owner).
#pragma once

#include <cstdint>

#include "platform/host/Iis.h"
#include "util/ArrayList.h"

namespace technology::iis {

class CustomAllocator {
public:
    virtual ~CustomAllocator() = default;
    // Null when no memory is left.
    virtual void* allocate(uint32_t size) = 0;
};

// Memory of the outermost context, reached from context through its parents.
class TopLevelContextAllocator : public CustomAllocator {
public:
    explicit TopLevelContextAllocator(platform::host::iis::HttpContext* context) : context_(context) {}
    void* allocate(uint32_t size) override;

private:
    platform::host::iis::HttpContext* context_;
};

// A new block per call, appended to buffers, whose owner frees it.
class VectorAllocator : public CustomAllocator {
public:
    explicit VectorAllocator(util::ArrayList<uint8_t*>& buffers) : buffers_(buffers) {}
    void* allocate(uint32_t size) override;

private:
    util::ArrayList<uint8_t*>& buffers_;
};

}  // namespace technology::iis
