// A set of texts over the portable runtime's hash table, in a pool of its own. Iteration follows
// the table's order. Membership compares exactly (case-sensitive).
//
// Not thread-safe: its owner serialises every operation.
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

class StringHashSet {
public:
    // A child pool of parent (a pool of its own for a null parent) and a table of 16 buckets;
    // throws std::bad_alloc when the pool cannot be made.
    explicit StringHashSet(apr_pool_t* parent = nullptr);
    ~StringHashSet();
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    void add(const String& text);
    bool contains(const String& text) const;
    void clear();
    uint32_t size() const;
    // The members in iteration order.
    void members(ArrayList<String>& out) const;
    // The members joined by separator, in iteration order.
    String join(const char* separator) const;

private:
    apr_pool_t* pool_ = nullptr;
    apr_hash_t* table_ = nullptr;
};

}  // namespace util
