// The method ids of the flow nodes registered so far, by what describes a node's method (type,
// label, message flow, input or not, generic API names or not): read without a lock on every
// node event, added to under a mutex once a method has been registered. The table holds a fixed
// number of methods; beyond that nodes are registered again at each event (the registry answers
// the id it gave).
//
// Threads: find on any thread at any time; add takes the table's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace technology::wsmb {

class NodeMethodTable {
public:
    static constexpr size_t CAPACITY = 4096;  // slots, a power of two
    static constexpr size_t MAX_METHODS = CAPACITY / 2;

    struct Key {
        std::u16string_view type;
        std::u16string_view label;
        std::u16string_view flow;
        bool isInput = false;
        bool generic = false;
    };

    NodeMethodTable() = default;
    ~NodeMethodTable();
    NodeMethodTable(const NodeMethodTable&) = delete;
    NodeMethodTable& operator=(const NodeMethodTable&) = delete;

    // The id kept for key, -1 when there is none.
    int32_t find(const Key& key) const;
    // Keeps id (not negative) for key; nothing when key is there already or the table is full.
    void add(const Key& key, int32_t id);

private:
    struct Entry {
        uint64_t hash;
        std::u16string type;
        std::u16string label;
        std::u16string flow;
        bool isInput;
        bool generic;
        int32_t id;

        bool matches(uint64_t keyHash, const Key& key) const {
            return hash == keyHash && isInput == key.isInput && generic == key.generic && type == key.type &&
                   label == key.label && flow == key.flow;
        }
    };

    static uint64_t hashOf(const Key& key);

    std::atomic<Entry*> slots_[CAPACITY] = {};
    std::mutex mutex_;
    size_t count_ = 0;  // under mutex_
};

}  // namespace technology::wsmb
