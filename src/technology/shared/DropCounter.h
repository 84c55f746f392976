// The committed records a buffer manager did not deliver, in all and by event type: counted by
// whichever thread drops one (relaxed, written only when a record is dropped), read by any.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/event/EventTypes.h"

namespace technology {
namespace shared {

class DropCounter {
public:
    // skippedPath false: a path start that whoever takes its books over counts (the shut-down's
    // drops) is taken with the other records.
    void count(uint32_t eventType, bool skippedPath = true) {
        byType_[eventType & 0xFF].fetch_add(1, std::memory_order_relaxed);
        (skippedPath && agent::communication::event::isPathStart(static_cast<int32_t>(eventType & 0xFF)) ? starts_ : others_).fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t total() const {
        return starts_.load(std::memory_order_relaxed) + others_.load(std::memory_order_relaxed);
    }
    // 0 for a type outside 0..255.
    uint64_t ofType(int32_t eventType) const {
        if (eventType < 0 || eventType > 255) return 0;
        return byType_[eventType].load(std::memory_order_relaxed);
    }
    // The drops since the last take: the path starts (whose paths are skipped) into pathStarts,
    // the other records answered.
    uint64_t take(uint64_t& pathStarts) {
        pathStarts = since(starts_, reportedStarts_);
        return since(others_, reportedOthers_);
    }

private:
    static uint64_t since(const std::atomic<uint64_t>& counted, std::atomic<uint64_t>& reported) {
        const uint64_t total = counted.load(std::memory_order_relaxed);
        const uint64_t before = reported.exchange(total);
        return total > before ? total - before : 0;
    }
    // Every drop in one of two, and the part of each already taken.
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> others_{0};
    std::atomic<uint64_t> reportedStarts_{0};
    std::atomic<uint64_t> reportedOthers_{0};
    std::atomic<uint64_t> byType_[256] = {};
};

}  // namespace shared
}  // namespace technology
