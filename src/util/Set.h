// The key-only form of util::Map: a value-semantic hash set with a fixed, reproducible iteration
// order (buckets ascending, insertion order within a bucket).
//
// Keys are util::String or int32_t (see BucketTable.h). Copies are deep. Not synchronised: one
// thread at a time, or under the owner's lock.
#pragma once

#include <cstdint>
#include <utility>

#include "util/BucketTable.h"
#include "util/String.h"

namespace util {

template <typename K>
struct SetEntryKey {
    static const K& get(const K& entry) { return entry; }
};

template <typename K>
class Set : public BucketTable<K, K, SetEntryKey<K>> {
    using Table = BucketTable<K, K, SetEntryKey<K>>;

public:
    using Iterator = typename Table::Iterator;

    // bucketCount is a power of two (other values are rounded up).
    explicit Set(uint64_t bucketCount = Table::DEFAULT_BUCKETS) : Table(bucketCount) {}

    // Replaces an equal key in place, else appends it; grows first at three quarters load.
    void put(const K& key) { this->putEntry(key); }
    void put(K&& key) { this->putEntry(std::move(key)); }
    // Every key of other, in its iteration order.
    void putAll(const Set& other) { this->putAllEntries(other); }

    // "[ key, key ]"; "[  ]" when empty.
    String toString() const {
        String out("[ ");
        this->appendEntries(out, &appendKey);
        out.append(" ]");
        return out;
    }

private:
    static void appendKey(String& out, const K& key) { appendBucketText(out, key); }
};

}  // namespace util
