// Pool pointer vectors: null-terminated growth, access, and memory that stays in proportion to
// the number of entries however many are appended.
#include "util/PointerVector.h"

#include <apr_allocator.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "util/Exceptions.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (their runtime replaces malloc).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using util::pointerVectorAppend;
using util::pointerVectorAt;
using util::pointerVectorSize;

// Bytes the process has taken from the heap.
size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Bytes of the process's address space (the runtime's allocator may map its blocks directly).
size_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What the pool takes from either source while action runs (a heap that maps large blocks
// shows up in both).
template <typename Action>
size_t memoryTakenBy(Action action) {
    const size_t heap = heapBytes();
    const size_t mapped = mappedBytes();
    action();
    const size_t heapTaken = heapBytes() - heap;
    const size_t mappedTaken = mappedBytes() - mapped;
    return heapTaken > mappedTaken ? heapTaken : mappedTaken;
}

// A pool with an allocator of its own, so that no memory freed elsewhere is reused.
class PointerVectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(APR_SUCCESS, apr_allocator_create(&allocator_));
        ASSERT_EQ(APR_SUCCESS, apr_pool_create_ex(&pool_, nullptr, nullptr, allocator_));
        apr_allocator_owner_set(allocator_, pool_);
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    static void* entry(int64_t i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + 8 * i)); }

    apr_allocator_t* allocator_ = nullptr;
    apr_pool_t* pool_ = nullptr;
};

TEST_F(PointerVectorTest, AppendsKeepTheVectorNullTerminated) {
    void** vector = nullptr;
    EXPECT_EQ(0, pointerVectorSize(vector));
    EXPECT_EQ(nullptr, pointerVectorAt(vector, 0));
    EXPECT_THROW(pointerVectorAt(vector, -1), util::OutOfRangeException);

    for (int64_t i = 0; i < 5; ++i) {
        pointerVectorAppend(vector, pool_, entry(i));
        ASSERT_EQ(i + 1, pointerVectorSize(vector));
        ASSERT_EQ(nullptr, vector[i + 1]) << "after " << i + 1 << " entries";
    }
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(entry(i), pointerVectorAt(vector, i));
    EXPECT_THROW(pointerVectorAt(vector, -1), util::OutOfRangeException);

    pointerVectorAppend(vector, pool_, nullptr);
    EXPECT_EQ(5, pointerVectorSize(vector)) << "a null pointer would end the vector; it is not stored";
    pointerVectorAppend(vector, pool_, entry(5));
    EXPECT_EQ(entry(5), vector[5]);
    EXPECT_EQ(nullptr, vector[6]);
}

TEST_F(PointerVectorTest, MemoryGrowsInProportionToTheCount) {
    constexpr int64_t COUNT = 100000;
    constexpr int64_t STEP = 1000;
    // The final array holds every pointer; with the outgrown arrays and the pool's blocks the
    // total stays within four pointers per entry and the pool's first blocks. Checked as it
    // grows, so a copy on every append (gigabytes by the end) fails early.
    constexpr size_t SLACK = 64 * 1024;
    void** vector = nullptr;
    size_t taken = 0;
    for (int64_t count = STEP; count <= COUNT; count += STEP) {
        taken += memoryTakenBy([&] {
            for (int64_t i = count - STEP; i < count; ++i) pointerVectorAppend(vector, pool_, entry(i));
        });
        ASSERT_LE(taken, 4 * count * sizeof(void*) + SLACK) << "after " << count << " entries";
    }
    EXPECT_GE(taken, COUNT * sizeof(void*));

    ASSERT_EQ(COUNT, pointerVectorSize(vector));
    for (int64_t i = 0; i < COUNT; ++i) ASSERT_EQ(entry(i), pointerVectorAt(vector, i));
    EXPECT_EQ(nullptr, vector[COUNT]);
}

}  // namespace
