/*
 * Keeps a heap buffer with a length and a capacity, and grows it on demand. Operations that need
 * room go through ensureCapacity, which picks the new size, and reallocate, which moves the bytes;
 * set instead swaps in a fresh copy of exactly the size given. Sizes are checked against MAX_SIZE
 * before memory is requested, so a refused request leaves the old buffer in place.
 */
#include "util/Bin.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/Memory.h"

namespace util {

Bin::Bin(uint32_t growthStep) : growthStep_(growthStep) {}

Bin::Bin(uint32_t initialCapacity, uint32_t growthStep) : growthStep_(growthStep) {
    reallocate(initialCapacity);
}

Bin::Bin(const void* bytes, uint32_t n) {
    set(bytes, n);
}

Bin::Bin(const Bin& other) : AbstractBin(), growthStep_(other.growthStep_) {
    set(other.data_, other.length_);
}

Bin::~Bin() {
    if (!borrowed_) std::free(data_);
}

void Bin::reallocate(uint32_t newCapacity) {
    if (newCapacity > MAX_SIZE) throw BadAllocation();
    // One byte at least, since a zero-size reallocation may free the block and return null.
    const size_t bytes = newCapacity == 0 ? 1 : newCapacity;
    uint8_t* memory;
    if (borrowed_) {
        memory = static_cast<uint8_t*>(xmalloc(bytes));
        const uint32_t keep = length_ < newCapacity ? length_ : newCapacity;
        if (keep > 0) std::memcpy(memory, data_, keep);
        borrowed_ = false;
    } else if (data_ == nullptr) {
        // calloc leaves the pages it takes fresh from the system untouched: a large buffer of
        // which little is written stays mostly out of the resident set.
        memory = static_cast<uint8_t*>(xcalloc(1, bytes));
        data_ = memory;
        capacity_ = newCapacity;
        return;
    } else {
        memory = static_cast<uint8_t*>(xrealloc(data_, bytes));
    }
    // xrealloc leaves the added bytes undefined; capacity_ still holds the old size here, so
    // exactly the new tail is cleared.
    if (newCapacity > capacity_) std::memset(memory + capacity_, 0, newCapacity - capacity_);
    data_ = memory;
    capacity_ = newCapacity;
    if (length_ > capacity_) length_ = capacity_;
}

void Bin::ensureCapacity(uint32_t size, bool exact, bool force) {
    if (!force && capacity_ >= size) return;
    if (size > MAX_SIZE) throw BadAllocation();
    uint64_t newSize = size;
    // With capacity 100 and step 50, a request for 120 gives 150 and one for 200 gives 200. With
    // step 0 the buffer grows to just the size asked for, so each append past the capacity
    // reallocates.
    if (!exact) {
        // The step may overshoot the limit; the size asked for still fits.
        const uint64_t stepped = static_cast<uint64_t>(capacity_) + growthStep_;
        if (stepped > newSize) newSize = stepped < MAX_SIZE ? stepped : MAX_SIZE;
    }
    reallocate(static_cast<uint32_t>(newSize));
}

void Bin::set(const void* bytes, uint32_t n) {
    if (bytes == nullptr) n = 0;
    if (n > MAX_SIZE) throw BadAllocation();
    // Copy first: the bytes may lie inside the data about to be freed.
    uint8_t* copy = static_cast<uint8_t*>(xmalloc(n == 0 ? 1 : n));
    if (n > 0) std::memcpy(copy, bytes, n);
    if (!borrowed_) std::free(data_);
    borrowed_ = false;
    data_ = copy;
    length_ = n;
    capacity_ = n;
}

void Bin::assign(const Bin& other) {
    if (&other == this) return;
    set(other.data_, other.length_);
}

void Bin::append(const void* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) return;
    // Added in 64 bits: a 32-bit sum could wrap to a small number and pass the limit check.
    const uint64_t newLength = static_cast<uint64_t>(length_) + n;
    if (newLength > MAX_SIZE) throw BadAllocation();
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    // Bytes inside this Bin move with a reallocation: keep their offset instead.
    const bool inside = data_ != nullptr && source >= data_ && source < data_ + capacity_;
    const size_t offset = inside ? static_cast<size_t>(source - data_) : 0;
    ensureCapacity(static_cast<uint32_t>(newLength));
    if (inside) source = data_ + offset;
    // The ranges may overlap: with length 10, 5 bytes taken from offset 8 span 8 to 12 while the
    // target starts at 10.
    std::memmove(data_ + length_, source, n);
    length_ = static_cast<uint32_t>(newLength);
}

void Bin::appendByte(uint8_t byte) {
    append(&byte, 1);
}

void Bin::fill(uint8_t byte, uint32_t count) {
    ensureCapacity(count);
    if (count > 0) std::memset(data_, byte, count);
    length_ = count;
}

void Bin::setLength(uint32_t n) {
    ensureCapacity(n, true);
    length_ = n;
}

// Measured against the capacity, not the length: with length 10 and capacity 100, truncate(50)
// raises the length to 50.
void Bin::truncate(uint32_t n) {
    if (n >= capacity_) return;
    reallocate(n);
    length_ = n;
}

void Bin::resize(uint32_t n) {
    // The null test makes resize(0) on an empty Bin allocate too, so data_ is set afterwards.
    if (capacity_ != n || data_ == nullptr) reallocate(n);
    length_ = n;
}

}  // namespace util
