// The lock-free method index: lookups while the index grows find every published record under
// its own id and nothing under ids not yet published.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "technology/sdk/SDKMethodIndex.h"
#include "technology/sdk/SDKMethodInfo.h"

namespace {

using technology::sdk::SDKMethodIndex;
using technology::sdk::SDKMethodInfo;

std::unique_ptr<SDKMethodInfo> record(int32_t line) {
    return std::make_unique<SDKMethodInfo>("m", 1, 367, "s", 1, 367, line, "a", 1, 367);
}

TEST(SDKMethodIndexTest, UnknownIdsFindNothing) {
    SDKMethodIndex index;
    for (int32_t id : {0, -1, 1, INT32_MIN, INT32_MAX}) EXPECT_EQ(nullptr, index.find(id)) << id;
    const auto one = record(1);
    index.reserve(1);
    index.publish(1, one.get());
    EXPECT_EQ(one.get(), index.find(1));
    // Reserved room holds nothing until published.
    for (int32_t id : {0, 2, 64, 65, INT32_MAX}) EXPECT_EQ(nullptr, index.find(id)) << id;
}

TEST(SDKMethodIndexTest, ReadersSeeEveryRecordWhileTheIndexGrows) {
    constexpr int32_t COUNT = 20000;
    constexpr int READERS = 3;
    std::vector<std::unique_ptr<SDKMethodInfo>> records;
    for (int32_t id = 1; id <= COUNT; ++id) records.push_back(record(id));
    SDKMethodIndex index;
    std::atomic<int32_t> published{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&] {
            for (int32_t seen = 0; seen < COUNT;) {
                seen = published.load(std::memory_order_acquire);
                for (int32_t id = seen; id >= 1 && id > seen - 64; --id) {
                    const SDKMethodInfo* info = index.find(id);
                    if (info == nullptr || info->getLine() != id) wrong.fetch_add(1);
                }
                const SDKMethodInfo* ahead = index.find(seen + 1);
                // A record one past the count may already be published, never another one.
                if (ahead != nullptr && ahead->getLine() != seen + 1) wrong.fetch_add(1);
            }
        });
    }
    for (int32_t id = 1; id <= COUNT; ++id) {
        index.reserve(id);
        index.publish(id, records[static_cast<size_t>(id - 1)].get());
        published.store(id, std::memory_order_release);
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, wrong.load());
    for (int32_t id = 1; id <= COUNT; ++id) ASSERT_EQ(id, index.find(id)->getLine()) << id;
}

}  // namespace
