// An owned, growable byte array. No locking; the owner guards a shared instance.
#pragma once

#include <cstdint>

#include "util/AbstractBin.h"

namespace util {

// Memory comes from xcalloc, then xrealloc. Every growth throws std::bad_alloc when memory runs
// out or the requested size exceeds MAX_SIZE; the Bin is then unchanged. Bytes reserved by a
// growth are zeroed.
class Bin : public AbstractBin {
public:
    // Empty: no data, length and capacity 0.
    explicit Bin(uint32_t growthStep = 0);
    // Allocates exactly initialCapacity bytes, length 0.
    Bin(uint32_t initialCapacity, uint32_t growthStep);
    // A copy of n bytes (growth step 0); null bytes give an empty Bin.
    Bin(const void* bytes, uint32_t n);
    // A copy of other's bytes and growth step.
    Bin(const Bin& other);
    Bin& operator=(const Bin& other) {
        assign(other);
        return *this;
    }
    // Frees the data unless borrowed.
    ~Bin() override;

    // Grows (not exact) to count, sets every byte to byte, length = count.
    void fill(uint8_t byte, uint32_t count) override;
    // Grows exactly to n if needed, length = n; bytes beyond the old length keep what the
    // buffer holds (so a caller may write into getData() first and then set the length).
    void setLength(uint32_t n) override;
    // Only when n is below the capacity: reallocates to exactly n, length = n.
    void truncate(uint32_t n) override;
    // Copies other's bytes; nothing when other is this Bin.
    virtual void assign(const Bin& other);

    // Unless force, nothing when the capacity already reaches size. Unless exact, the new
    // capacity is at least capacity + growth step. A forced shrink below the length cuts it.
    void ensureCapacity(uint32_t size, bool exact = false, bool force = false);
    // Holds a copy of n bytes; the bytes may lie inside this Bin.
    void set(const void* bytes, uint32_t n);
    // Grows (not exact) to length + n and appends; the bytes may lie inside this Bin.
    void append(const void* bytes, uint32_t n);
    void append(const AbstractBin& other) { append(other.getData(), other.getLength()); }
    Bin& operator+=(const AbstractBin& other) {
        append(other);
        return *this;
    }
    void appendByte(uint8_t byte);
    // Length and capacity become exactly n.
    void resize(uint32_t n);

    uint32_t getGrowthStep() const { return growthStep_; }

private:
    // Reallocates to exactly newCapacity bytes (1 byte for 0); the length is cut to fit.
    void reallocate(uint32_t newCapacity);

    bool borrowed_ = false;
    uint32_t growthStep_ = 0;
};

}  // namespace util
