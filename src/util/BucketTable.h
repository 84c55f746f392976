// The storage shared by util::Map and util::Set: a power-of-two array of buckets, each a linked
// list of entries kept in the order their keys were first inserted.
//
// Keys are util::String (hashed over every character as String::hashCode does, compared byte for
// byte) or 32-bit ints (the bucket is the key's low bits). Copies are deep. Not synchronised: one
// thread at a time, or under a lock the owner holds. Allocation failures propagate as
// std::bad_alloc; bucket or iterator violations throw OutOfRangeException ("Out of range").
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "util/ArrayList.h"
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
            if (table.buckets_->size() == 0) throw OutOfRangeException();
            seek(0);
        }

        bool hasNext() const { return index_ < table_->buckets_->size(); }

        // The current entry; advances. Throws OutOfRangeException past the last entry.
        const Entry& next() {
            if (!hasNext()) throw OutOfRangeException();
            const Node* current = node_;
            const Bucket& bucket = table_->buckets_->get(index_);
            if (node_ != bucket.last()) {
                node_ = node_->next;
            } else {
                seek(index_ + 1);
            }
            return current->element;
        }

    private:
        void seek(uint64_t from) {
            const uint64_t n = table_->buckets_->size();
            for (index_ = from; index_ < n; ++index_) {
                node_ = table_->buckets_->get(index_).first();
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
        : buckets_(makeBuckets(bucketCount)) {}
    BucketTable(const BucketTable& other)
        : count_(other.count_), buckets_(new ArrayList<Bucket>(*other.buckets_)) {}
    // Strong guarantee: unchanged when a copy throws.
    BucketTable& operator=(const BucketTable& other) {
        if (this != &other) {
            BucketTable copy(other);
            swap(copy);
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
    uint64_t getBucketCount() const { return buckets_->size(); }
    // The bucket a key falls into.
    uint64_t bucketIndex(const K& key) const {
        return static_cast<uint64_t>(BucketKey::hash(key)) & (buckets_->size() - 1);
    }
    // The entries of one bucket; throws OutOfRangeException for an index outside the array.
    const Bucket& getBucket(uint64_t index) const { return buckets_->get(index); }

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
        if (count_ >= (buckets_->size() * 3) / 4) {
            Entry copy(entry);  // entry may live in this table
            rehash();
            insert(copy);
        } else {
            insert(entry);
        }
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
    static ArrayList<Bucket>* makeBuckets(uint64_t requested) {
        uint64_t n = 1;
        while (n < requested && n < (uint64_t(1) << 62)) n <<= 1;
        std::unique_ptr<ArrayList<Bucket>> buckets(new ArrayList<Bucket>(n));
        const Bucket empty;
        for (uint64_t i = 0; i < n; ++i) buckets->add(empty);
        return buckets.release();
    }

    void insert(const Entry& entry) {
        Bucket& bucket = buckets_->get(bucketIndex(KeyOf::get(entry)));
        for (Node* node = bucket.first(); node != nullptr;
             node = node == bucket.last() ? nullptr : node->next) {
            if (BucketKey::equal(KeyOf::get(node->element), KeyOf::get(entry))) {
                node->element = entry;
                return;
            }
        }
        bucket.add(entry);
        ++count_;
    }

    // Twice the buckets, entries re-put in iteration order.
    void rehash() {
        BucketTable bigger(buckets_->size() * 2);
        for (Iterator it(*this); it.hasNext();) bigger.insert(it.next());
        swap(bigger);
    }

    Node* findNode(const K& key) const {
        const Bucket& bucket = buckets_->get(bucketIndex(key));
        for (Node* node = bucket.first(); node != nullptr;
             node = node == bucket.last() ? nullptr : node->next) {
            if (BucketKey::equal(KeyOf::get(node->element), key)) return node;
        }
        return nullptr;
    }

    void swap(BucketTable& other) noexcept {
        std::swap(count_, other.count_);
        std::swap(buckets_, other.buckets_);
    }

    uint64_t count_ = 0;
    std::unique_ptr<ArrayList<Bucket>> buckets_;
};

}  // namespace util
