// A fault that recurs (every reconnect meets it again) is logged once per episode: first()
// answers true for its first occurrence and counts the others; end() closes the episode once
// things went well again and answers how often the fault repeated, for the caller to log.
// Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace util {

class FaultEpisode {
public:
    bool first() { return count_.fetch_add(1, std::memory_order_relaxed) == 0; }
    uint32_t end() {
        if (count_.load(std::memory_order_relaxed) == 0) return 0;
        const uint32_t count = count_.exchange(0, std::memory_order_relaxed);
        return count > 1 ? count - 1 : 0;
    }

private:
    std::atomic<uint32_t> count_{0};
};

}  // namespace util
