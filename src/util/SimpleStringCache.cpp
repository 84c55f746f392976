#include "util/SimpleStringCache.h"

#include "util/AutoLock.h"

namespace util {

SimpleStringCache::SimpleStringCache(apr_pool_t* pool)
    : pool_(pool, ""), mutex_(pool_.getPool()), texts_(pool_.getPool(), false, ""), ids_(pool_.getPool(), false, "") {}

SimpleStringCache::~SimpleStringCache() {
    AutoLock<Mutex> guard(mutex_);
    texts_.clear();
    ids_.clear();
}

SimpleStringCache::Id SimpleStringCache::find(const String& text) {
    AutoLock<Mutex> guard(mutex_);
    HashMap<String, Id>::Entry* entry = texts_.getEntry(text);
    return entry != nullptr ? entry->value : NO_ID;
}

SimpleStringCache::Id SimpleStringCache::add(const String& text) {
    const Id known = find(text);
    if (known != NO_ID) return known;
    AutoLock<Mutex> guard(mutex_);
    const Id id = next_;
    HashMap<Id, String>::Entry* previous = ids_.getEntry(id);
    if (previous != nullptr) {
        HashMap<String, Id>::Entry* old = texts_.getEntry(previous->value);
        if (old != nullptr && old->value == id) texts_.remove(previous->value);
    }
    ids_.put(id, text);
    texts_.putIfAbsent(text, id);
    next_ = static_cast<Id>(next_ == INT16_MAX ? 0 : next_ + 1);
    return id;
}

void SimpleStringCache::clear() {
    AutoLock<Mutex> guard(mutex_);
    texts_.clear();
    ids_.clear();
}

void SimpleStringCache::forget(const String& text, Id id) {
    AutoLock<Mutex> guard(mutex_);
    HashMap<String, Id>::Entry* entry = texts_.getEntry(text);
    if (entry == nullptr || entry->value != id) return;
    texts_.remove(text);
    HashMap<Id, String>::Entry* byId = ids_.getEntry(id);
    if (byId != nullptr && byId->value == text) ids_.remove(id);
}

}  // namespace util
