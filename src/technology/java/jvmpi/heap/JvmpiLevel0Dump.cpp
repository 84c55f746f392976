/*
 * Views a block of packed 9-byte records where it lies, sorts it in place by id and finds an id's
 * place afterwards. The constructor checks the block and sets the count that bounds both sort and
 * search; idAt and swap check no index themselves. positionOf relies on an earlier sort, because
 * it halves the range by id order.
 */
#include "technology/java/jvmpi/heap/JvmpiLevel0Dump.h"

#include <cstring>
#include <limits>

namespace technology::java::jvmpi::heap {

JvmpiLevel0Dump::JvmpiLevel0Dump(void* begin, void* end) : bytes_(static_cast<uint8_t*>(begin)) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end);
    if (begin == nullptr || end == nullptr || to < from) {
        malformed_ = true;
        return;
    }
    length_ = to - from;
    const size_t records = length_ / RECORD_SIZE;
    // 27 bytes give 3 records and 28 are malformed, while begin equal to end is a valid empty
    // dump.
    if (length_ % RECORD_SIZE != 0 || records > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        malformed_ = true;
        return;
    }
    count_ = static_cast<int32_t>(records);
}

uint64_t JvmpiLevel0Dump::idAt(int32_t index) const {
    uint64_t id;
    // Ids lie unaligned (record 2 has its id at byte 19), so the bytes are copied out and not read
    // through a wider pointer.
    std::memcpy(&id, bytes_ + static_cast<size_t>(index) * RECORD_SIZE + 1, sizeof(id));
    return id;
}

void JvmpiLevel0Dump::swap(size_t a, size_t b) {
    uint8_t held[RECORD_SIZE];
    uint8_t* first = bytes_ + a * RECORD_SIZE;
    uint8_t* second = bytes_ + b * RECORD_SIZE;
    std::memcpy(held, first, RECORD_SIZE);
    std::memcpy(first, second, RECORD_SIZE);
    std::memcpy(second, held, RECORD_SIZE);
}

void JvmpiLevel0Dump::siftDown(size_t root, size_t count) {
    for (;;) {
        size_t largest = root;
        const size_t left = 2 * root + 1;
        const size_t right = left + 1;
        if (left < count && idAt(static_cast<int32_t>(left)) > idAt(static_cast<int32_t>(largest))) largest = left;
        if (right < count && idAt(static_cast<int32_t>(right)) > idAt(static_cast<int32_t>(largest))) largest = right;
        if (largest == root) return;
        swap(root, largest);
        root = largest;
    }
}

void JvmpiLevel0Dump::sort() {
    const size_t count = static_cast<size_t>(count_);
    if (count < 2) return;
    // Leaves are heaps already, so building starts at the last parent: with 5 records root runs 1,
    // 0.
    for (size_t root = count / 2; root-- > 0;) siftDown(root, count);
    for (size_t last = count - 1; last > 0; --last) {
        swap(0, last);
        siftDown(0, last);
    }
}

int32_t JvmpiLevel0Dump::positionOf(uint64_t id) const {
    int32_t low = 0;
    int32_t high = count_ - 1;
    while (low <= high) {
        // With ids 10, 20, 30 the id 20 is met at middle 1 and gives position 2.
        const int32_t middle = low + (high - low) / 2;
        const uint64_t found = idAt(middle);
        if (found == id) return middle + 1;
        if (found < id) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return NO_POSITION;
}

}  // namespace technology::java::jvmpi::heap
