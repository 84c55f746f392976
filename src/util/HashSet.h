// A set of keys: membership in a synchronised HashMap (keys as util::HashMap takes them).
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/HashMap.h"

namespace util {

template <typename K, apr_hashfunc_t HashFn = apr_hashfunc_default>
class HashSet {
public:
    // The inner map is a child pool of parent; failures propagate (std::bad_alloc, AprException).
    explicit HashSet(apr_pool_t* parent) : map_(new HashMap<K, char, HashFn>(parent, true, "")) {}
    virtual ~HashSet() { delete map_; }

    HashSet(const HashSet&) = delete;
    HashSet& operator=(const HashSet&) = delete;

    // True when the key was entered or already present; false for an unusable key.
    bool add(const K& key) { return map_->put(key, 0); }
    bool contains(const K& key) const { return map_->containsKey(key); }
    bool remove(const K& key) { return map_->remove(key); }
    uint32_t size() const { return map_->size(); }

private:
    HashMap<K, char, HashFn>* map_;
};

}  // namespace util
