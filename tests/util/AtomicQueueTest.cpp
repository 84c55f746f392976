// ctest-labels: threads
#include "util/AtomicQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/AprPool.h"

namespace {

void* item(uintptr_t n) { return reinterpret_cast<void*>(n); }

class AtomicQueueTest : public ::testing::Test {
protected:
    util::AprPool pool{static_cast<apr_pool_t*>(nullptr), "AtomicQueueTest"};
};

TEST_F(AtomicQueueTest, FullEmptyNullAndWrapAround) {
    util::AtomicQueue queue(pool.getPool(), 3);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(nullptr, queue.popUnlocked());
    EXPECT_FALSE(queue.push(nullptr));
    for (uintptr_t round = 0; round < 5; ++round) {
        ASSERT_TRUE(queue.push(item(3 * round + 1)));
        ASSERT_TRUE(queue.push(item(3 * round + 2)));
        EXPECT_EQ(2u, queue.size());
        ASSERT_TRUE(queue.push(item(3 * round + 3)));
        // A full ring still tells itself from an empty one.
        EXPECT_EQ(3u, queue.size());
        EXPECT_FALSE(queue.isEmpty());
        EXPECT_FALSE(queue.push(item(99))) << "a full ring refuses and keeps what it holds";
        EXPECT_EQ(3u, queue.size());
        EXPECT_EQ(item(3 * round + 1), queue.popUnlocked());
        EXPECT_EQ(item(3 * round + 2), queue.popUnlocked());
        EXPECT_EQ(item(3 * round + 3), queue.popUnlocked());
        EXPECT_EQ(nullptr, queue.popUnlocked());
        EXPECT_TRUE(queue.isEmpty());
    }
}

// Many threads on the locked end, one on the other: every item arrives exactly once, in the
// order each producer pushed it.
TEST_F(AtomicQueueTest, ManyProducersOneConsumerDeliverEveryItemOnce) {
    constexpr int PRODUCERS = 4;
    constexpr uintptr_t PER_PRODUCER = 20000;
    util::AtomicQueue queue(pool.getPool(), 64, util::AtomicQueue::LOCKED_PUSH);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&queue, p] {
            for (uintptr_t i = 1; i <= PER_PRODUCER; ++i) {
                while (!queue.push(item((static_cast<uintptr_t>(p) << 32) | i))) std::this_thread::yield();
            }
        });
    }
    std::vector<uintptr_t> last(PRODUCERS, 0);
    uintptr_t received = 0;
    bool ordered = true;
    while (received < PRODUCERS * PER_PRODUCER) {
        void* got = queue.popUnlocked();
        if (got == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const uintptr_t value = reinterpret_cast<uintptr_t>(got);
        const uintptr_t producer = value >> 32;
        const uintptr_t sequence = value & 0xFFFFFFFFu;
        ordered = ordered && producer < PRODUCERS && sequence == last[producer] + 1;
        if (producer < PRODUCERS) last[producer] = sequence;
        ++received;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(nullptr, queue.popUnlocked());
}

// One thread on the unlocked push end, many consumers popping under the lock: nothing is taken
// twice and nothing is lost.
TEST_F(AtomicQueueTest, OneProducerManyConsumersTakeEveryItemOnce) {
    constexpr int CONSUMERS = 4;
    constexpr uintptr_t ITEMS = 80000;
    util::AtomicQueue queue(pool.getPool(), 64, util::AtomicQueue::LOCKED_POP);
    std::atomic<uintptr_t> taken{0};
    std::vector<std::atomic<uint8_t>> seen(ITEMS + 1);
    std::atomic<bool> duplicate{false};
    std::vector<std::thread> consumers;
    for (int c = 0; c < CONSUMERS; ++c) {
        consumers.emplace_back([&] {
            while (taken.load() < ITEMS) {
                void* got = queue.pop();
                if (got == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                const uintptr_t value = reinterpret_cast<uintptr_t>(got);
                if (value == 0 || value > ITEMS || seen[value].exchange(1) != 0) duplicate.store(true);
                taken.fetch_add(1);
            }
        });
    }
    for (uintptr_t i = 1; i <= ITEMS; ++i) {
        while (!queue.pushUnlocked(item(i))) std::this_thread::yield();
    }
    for (std::thread& t : consumers) t.join();
    EXPECT_FALSE(duplicate.load());
    EXPECT_EQ(ITEMS, taken.load());
    EXPECT_TRUE(queue.isEmpty());
}

}  // namespace
