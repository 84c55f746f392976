// Hash map over the portable runtime's hash table, optionally synchronised.
//
// Each entry is one heap block holding copies of the key and the value; the table is keyed by:
// - util::String: the entry's own characters up to the terminating zero, compared as text;
// - C strings (char pointers): the text the pointer designates, NOT copied: the caller keeps that
//   text alive and unchanged as long as the entry exists;
// - integers, enumerations and pointers: the key's own bytes (sizeof(K)).
// HashFn has the runtime's hash-function signature (apr_hashfunc_default, util::intHashFunc, ...).
//
// Concurrency: an unsynchronised map is used by one thread at a time. A synchronised map guards
// each operation with its re-entrant "HashMapMutex". An entry returned by getEntry stays owned by
// the map and is read after the lock is released: callers of a shared map must not let another
// thread remove or replace it meanwhile (or hold getMutex() across the use). Iterators take no
// lock; the map must not change while it is walked.
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

// How a key is presented to the table: the bytes to hash and compare, their length, and whether
// the key can be used at all (a null C string cannot).
template <typename K, typename Enable = void>
struct HashMapKey {
    static_assert(std::is_integral<K>::value || std::is_enum<K>::value || std::is_pointer<K>::value,
                  "HashMap keys are String, C strings, integers, enumerations or pointers");
    static const void* bytes(const K& key) { return &key; }
    static apr_ssize_t length(const K&) { return static_cast<apr_ssize_t>(sizeof(K)); }
    static bool usable(const K&) { return true; }
};

template <>
struct HashMapKey<String> {
    static const void* bytes(const String& key) { return key.c_str(); }
    // The length up to the terminating zero, as the runtime's text keys have it; given explicitly
    // so that no hash function needs to work it out.
    static apr_ssize_t length(const String& key) {
        return static_cast<apr_ssize_t>(std::strlen(key.c_str()));
    }
    static bool usable(const String&) { return true; }
};

template <typename C>
struct HashMapKey<C*, typename std::enable_if<std::is_same<typename std::remove_cv<C>::type, char>::value>::type> {
    static const void* bytes(const C* key) { return key; }
    static apr_ssize_t length(const C* key) { return static_cast<apr_ssize_t>(std::strlen(key)); }
    static bool usable(const C* key) { return key != nullptr; }
};

template <typename K, typename V, apr_hashfunc_t HashFn = apr_hashfunc_default>
class HashMap {
    using KeyForm = HashMapKey<K>;

public:
    struct Entry {
        Entry(const K& k, const V& v) : key(k), value(v) {}
        K key;
        V value;
    };

    // Walks the entries in the table's order. It keeps its walking state in a pool of its own, so
    // several walks may run at once (on a map nobody changes) and none leaves memory in the map.
    class Iterator {
    public:
        explicit Iterator(const HashMap& map) {
            if (apr_pool_create_ex(&pool_, nullptr, nullptr, nullptr) != APR_SUCCESS || pool_ == nullptr) {
                throw std::bad_alloc();
            }
            index_ = apr_hash_first(pool_, map.table_);
        }
        Iterator(Iterator&& other) noexcept : pool_(other.pool_), index_(other.index_) {
            other.pool_ = nullptr;
            other.index_ = nullptr;
        }
        ~Iterator() {
            if (pool_ != nullptr) apr_pool_destroy(pool_);
        }
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;
        Iterator& operator=(Iterator&&) = delete;

        bool hasNext() const { return index_ != nullptr; }

        // The entry at the current position, then moves on; throws OutOfRangeException at the end.
        Entry* next() {
            if (index_ == nullptr) throw OutOfRangeException();
            void* value = nullptr;
            apr_hash_this(index_, nullptr, nullptr, &value);
            index_ = apr_hash_next(index_);
            return static_cast<Entry*>(value);
        }

    private:
        apr_pool_t* pool_ = nullptr;
        apr_hash_index_t* index_ = nullptr;
    };

    // A child pool of parent named name, the table in it, and with synchronised set the mutex.
    // Failures propagate (std::bad_alloc, AprException).
    HashMap(apr_pool_t* parent, bool synchronised, const char* name) : pool_(parent, name) {
        table_ = apr_hash_make_custom(pool_.getPool(), HashFn);
        if (table_ == nullptr) throw std::bad_alloc();
        if (synchronised) mutex_ = new Mutex(pool_.getPool(), "HashMapMutex");
    }

    virtual ~HashMap() {
        try {
            clear();
        } catch (...) {
        }
        delete mutex_;
        mutex_ = nullptr;
    }

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    // Replaces the value of an existing entry or enters copies of key and value. True, except for
    // a key that cannot be used (a null C string), which changes nothing and gives false.
    bool put(const K& key, const V& value) {
        if (!KeyForm::usable(key)) return false;
        AutoLock<Mutex> guard(mutex_);
        Entry* entry = getEntry(key);
        if (entry != nullptr) {
            entry->value = value;
            changed();
            return true;
        }
        insert(key, value);
        return true;
    }

    // False when the key is present (its value is kept) or cannot be used; otherwise as put.
    bool putIfAbsent(const K& key, const V& value) {
        if (!KeyForm::usable(key)) return false;
        AutoLock<Mutex> guard(mutex_);
        if (getEntry(key) != nullptr) return false;
        insert(key, value);
        return true;
    }

    // The entry of key, owned by the map, or null.
    Entry* getEntry(const K& key) const {
        if (!KeyForm::usable(key)) return nullptr;
        AutoLock<Mutex> guard(mutex_);
        return static_cast<Entry*>(apr_hash_get(table_, KeyForm::bytes(key), KeyForm::length(key)));
    }
    Entry* get(const K& key) const { return getEntry(key); }
    bool containsKey(const K& key) const { return getEntry(key) != nullptr; }

    // Removes and frees the entry of key; false when there is none.
    bool remove(const K& key) {
        if (!KeyForm::usable(key)) return false;
        AutoLock<Mutex> guard(mutex_);
        Entry* entry = getEntry(key);
        if (entry == nullptr) return false;
        apr_hash_set(table_, KeyForm::bytes(entry->key), KeyForm::length(entry->key), nullptr);
        delete entry;
        changed();
        return true;
    }

    // Removes and frees every entry.
    void clear() {
        AutoLock<Mutex> guard(mutex_);
        // The table's own walking state: only clear uses it, under the lock for a shared map.
        apr_hash_index_t* index = apr_hash_first(nullptr, table_);
        while (index != nullptr) {
            void* value = nullptr;
            apr_hash_this(index, nullptr, nullptr, &value);
            index = apr_hash_next(index);
            Entry* entry = static_cast<Entry*>(value);
            apr_hash_set(table_, KeyForm::bytes(entry->key), KeyForm::length(entry->key), nullptr);
            delete entry;
        }
        changed();
    }

    uint32_t size() const {
        AutoLock<Mutex> guard(mutex_);
        return apr_hash_count(table_);
    }
    bool isEmpty() const { return size() == 0; }

    Iterator iterator() const { return Iterator(*this); }

    // The map's lock, null for an unsynchronised map. Hold it (AutoLock) to use an entry or to
    // walk a shared map while other threads may change it.
    Mutex* getMutex() const { return mutex_; }

    // Grows with every put, removal and clear; read without the lock, so that a reader can tell
    // that a key it found missing cannot have come since.
    uint64_t getRevision() const { return revision_.load(std::memory_order_acquire); }

private:
    void changed() { revision_.fetch_add(1, std::memory_order_release); }

    void insert(const K& key, const V& value) {
        Entry* entry = new Entry(key, value);
        try {
            apr_hash_set(table_, KeyForm::bytes(entry->key), KeyForm::length(entry->key), entry);
        } catch (...) {
            delete entry;
            throw;
        }
        changed();
    }

    AprPool pool_;
    apr_hash_t* table_ = nullptr;
    Mutex* mutex_ = nullptr;
    std::atomic<uint64_t> revision_{0};
};

}  // namespace util
