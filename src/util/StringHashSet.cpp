/*
 * Stores each distinct text once, as a pool copy that is both key and value of an APR hash table.
 * The pool owns the table too, so clear must make a new table after emptying the pool, and the
 * constructor gets its first table the same way. Keys are not freed singly; they stay until clear
 * or destruction.
 */
#include "util/StringHashSet.h"

#include <apr_strings.h>

#include <cstring>
#include <new>

namespace util {

StringHashSet::StringHashSet(apr_pool_t* parent) {
    if (apr_pool_create(&pool_, parent) != APR_SUCCESS || pool_ == nullptr) throw std::bad_alloc();
    clear();
}

StringHashSet::~StringHashSet() { apr_pool_destroy(pool_); }

void StringHashSet::add(const String& text) {
    if (contains(text)) return;
    const size_t length = static_cast<size_t>(text.length());
    char* key = static_cast<char*>(apr_pmemdup(pool_, text.c_str(), length + 1));
    // The value must not be null: APR takes a null value as a deletion, and contains reads null as
    // absent.
    apr_hash_set(table_, key, static_cast<apr_ssize_t>(length), key);
}

bool StringHashSet::contains(const String& text) const {
    return apr_hash_get(table_, text.c_str(), static_cast<apr_ssize_t>(text.length())) != nullptr;
}

void StringHashSet::clear() {
    apr_pool_clear(pool_);
    table_ = apr_hash_make(pool_);
}

uint32_t StringHashSet::size() const { return apr_hash_count(table_); }

void StringHashSet::members(ArrayList<String>& out) const {
    // A null pool selects the iterator inside the table, so two walks of one set must not overlap.
    for (apr_hash_index_t* at = apr_hash_first(nullptr, table_); at != nullptr; at = apr_hash_next(at)) {
        const void* key = nullptr;
        apr_ssize_t length = 0;
        apr_hash_this(at, &key, &length, nullptr);
        out.add(String(static_cast<const char*>(key), static_cast<int32_t>(length)));
    }
}

String StringHashSet::join(const char* separator) const {
    ArrayList<String> list;
    members(list);
    String text;
    for (uint64_t i = 0; i < list.size(); ++i) {
        if (i > 0) text.append(separator);
        text.append(list.get(i));
    }
    return text;
}

}  // namespace util
