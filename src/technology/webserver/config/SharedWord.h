// Fetch-and-increment on 32-bit words that several processes share through a mapped segment.
//
// Threads and processes: every operation is one atomic step on the word (sequentially
// consistent); a word may be used by any number of threads of any number of processes.
#pragma once

#include <cstdint>

namespace technology::ws::config {

// The word's old value after an atomic increment. An old value of 0x7FFFFFFF or more resets the
// word to 0 and the increment is repeated; with skipZero an old value of 0 is skipped too. 0
// without a word.
inline uint32_t nextWrapping(uint32_t* word, bool skipZero = false) {
    if (word == nullptr) return 0;
    for (;;) {
        const uint32_t old = __atomic_fetch_add(word, 1U, __ATOMIC_SEQ_CST);
        if (old >= 0x7FFFFFFFU) {
            __atomic_store_n(word, 0U, __ATOMIC_SEQ_CST);
            continue;
        }
        if (skipZero && old == 0) continue;
        return old;
    }
}

inline uint32_t loadWord(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
inline void storeWord(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

}  // namespace technology::ws::config
