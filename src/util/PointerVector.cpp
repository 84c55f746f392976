/*
 * Keeps each vector as one zeroed pool block, a Header followed by the slots, and hands out the
 * address of the first slot, so callers see a plain array. Size and append step back from that
 * address to the Header, and append moves to a larger block once count reaches room.
 */
#include "util/PointerVector.h"

#include <cstring>
#include <new>

#include "util/Exceptions.h"

namespace util {

namespace {

// Lies just before the first slot.
struct Header {
    int64_t count;
    int64_t room;  // entries that fit before the terminating null slot
};

constexpr int64_t FIRST_ROOM = 3;

Header* headerOf(void* const* vector) {
    return reinterpret_cast<Header*>(const_cast<char*>(reinterpret_cast<const char*>(vector)) - sizeof(Header));
}

void** allocate(apr_pool_t* pool, int64_t room) {
    // The extra slot is the terminating null and is not counted in room: room 3 gives 4 slots, and
    // growth to 2 * 3 + 1 = 7 gives 8.
    const apr_size_t bytes = sizeof(Header) + static_cast<apr_size_t>(room + 1) * sizeof(void*);
    void* block = apr_pcalloc(pool, bytes);
    if (block == nullptr) throw std::bad_alloc();
    Header* header = static_cast<Header*>(block);
    header->room = room;
    return reinterpret_cast<void**>(static_cast<char*>(block) + sizeof(Header));
}

}  // namespace

int64_t pointerVectorSize(void* const* vector) { return vector != nullptr ? headerOf(vector)->count : 0; }

void pointerVectorAppend(void**& vector, apr_pool_t* pool, void* pointer) {
    if (pointer == nullptr) return;
    if (vector == nullptr) vector = allocate(pool, FIRST_ROOM);
    Header* header = headerOf(vector);
    if (header->count == header->room) {
        void** grown = allocate(pool, 2 * header->room + 1);
        // Only the entries are copied; the zeroed block already supplies the null after them, but
        // its count starts at 0 and must be carried over.
        std::memcpy(grown, vector, static_cast<size_t>(header->count) * sizeof(void*));
        headerOf(grown)->count = header->count;
        vector = grown;
        header = headerOf(grown);
    }
    vector[header->count++] = pointer;
}

void* pointerVectorAt(void* const* vector, int64_t index) {
    // Tested first, so a negative index throws even for a null vector.
    if (index < 0) throw OutOfRangeException();
    return vector != nullptr ? vector[index] : nullptr;
}

}  // namespace util
