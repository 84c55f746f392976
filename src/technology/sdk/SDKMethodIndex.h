// The method records by id for readers that take no lock: the entry and exit events look their
// method up here, so that a thread holding the transformation lock (get_method_id waits for the
// collector's answer under it) does not hold up every other thread's events.
//
// Ids are dense from 1 and records are never removed while the index lives, so the index is an
// array of record pointers. It grows by publishing a larger copy; the arrays it replaced stay
// allocated until the index is destroyed, because a reader may still be looking into one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace technology::sdk {

class SDKMethodInfo;

class SDKMethodIndex {
public:
    SDKMethodIndex() = default;
    ~SDKMethodIndex();
    SDKMethodIndex(const SDKMethodIndex&) = delete;
    SDKMethodIndex& operator=(const SDKMethodIndex&) = delete;

    // The record published for id, or null (unknown or not yet published). Any thread, no lock.
    SDKMethodInfo* find(int32_t id) const {
        if (id <= 0) return nullptr;
        const Table* table = current_.load(std::memory_order_acquire);
        if (table == nullptr || static_cast<uint64_t>(id) > table->capacity) return nullptr;
        return table->slots[id - 1].load(std::memory_order_acquire);
    }

    // Makes room for id; the only step that can fail (std::bad_alloc), so a caller reserves
    // before it changes anything else. Writers are serialised by the caller.
    void reserve(int32_t id);
    // Publishes a fully built record under a reserved id. Never throws.
    void publish(int32_t id, SDKMethodInfo* info) {
        current_.load(std::memory_order_relaxed)->slots[id - 1].store(info, std::memory_order_release);
    }

private:
    struct Table {
        explicit Table(uint64_t n) : capacity(n), slots(new std::atomic<SDKMethodInfo*>[n]) {
            for (uint64_t i = 0; i < n; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
        }
        uint64_t capacity;
        std::unique_ptr<std::atomic<SDKMethodInfo*>[]> slots;
    };

    std::atomic<Table*> current_{nullptr};
    // Every table made, the current one last; freed by the destructor only.
    std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace technology::sdk
