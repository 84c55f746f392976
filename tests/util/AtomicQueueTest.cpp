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

// A few items circulate as the buffer manager's chunks do: taken from a ring whose consumers pop
// under the lock, handed back through a ring whose producers push under it, and put back by the
// one thread on the unlocked ends. Neither ring ever holds more than those few, so a size above
// that (a popper overtaking the pusher's index, or the indices read apart) is wrong; it once made
// an empty pool look full.
TEST_F(AtomicQueueTest, SizeNeverAnswersMoreThanTheRingHolds) {
    constexpr uintptr_t ITEMS = 2;
    constexpr int TAKERS = 3;
    constexpr uint32_t ROUNDS = 100000;
    util::AtomicQueue free(pool.getPool(), 1024, util::AtomicQueue::LOCKED_POP);
    util::AtomicQueue back(pool.getPool(), 1024, util::AtomicQueue::LOCKED_PUSH);
    for (uintptr_t i = 1; i <= ITEMS; ++i) ASSERT_TRUE(free.pushUnlocked(item(i)));
    std::atomic<uint32_t> worst{0};
    std::atomic<int> running{TAKERS};
    auto note = [&worst](uint32_t size) {
        uint32_t seen = worst.load();
        while (size > seen && !worst.compare_exchange_weak(seen, size)) {
        }
    };
    std::vector<std::thread> takers;
    for (int t = 0; t < TAKERS; ++t) {
        takers.emplace_back([&] {
            for (uint32_t taken = 0; taken < ROUNDS;) {
                note(free.size());
                void* got = free.pop();
                note(free.size());
                if (got == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                ++taken;
                while (!back.push(got)) std::this_thread::yield();
                note(back.size());
            }
            running.fetch_sub(1);
        });
    }
    uintptr_t recycled = 0;
    while (running.load() > 0 || !back.isEmpty()) {
        void* got = back.popUnlocked();
        note(back.size());
        if (got == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ++recycled;
        ASSERT_TRUE(free.pushUnlocked(got));
        note(free.size());
    }
    for (std::thread& t : takers) t.join();
    EXPECT_LE(worst.load(), ITEMS);
    EXPECT_EQ(uint64_t{TAKERS} * ROUNDS, recycled);
    EXPECT_EQ(ITEMS, free.size());
    EXPECT_EQ(0u, back.size());
}

}  // namespace
