// The level-0 heap dump that the heap-dump event carries: a block of 9-byte records, each a type
// byte and an 8-byte object id in the machine's own order. Types: 0 object, 2 object array,
// 4 to 11 primitive arrays by element type.
//
// sort orders the records by id (unsigned) in place, with a heap sort: no memory beyond the
// block. After sorting, an object's position is its 1-based place (positionOf, a binary search).
//
// Threads: the dumping thread only, inside the heap-dump event (the block is the virtual
// machine's and valid only there).
#pragma once

#include <cstddef>
#include <cstdint>

namespace technology::java::jvmpi::heap {

class JvmpiLevel0Dump {
public:
    static constexpr size_t RECORD_SIZE = 9;
    // What positionOf answers for an id that is not in the dump.
    static constexpr int32_t NO_POSITION = 0;

    // The records from begin to end (not owned; the block is sorted in place).
    JvmpiLevel0Dump(void* begin, void* end);

    // The block is not a whole number of records (or end lies before begin): nothing of it may
    // be read. recordCount is then 0.
    bool isMalformed() const { return malformed_; }
    size_t byteLength() const { return length_; }
    int32_t recordCount() const { return count_; }

    uint8_t typeAt(int32_t index) const { return bytes_[static_cast<size_t>(index) * RECORD_SIZE]; }
    uint64_t idAt(int32_t index) const;

    void sort();
    // 1-based position of id in the sorted records; NO_POSITION when absent.
    int32_t positionOf(uint64_t id) const;

private:
    void swap(size_t a, size_t b);
    void siftDown(size_t root, size_t count);

    uint8_t* bytes_;
    size_t length_ = 0;
    int32_t count_ = 0;
    bool malformed_ = false;
};

}  // namespace technology::java::jvmpi::heap
