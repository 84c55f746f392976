// The storage shared by util::Map and util::Set: a power-of-two array of buckets, each a linked
// list of entries kept in the order their keys were first inserted.
//
// Keys are util::String (hashed over every character as String::hashCode does, compared byte for
// byte) or 32-bit ints (the bucket is the key's low bits). The bucket array is made on the first
// insert and each bucket when its first entry arrives, so an empty table allocates nothing. Copies are deep; a moved-from table is empty with
// 16 buckets. Not synchronised: one
// thread at a time, or under a lock the owner holds. Allocation failures propagate as
// std::bad_alloc; bucket or iterator violations throw OutOfRangeException ("Out of range").
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "util/Exceptions.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace util {

// Hash and equality of the keys a bucket table accepts.
struct BucketKey {
    static uint32_t hash(const String& key) { return key.hashCode(); }
    static uint32_t hash(int32_t key) { return static_cast<uint32_t>(key); }
    static bool equal(const String& a, const String& b) {
        return a.length() == b.length() &&
               std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
    }
    static bool equal(int32_t a, int32_t b) { return a == b; }
};

// The text form of keys and values in toString: integers in decimal, a String as itself, any
// other type by its own toString.
inline void appendBucketText(String& out, const String& value) { out.append(value); }
inline void appendBucketText(String& out, int32_t value) {
    out.append(String::valueOf(static_cast<int64_t>(value)));
}
inline void appendBucketText(String& out, int64_t value) { out.append(String::valueOf(value)); }
template <typename T>
void appendBucketText(String& out, const T& value) {
    out.append(value.toString());
}

// K is the key type; Entry the stored element; KeyOf::get(entry) gives an entry's key.
template <typename K, typename Entry, typename KeyOf>
class BucketTable {
public:
    using Bucket = TypedLinkedList<Entry>;
    using Node = typename Bucket::Node;

    static constexpr uint64_t DEFAULT_BUCKETS = 16;

    // Walks the entries: buckets in ascending index, within a bucket in insertion order. The
    // table must not change while it is walked.
    class Iterator {
    public:
        // Positioned on the first entry; throws OutOfRangeException on an empty bucket array.
        explicit Iterator(const BucketTable& table) : table_(&table) {
            if (table.bucketCount_ == 0) throw OutOfRangeException();
            seek(0);
        }

        bool hasNext() const { return index_ < table_->bucketCount_; }

        // The current entry; advances. Throws OutOfRangeException past the last entry.
        const Entry& next() {
            if (!hasNext()) throw OutOfRangeException();
            const Node* current = node_;
            const Bucket& bucket = *table_->buckets_[index_];
            if (node_ != bucket.last()) {
                node_ = node_->next;
            } else {
                seek(index_ + 1);
            }
            return current->element;
        }

    private:
        void seek(uint64_t from) {
            const uint64_t n = table_->bucketCount_;
            if (!table_->buckets_) {
                index_ = n;
                node_ = nullptr;
                return;
            }
            for (index_ = from; index_ < n; ++index_) {
                const Bucket* bucket = table_->buckets_[index_].get();
                node_ = bucket != nullptr ? bucket->first() : nullptr;
                if (node_ != nullptr) return;
            }
            node_ = nullptr;
        }

        const BucketTable* table_;
        uint64_t index_ = 0;
        const Node* node_ = nullptr;
    };

    // bucketCount is rounded up to a power of two (at least 1).
    explicit BucketTable(uint64_t bucketCount = DEFAULT_BUCKETS)
        : bucketCount_(roundBucketCount(bucketCount)) {}
    BucketTable(const BucketTable& other)
        : count_(other.count_),
          bucketCount_(other.bucketCount_),
          buckets_(copyBuckets(other)) {}
    BucketTable(BucketTable&& other) noexcept
        : count_(other.count_), bucketCount_(other.bucketCount_), buckets_(std::move(other.buckets_)) {
        other.count_ = 0;
        other.bucketCount_ = DEFAULT_BUCKETS;
    }
    // Strong guarantee: unchanged when a copy throws.
    BucketTable& operator=(const BucketTable& other) {
        if (this != &other) {
            BucketTable copy(other);
            swap(copy);
        }
        return *this;
    }
    BucketTable& operator=(BucketTable&& other) noexcept {
        if (this != &other) {
            BucketTable taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~BucketTable() = default;

    // Replaced by an empty table of 16 buckets.
    void clear() {
        BucketTable fresh(DEFAULT_BUCKETS);
        swap(fresh);
    }

    uint64_t size() const { return count_; }
    uint64_t getCount() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    uint64_t getBucketCount() const { return bucketCount_; }
    // The bucket a key falls into.
    uint64_t bucketIndex(const K& key) const {
        return static_cast<uint64_t>(BucketKey::hash(key)) & (bucketCount_ - 1);
    }
    // The entries of one bucket; throws OutOfRangeException for an index outside the array.
    const Bucket& getBucket(uint64_t index) const {
        if (index >= bucketCount_) throw OutOfRangeException();
        const Bucket* bucket = buckets_ ? buckets_[index].get() : nullptr;
        if (bucket != nullptr) return *bucket;
        static const Bucket empty;
        return empty;
    }

    Iterator iterator() const { return Iterator(*this); }

    // The entry with key, or null.
    const Entry* find(const K& key) const {
        Node* node = findNode(key);
        return node != nullptr ? &node->element : nullptr;
    }
    Entry* find(const K& key) {
        Node* node = findNode(key);
        return node != nullptr ? &node->element : nullptr;
    }
    bool containsKey(const K& key) const { return findNode(key) != nullptr; }

protected:
    // Grows at three quarters load (tested before the lookup, so a replacing put may grow too),
    // then replaces the entry of an equal key in place or appends entry to its bucket.
    void putEntry(const Entry& entry) {
        if (count_ >= (bucketCount_ * 3) / 4) {
            Entry copy(entry);  // entry may live in this table
            rehash();
            insert(std::move(copy));
        } else {
            insert(entry);
        }
    }
    // As above for an entry that is no part of this table; it is moved from where it replaces.
    void putEntry(Entry&& entry) {
        if (count_ >= (bucketCount_ * 3) / 4) rehash();
        insert(std::move(entry));
    }

    void putAllEntries(const BucketTable& other) {
        if (this == &other) return;
        for (Iterator it(other); it.hasNext();) putEntry(it.next());
    }

    void appendEntries(String& out, void (*appendOne)(String&, const Entry&)) const {
        bool first = true;
        for (Iterator it(*this); it.hasNext();) {
            if (!first) out.append(", ");
            first = false;
            appendOne(out, it.next());
        }
    }

private:
    static uint64_t roundBucketCount(uint64_t requested) {
        uint64_t n = 1;
        while (n < requested && n < (uint64_t(1) << 62)) n <<= 1;
        return n;
    }

    using Slot = std::unique_ptr<Bucket>;  // null until the bucket gets an entry

    // The bucket slots of other (each a deep copy), or null when other has none yet.
    static std::unique_ptr<Slot[]> copyBuckets(const BucketTable& other) {
        if (!other.buckets_) return nullptr;
        std::unique_ptr<Slot[]> copy(new Slot[other.bucketCount_]());
        for (uint64_t i = 0; i < other.bucketCount_; ++i) {
            if (other.buckets_[i]) copy[i].reset(new Bucket(*other.buckets_[i]));
        }
        return copy;
    }

    // E is const Entry& or Entry.
    template <typename E>
    void insert(E&& entry) {
        if (!buckets_) buckets_.reset(new Slot[bucketCount_]());
        Slot& slot = buckets_[bucketIndex(KeyOf::get(entry))];
        if (!slot) slot.reset(new Bucket());
        Bucket& bucket = *slot;
        for (Node* node = bucket.first(); node != nullptr;
             node = node == bucket.last() ? nullptr : node->next) {
            if (BucketKey::equal(KeyOf::get(node->element), KeyOf::get(entry))) {
                node->element = std::forward<E>(entry);
                return;
            }
        }
        bucket.add(entry);
        ++count_;
    }

    // Twice the buckets, entries re-put in iteration order.
    void rehash() {
        BucketTable bigger(bucketCount_ * 2);
        for (Iterator it(*this); it.hasNext();) bigger.insert(it.next());
        swap(bigger);
    }

    Node* findNode(const K& key) const {
        if (!buckets_) return nullptr;
        const Bucket* slot = buckets_[bucketIndex(key)].get();
        if (slot == nullptr) return nullptr;
        const Bucket& bucket = *slot;
        for (Node* node = bucket.first(); node != nullptr;
             node = node == bucket.last() ? nullptr : node->next) {
            if (BucketKey::equal(KeyOf::get(node->element), key)) return node;
        }
        return nullptr;
    }

    void swap(BucketTable& other) noexcept {
        std::swap(count_, other.count_);
        std::swap(bucketCount_, other.bucketCount_);
        std::swap(buckets_, other.buckets_);
    }

    uint64_t count_ = 0;
    uint64_t bucketCount_;  // a power of two; buckets_ has this many slots once made
    std::unique_ptr<Slot[]> buckets_;
};

}  // namespace util
