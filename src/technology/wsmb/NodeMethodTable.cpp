/*
 * Implements an append-only hash table with open addressing: find and add hash a key alike and
 * probe from the same slot, wrapping at the end. A slot changes once, from null to an entry, and
 * stays so until the destructor. That is why a reader may stop at the first null and use an entry
 * without a lock.
 */
#include "technology/wsmb/NodeMethodTable.h"

namespace technology::wsmb {

NodeMethodTable::~NodeMethodTable() {
    for (std::atomic<Entry*>& slot : slots_) delete slot.load(std::memory_order_relaxed);
}

uint64_t NodeMethodTable::hashOf(const Key& key) {
    // FNV-1a over the three texts, each ended by a zero, and the two flags.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint32_t unit) {
        hash ^= unit;
        hash *= 1099511628211ull;
    };
    for (std::u16string_view text : {key.type, key.label, key.flow}) {
        for (char16_t c : text) mix(c);
        // Without this zero, type "ab" with label "c" would hash like type "a" with label "bc".
        mix(0);
    }
    mix(key.isInput ? 1 : 2);
    mix(key.generic ? 1 : 2);
    return hash;
}

int32_t NodeMethodTable::find(const Key& key) const {
    const uint64_t hash = hashOf(key);
    for (size_t i = 0; i < CAPACITY; ++i) {
        // The mask replaces a modulo: from slot 4095 the next probe is slot 0. Acquire pairs with
        // the release in add, so the entry's fields are complete when its pointer is seen.
        const Entry* entry = slots_[(hash + i) & (CAPACITY - 1)].load(std::memory_order_acquire);
        if (entry == nullptr) return -1;
        if (entry->matches(hash, key)) return entry->id;
    }
    return -1;
}

void NodeMethodTable::add(const Key& key, int32_t id) {
    if (id < 0) return;
    const uint64_t hash = hashOf(key);
    std::lock_guard<std::mutex> lock(mutex_);
    // At most half the slots are filled, so a probe for a missing key meets a null slot.
    if (count_ >= MAX_METHODS) return;
    for (size_t i = 0; i < CAPACITY; ++i) {
        std::atomic<Entry*>& slot = slots_[(hash + i) & (CAPACITY - 1)];
        const Entry* entry = slot.load(std::memory_order_relaxed);
        if (entry != nullptr) {
            if (entry->matches(hash, key)) return;
            continue;
        }
        slot.store(new Entry{hash, std::u16string(key.type), std::u16string(key.label), std::u16string(key.flow),
                             key.isInput, key.generic, id},
                   std::memory_order_release);
        ++count_;
        return;
    }
}

}  // namespace technology::wsmb
