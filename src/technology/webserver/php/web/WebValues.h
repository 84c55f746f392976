// Reading the engine's values as the web sensors need them: array elements in order, by string
// or integer key, and texts.
#pragma once

#include <string>

#include "platform/host/Zend5.h"

namespace technology::php::webvalues {

namespace zend = platform::host::zend;

// The value of a value table's element (null when it has none).
inline zend::zval* elementValue(const zend::Bucket& bucket) {
    return bucket.data != nullptr ? *static_cast<zend::zval**>(bucket.data) : nullptr;
}

inline const zend::HashTable* arrayOf(const zend::zval* value) {
    return value != nullptr && value->type == zend::IS_ARRAY ? static_cast<const zend::HashTable*>(value->value.ht)
                                                             : nullptr;
}

inline bool isText(const zend::zval* value) { return value != nullptr && value->type == zend::IS_STRING; }

inline std::string textOf(const zend::zval& value) {
    if (value.value.str.val == nullptr || value.value.str.len <= 0) return std::string();
    return std::string(value.value.str.val, static_cast<size_t>(value.value.str.len));
}

// The element under the string key (null when missing).
zend::zval* find(const zend::HashTable& table, const char* key, const zend::EngineLayout& layout);

}  // namespace technology::php::webvalues
