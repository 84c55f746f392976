// A reference-counted pool of C strings: equal texts share one zero-terminated copy, so a
// pointer comparison of interned texts compares the texts.
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"

namespace util {

// Not locked: a cache shared between threads is guarded by its owner.
class StringCache {
public:
    // Creates "StringCache_mpMemoryPool" as a child of parent (a root pool when null).
    explicit StringCache(apr_pool_t* parent = nullptr);
    // Frees every entry and its copy, then the pool. Interned pointers become invalid.
    virtual ~StringCache();

    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;

    // The cached copy of length bytes of text (-1: text is zero-terminated) with one more
    // reference; a new copy with one reference the first time. Null text, or a length below -1,
    // gives null. Throws std::bad_alloc when memory runs out.
    const char* intern(const char* text, int32_t length = -1);
    // Drops one reference of the equal cached text; the last one frees the copy. A null text or
    // one not in the cache does nothing.
    void release(const char* text, int32_t length = -1);

    // Number of texts held.
    int32_t getCount() const { return count_; }

private:
    struct Entry {
        int32_t references;
        int32_t length;
        char* copy;
    };

    Entry* find(const char* text, int32_t length) const;

    AprPool pool_;
    apr_hash_t* table_;
    uint32_t totalBytes_ = 0;  // each text counted with its terminator
    int32_t count_ = 0;
    uint32_t hits_ = 0;
};

}  // namespace util
