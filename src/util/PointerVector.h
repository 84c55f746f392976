// Null-terminated arrays of pointers allocated from a memory pool, which grow as entries are
// appended and are never shrunk. A null vector is empty.
#pragma once

#include <apr_pools.h>

#include <cstdint>

namespace util {

// The slots are zero-filled pool memory ending in a null slot, so a vector can be walked to
// its first null. Each vector keeps its count and room just before its first slot: appending
// takes constant time, and growth doubles the room (an outgrown array stays in the pool until
// the pool is cleared, so the pool holds at most about twice the final array). Not
// synchronised: users serialise access. Pool allocation failure throws std::bad_alloc.

// 0 for a null vector; otherwise the number of entries.
int64_t pointerVectorSize(void* const* vector);
// Appends pointer (a null pointer is not stored), growing into a new array from pool when
// the room is used up; vector may change.
void pointerVectorAppend(void**& vector, apr_pool_t* pool, void* pointer);
// The slot at index; null for a null vector. A negative index throws OutOfRangeException
// ("Out of range"); callers stay below the size.
void* pointerVectorAt(void* const* vector, int64_t index);

}  // namespace util
