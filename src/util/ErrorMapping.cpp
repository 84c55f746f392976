/*
 * Keeps status texts in a runtime hash table; the table, its keys and the texts share one pool and
 * live as long as the object.
 */
#include "util/ErrorMapping.h"

#include <apr_strings.h>

namespace util {

ErrorMapping::ErrorMapping()
    : pool_(static_cast<apr_pool_t*>(nullptr), "ErrorMapping_mpMemoryPool"),
      table_(apr_hash_make(pool_.getPool())) {}

bool ErrorMapping::add(int32_t status, const char* text) {
    if (text == nullptr || getMessage(status) != nullptr) return false;
    // The table keeps the key's pointer, not its bytes, so the address of the parameter would
    // dangle after the return.
    int32_t* key = static_cast<int32_t*>(apr_palloc(pool_.getPool(), sizeof(int32_t)));
    *key = status;
    apr_hash_set(table_, key, sizeof(int32_t), apr_pstrdup(pool_.getPool(), text));
    return true;
}

const char* ErrorMapping::getMessage(int32_t status) const {
    return static_cast<const char*>(apr_hash_get(table_, &status, sizeof(int32_t)));
}

}  // namespace util
