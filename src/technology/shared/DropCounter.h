// The committed records a buffer manager did not deliver, in all and by event type: counted by
// whichever thread drops one (relaxed, written only when a record is dropped), read by any.
#pragma once

#include <atomic>
#include <cstdint>

namespace technology {
namespace shared {

class DropCounter {
public:
    void count(uint32_t eventType) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        byType_[eventType & 0xFF].fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t total() const { return dropped_.load(std::memory_order_relaxed); }
    // 0 for a type outside 0..255.
    uint64_t ofType(int32_t eventType) const {
        if (eventType < 0 || eventType > 255) return 0;
        return byType_[eventType].load(std::memory_order_relaxed);
    }
    // The drops since the last take.
    uint64_t take() {
        const uint64_t total = dropped_.load(std::memory_order_relaxed);
        const uint64_t before = reported_.exchange(total);
        return total > before ? total - before : 0;
    }

private:
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> reported_{0};  // the part of dropped_ already taken
    std::atomic<uint64_t> byType_[256] = {};
};

}  // namespace shared
}  // namespace technology
