// ctest-labels: threads
#include "util/AtomicReadWriteLock.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "util/AutoLock.h"

namespace {

// Polls until condition holds; false after a generous limit (a hang, not a timing target).
bool eventually(const std::function<bool()>& condition) {
    // APR times are in microseconds, so the limit is ten seconds from now.
    apr_time_t limit = apr_time_now() + 10 * APR_USEC_PER_SEC;
    while (!condition()) {
        if (apr_time_now() > limit) return false;
        platform::sleepMillis(1);
    }
    return true;
}

TEST(AtomicReadWriteLockTest, WaitingWriterKeepsNewReadersOut) {
    util::AtomicReadWriteLock lock;
    EXPECT_STREQ("AtomicReadWriteLock", lock.getName());
    lock.readLock();
    // A reader adds 2 to the state and a writer sets the lowest bit: 2 is one reader, 4 is two, 1
    // is a writer, and 3 is a reader inside with a writer waiting.
    EXPECT_EQ(2u, lock.getState());

    std::atomic<bool> writerInside{false};
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        lock.lock();
        writerInside.store(true);
        // Keeps the writer inside for a while between the two flags, so a reader let in alongside
        // it would most likely still read writerDone as false.
        platform::sleepMillis(5);
        writerDone.store(true);
        lock.unlock();
    });
    ASSERT_TRUE(eventually([&] { return lock.getState() == 3u; }));  // reader in, writer claimed
    EXPECT_FALSE(writerInside.load());

    std::atomic<bool> readerInside{false};
    std::atomic<bool> readerSawWriterDone{false};
    std::thread reader([&] {
        lock.readLock();
        // Read while holding the read lock: true shows that this reader got in after the writer
        // had finished.
        readerSawWriterDone.store(writerDone.load());
        readerInside.store(true);
        lock.readUnlock();
    });
    // Gives the new reader time to try. It must stay out although only a reader is inside, because
    // the writer has already claimed the lock.
    platform::sleepMillis(20);
    EXPECT_FALSE(readerInside.load());
    EXPECT_FALSE(writerInside.load());

    lock.readUnlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerInside.load());
    EXPECT_TRUE(readerSawWriterDone.load());
    EXPECT_EQ(0u, lock.getState());
}

TEST(AtomicReadWriteLockTest, ReadersShareAndWritersExclude) {
    util::AtomicReadWriteLock lock;
    lock.readLock();
    lock.readLock();
    EXPECT_EQ(4u, lock.getState());
    lock.readUnlock();
    lock.readUnlock();

    // Writers move both halves together; readers must never see them apart.
    int64_t first = 0;
    int64_t second = 0;
    // Readers run in parallel, so their mismatch counter is atomic, while first and second rely on
    // the lock alone.
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                util::AutoLock<util::AtomicReadWriteLock> held(&lock, true);
                ++first;
                ++second;
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                util::AutoReadLock<util::AtomicReadWriteLock> held(&lock, true);
                if (first != second) torn.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, torn.load());
    // Two writers with 5000 rounds each; a lower sum would mean that two writers had overlapped.
    EXPECT_EQ(10000, first);
    EXPECT_EQ(10000, second);
    EXPECT_EQ(0u, lock.getState());
}

}  // namespace
