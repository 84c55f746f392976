// Allocation functions that throw instead of returning null.
#pragma once

#include <cstddef>
#include <new>

namespace util {

// Every allocation failure of the foundation throws this; what() is "bad allocation".
class BadAllocation : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// The C library's allocators; a null result throws BadAllocation. Free the memory with free().
// xmalloc(0) and xcalloc with a zero count return a valid pointer of their own.
void* xmalloc(size_t size);
void* xrealloc(void* memory, size_t size);
void* xcalloc(size_t count, size_t size);
// A null text throws BadAllocation as well.
char* xstrdup(const char* text);
// The task allocator of the original platform is the C library's malloc here.
void* xCoTaskMemAlloc(size_t size);
// Releases memory from xCoTaskMemAlloc.
void xCoTaskMemFree(void* memory);

}  // namespace util
