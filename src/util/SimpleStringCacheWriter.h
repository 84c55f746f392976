// A SimpleStringCache with the rule for writing a text into an event buffer: a known text is its
// id (16 bits); a new one is -1, its new id and the text as UTF-8 (tag 1209, length, at most
// 32767 characters). Buffer is the event buffer type (agent::communication::EventBuffer).
#pragma once

#include <apr_pools.h>

#include "util/SimpleStringCache.h"
#include "util/String.h"

namespace util {

template <typename Buffer>
class SimpleStringCacheWriter : public SimpleStringCache {
public:
    static constexpr int32_t MAX_CHARACTERS = 32767;

    explicit SimpleStringCacheWriter(apr_pool_t* pool) : SimpleStringCache(pool) {}

    // A null text is written as the empty text. When writing the definition throws (no further
    // chunk, invalid UTF-8), the new id is forgotten again so that a later write defines the text
    // anew; the exception propagates.
    void writeString(Buffer& buffer, const char* text) {
        const String key(text != nullptr ? text : "");
        const Id known = find(key);
        if (known != NO_ID) {
            buffer.putShort(known);
            return;
        }
        const Id id = add(key);
        try {
            buffer.putShort(NO_ID);
            buffer.putShort(id);
            buffer.putUTF8(key.c_str(), MAX_CHARACTERS);
        } catch (...) {
            forget(key, id);
            throw;
        }
    }
};

}  // namespace util
