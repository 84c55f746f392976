// The thread-to-metric table of the data collector: look-ups, the listing of its pairs, the
// replacement from a thread-mapping message's table, and a replacement while another thread
// copies and looks up.
// ctest-labels: threads
#include "technology/zagent/base/ZAgentThreadMapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using zagent::base::ZAgentThreadMapper;

TEST(ZAgentThreadMapperTest, LookupListingAndReplacement) {
    ZAgentThreadMapper table;
    EXPECT_EQ(0u, table.lookup(0x7F001000));  // never mapped
    table.setMapping(0x7F001000, 69);
    table.setMapping(0x00000010, 70);
    table.setMapping(0x7F001000, 71);  // replaced
    EXPECT_EQ(71u, table.lookup(0x7F001000));
    EXPECT_EQ((std::vector<uint64_t>{0x0000001000000046ULL, 0x7F00100000000047ULL}), table.getMappings());

    ZAgentThreadMapper message;
    message.setMapping(0xA0, 80);
    table.replaceFrom(message);
    EXPECT_EQ(message.getMappings(), table.getMappings());
    EXPECT_EQ(0u, table.lookup(0x7F001000));

    table.replaceFrom(ZAgentThreadMapper());
    EXPECT_TRUE(table.getMappings().empty());
    table.replaceFrom(table);  // itself: unchanged
    EXPECT_TRUE(table.getMappings().empty());
}

TEST(ZAgentThreadMapperTest, ReplacedWhileCopied) {
    ZAgentThreadMapper table;
    ZAgentThreadMapper even;
    ZAgentThreadMapper odd;
    for (uint32_t i = 0; i < 64; ++i) (i % 2 == 0 ? even : odd).setMapping(i, 1000 + i);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 2000; ++round) table.replaceFrom(round % 2 == 0 ? even : odd);
        done = true;
    });
    bool consistent = true;
    do {
        // Every pair a copy sees belongs to one of the two tables.
        ZAgentThreadMapper copy(table);
        for (uint64_t pair : copy.getMappings()) consistent = consistent && 1000 + (pair >> 32) == (pair & 0xFFFFFFFF);
        const uint32_t three = table.lookup(3);
        consistent = consistent && (three == 0 || three == 1003);
    } while (!done);
    writer.join();
    EXPECT_TRUE(consistent);
}

}  // namespace
