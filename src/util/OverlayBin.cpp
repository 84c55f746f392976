/*
 * Lays a byte array over a borrowed block; copying an overlay copies the pointer and sizes, not
 * the bytes.
 */
#include "util/OverlayBin.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

OverlayBin::OverlayBin(void* block, uint32_t size) {
    data_ = static_cast<uint8_t*>(block);
    // A null block gets length 0, so fill rejects any count above 0 instead of writing through
    // null.
    length_ = block != nullptr ? size : 0;
    capacity_ = length_;
}

bool OverlayBin::hasRoom(int32_t n) const { return static_cast<int64_t>(capacity_) >= n; }

void OverlayBin::fill(uint8_t byte, uint32_t count) {
    if (count > capacity_) throw OutOfRangeException();
    if (count > 0) std::memset(data_, byte, count);
    length_ = count;
    capacity_ = count;
}

void OverlayBin::assign(const OverlayBin& other) {
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
}

}  // namespace util
