// A value-semantic hash map with a fixed, reproducible iteration order.
//
// Keys are util::String or int32_t (see BucketTable.h); entries are util::Pair<K, V> with the key
// in first and the value in second. Needs no memory pool; copies are deep, so a map can be handed
// between threads by value. Not synchronised: one thread at a time, or under the owner's lock.
#pragma once

#include <cstdint>
#include <utility>

#include "util/BucketTable.h"
#include "util/Pair.h"
#include "util/String.h"

namespace util {

template <typename K, typename V>
struct MapEntryKey {
    static const K& get(const Pair<K, V>& entry) { return entry.first; }
};

template <typename K, typename V>
class Map : public BucketTable<K, Pair<K, V>, MapEntryKey<K, V>> {
    using Table = BucketTable<K, Pair<K, V>, MapEntryKey<K, V>>;

public:
    using Entry = Pair<K, V>;
    using Iterator = typename Table::Iterator;

    // bucketCount is a power of two (other values are rounded up).
    explicit Map(uint64_t bucketCount = Table::DEFAULT_BUCKETS) : Table(bucketCount) {}

    // Replaces key and value of an entry with an equal key (keeping its place in the order), else
    // appends the entry; grows first at three quarters load.
    void put(const Entry& entry) { this->putEntry(entry); }
    void put(Entry&& entry) { this->putEntry(std::move(entry)); }
    void put(const K& key, const V& value) { this->putEntry(Entry(key, value)); }
    // Every entry of other, in its iteration order.
    void putAll(const Map& other) { this->putAllEntries(other); }

    // The value of key, or null when absent.
    V* get(const K& key) {
        Entry* entry = this->find(key);
        return entry != nullptr ? &entry->second : nullptr;
    }
    const V* get(const K& key) const {
        const Entry* entry = this->find(key);
        return entry != nullptr ? &entry->second : nullptr;
    }

    // "{ key: value, key: value }"; "{  }" when empty.
    String toString() const {
        String out("{ ");
        this->appendEntries(out, &appendEntry);
        out.append(" }");
        return out;
    }

private:
    static void appendEntry(String& out, const Entry& entry) {
        appendBucketText(out, entry.first);
        out.append(": ");
        appendBucketText(out, entry.second);
    }
};

}  // namespace util
