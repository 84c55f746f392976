// A byte array laid over a block of memory that somebody else owns (a mapped segment, a buffer
// handed in by a caller): the encoders and decoders work on the block in place.
#pragma once

#include <cstdint>

#include "util/AbstractBin.h"

namespace util {

// The block is borrowed: the overlay never allocates, grows, shrinks or frees it, and the block
// must outlive every overlay on it. Copies share the block. No locking.
class OverlayBin : public AbstractBin {
public:
    OverlayBin() = default;
    // length = capacity = size.
    OverlayBin(void* block, uint32_t size);
    OverlayBin(const OverlayBin& other) = default;
    OverlayBin& operator=(const OverlayBin& other) {
        assign(other);
        return *this;
    }
    // Leaves the block alone.
    ~OverlayBin() override = default;

    // The whole block is the room: capacity >= n, whatever the length.
    bool hasRoom(int32_t n) const override;
    // These three leave the overlay as it is.
    void clear() override {}
    void setLength(uint32_t) override {}
    void truncate(uint32_t) override {}
    // count copies of byte from the block's start; length and capacity become count. A count
    // beyond the capacity throws OutOfRangeException ("Out of range") and writes nothing.
    void fill(uint8_t byte, uint32_t count) override;
    // Takes over other's block, length and capacity.
    virtual void assign(const OverlayBin& other);
};

}  // namespace util
