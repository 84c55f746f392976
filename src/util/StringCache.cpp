/*
 * Keeps one heap copy of each distinct text in an APR hash table and counts the references to it.
 * Both intern and release first turn the caller's length into a real byte count and then look the
 * text up by its bytes, so a text is given back by content, not by pointer. The pool holds the
 * table, while entries and copies come from the C heap and are freed singly.
 */
#include "util/StringCache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/Memory.h"

namespace util {

namespace {

// A length of -1 means zero-terminated; false for null text or a length below -1.
bool resolveLength(const char* text, int32_t* length) {
    if (text == nullptr || *length < -1) return false;
    if (*length == -1) {
        const size_t n = std::strlen(text);
        // Keeps the cast below within int32_t: 0x7FFFFFFE bytes still fit, one more is refused.
        if (n >= 0x7FFFFFFF) return false;
        *length = static_cast<int32_t>(n);
    }
    return true;
}

}  // namespace

StringCache::StringCache(apr_pool_t* parent)
    : pool_(parent, "StringCache_mpMemoryPool"), table_(apr_hash_make(pool_.getPool())) {}

StringCache::~StringCache() {
    // A null pool makes APR walk with the iterator inside the table. The walk does not read the
    // keys, so each copy can be freed on the way.
    for (apr_hash_index_t* index = apr_hash_first(nullptr, table_); index != nullptr;
         index = apr_hash_next(index)) {
        void* value = nullptr;
        apr_hash_this(index, nullptr, nullptr, &value);
        Entry* entry = static_cast<Entry*>(value);
        std::free(entry->copy);
        std::free(entry);
    }
    // The table goes with the pool; clearing it here would compare keys just freed.
}

StringCache::Entry* StringCache::find(const char* text, int32_t length) const {
    return static_cast<Entry*>(apr_hash_get(table_, text, length));
}

const char* StringCache::intern(const char* text, int32_t length) {
    if (!resolveLength(text, &length) || length == 0x7FFFFFFF) return nullptr;
    Entry* entry = find(text, length);
    if (entry != nullptr) {
        ++entry->references;
        ++hits_;
        return entry->copy;
    }
    char* copy = static_cast<char*>(xmalloc(static_cast<size_t>(length) + 1));
    std::memcpy(copy, text, static_cast<size_t>(length));
    // The source need not end at length, so the terminator is added here: "abcdef" with length 3
    // is stored as "abc" in four bytes.
    copy[length] = '\0';
    try {
        entry = static_cast<Entry*>(xmalloc(sizeof(Entry)));
    } catch (...) {
        std::free(copy);
        throw;
    }
    entry->references = 1;
    entry->length = length;
    entry->copy = copy;
    // The key is the copy itself, so it lives exactly as long as the entry.
    apr_hash_set(table_, copy, length, entry);
    ++count_;
    totalBytes_ += static_cast<uint32_t>(length) + 1;
    return copy;
}

void StringCache::release(const char* text, int32_t length) {
    if (!resolveLength(text, &length)) return;
    Entry* entry = find(text, length);
    if (entry == nullptr) return;
    if (--entry->references > 0) return;
    // Unlinked before the frees, because the table compares key bytes and the key is the copy
    // itself.
    apr_hash_set(table_, entry->copy, entry->length, nullptr);
    --count_;
    totalBytes_ -= static_cast<uint32_t>(entry->length) + 1;
    std::free(entry->copy);
    std::free(entry);
}

}  // namespace util
