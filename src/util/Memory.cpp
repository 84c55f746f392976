#include "util/Memory.h"

#include <cstdlib>
#include <cstring>

namespace util {

namespace {

void* checked(void* memory) {
    if (memory == nullptr) throw BadAllocation();
    return memory;
}

}  // namespace

// A zero size asks for one byte, so that a null result always means exhaustion.
void* xmalloc(size_t size) { return checked(std::malloc(size != 0 ? size : 1)); }

void* xrealloc(void* memory, size_t size) { return checked(std::realloc(memory, size != 0 ? size : 1)); }

void* xcalloc(size_t count, size_t size) {
    if (count == 0 || size == 0) return checked(std::calloc(1, 1));
    return checked(std::calloc(count, size));
}

char* xstrdup(const char* text) {
    if (text == nullptr) throw BadAllocation();
    return static_cast<char*>(checked(strdup(text)));
}

void* xCoTaskMemAlloc(size_t size) { return xmalloc(size); }

void xCoTaskMemFree(void* memory) { std::free(memory); }

}  // namespace util
