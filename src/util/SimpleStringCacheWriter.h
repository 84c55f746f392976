// A SimpleStringCache with the rule for writing a text into an event buffer: a known text is its
// id (16 bits); a new one is -1, its new id and the text as UTF-8 (tag 1209, length, at most
// 32767 characters). Buffer is the event buffer type (agent::communication::EventBuffer).
//
// The collector knows the ids of one event connection only: invalidateAll (any thread) makes
// every writer of the process forget its texts before its next write, so that each text is
// defined again on the new connection.
#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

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
        const uint64_t generation = connectionGeneration().load(std::memory_order_acquire);
        if (seen_.exchange(generation, std::memory_order_relaxed) != generation) clear();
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

    static void invalidateAll() { connectionGeneration().fetch_add(1, std::memory_order_acq_rel); }

private:
    static std::atomic<uint64_t>& connectionGeneration() {
        static std::atomic<uint64_t> generation{0};
        return generation;
    }

    std::atomic<uint64_t> seen_{connectionGeneration().load(std::memory_order_acquire)};
};

}  // namespace util
