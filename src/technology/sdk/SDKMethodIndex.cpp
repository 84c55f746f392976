/*
 * Grows the method lookup array by filling a larger copy and then publishing it, so readers
 * without a lock see either the old table or the complete new one.
 */
#include "technology/sdk/SDKMethodIndex.h"

namespace technology::sdk {

namespace {
constexpr uint64_t INITIAL_CAPACITY = 64;
}

SDKMethodIndex::~SDKMethodIndex() = default;

void SDKMethodIndex::reserve(int32_t id) {
    if (id <= 0) return;
    Table* old = current_.load(std::memory_order_relaxed);
    if (old != nullptr && static_cast<uint64_t>(id) <= old->capacity) return;
    // Capacity doubles from 64, so id 65 gives 128 and id 300 gives 512.
    uint64_t capacity = old != nullptr ? old->capacity : INITIAL_CAPACITY;
    while (capacity < static_cast<uint64_t>(id)) capacity *= 2;
    // Taking the vector's room first means push_back cannot throw after the table is built.
    tables_.reserve(tables_.size() + 1);
    auto table = std::make_unique<Table>(capacity);
    if (old != nullptr) {
        for (uint64_t i = 0; i < old->capacity; ++i) {
            table->slots[i].store(old->slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
    Table* published = table.get();
    tables_.push_back(std::move(table));
    current_.store(published, std::memory_order_release);
}

}  // namespace technology::sdk
