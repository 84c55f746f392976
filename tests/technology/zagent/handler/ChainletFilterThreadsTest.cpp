// ctest-labels: threads
// The chainlet filter under several reader threads, each with paths of its own: every linked
// path is counted once, every tracked path and child tag goes with its end, and the children of
// thinned paths are refused whatever thread announced their tag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "agent/LinkId.h"
#include "technology/zagent/handler/ChainletFilter.h"
#include "technology/zagent/protocol/osr/communication/MessageHeader.h"

namespace {

class Message : public zagent::protocol::osr::communication::MessageHeader {
public:
    Message(int32_t type, uint32_t path) : type_(type) {
        const uint8_t id[PATH_ID_SIZE] = {0,
                                          0,
                                          0,
                                          0,
                                          static_cast<uint8_t>(path >> 24),
                                          static_cast<uint8_t>(path >> 16),
                                          static_cast<uint8_t>(path >> 8),
                                          static_cast<uint8_t>(path)};
        setHeader(static_cast<int32_t>(zagent::protocol::osr::communication::MESSAGE_HEADER_SIZE), 7, id);
    }
    int32_t getType() const override { return type_; }

private:
    int32_t type_;
};

TEST(ChainletFilterThreadsTest, ConcurrentPathsKeepTheirOwnState) {
    zagent::handler::setKeepPercentage(50000);
    zagent::handler::ChainletFilterHandler filter(nullptr);
    constexpr uint32_t THREADS = 4;
    constexpr uint32_t PATHS = 400;
    std::atomic<uint32_t> thinned{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < PATHS; ++i) {
                const uint32_t parent = (t << 20) | (i << 1);
                const uint32_t child = parent | 1;
                const uint32_t tag = parent;
                const agent::LinkId link(&tag, sizeof tag, false, false);
                const Message start(52, parent), insert(53, parent), enter(20, parent), end(51, parent);
                const Message childStart(52, child), childEnd(51, child);
                filter.accept(&start, nullptr);
                filter.accept(&enter, nullptr);
                filter.accept(&insert, &link);
                // The child of a thinned parent is refused uncounted; of a whole one it is a new path.
                const bool childPasses = filter.accept(&childStart, &link);
                filter.accept(&childEnd, nullptr);
                if (!childPasses) ++thinned;
                filter.accept(&end, nullptr);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const uint32_t counted = filter.getFilter().getPassed() + filter.getFilter().getFiltered();
    EXPECT_EQ(THREADS * PATHS * 2 - thinned.load(), counted);
    EXPECT_GT(thinned.load(), 0u);
    EXPECT_EQ(0u, filter.getTrackedCount());
    zagent::handler::setKeepPercentage(100000);
}

}  // namespace
