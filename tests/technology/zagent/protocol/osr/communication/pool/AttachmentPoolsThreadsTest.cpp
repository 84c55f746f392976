// ctest-labels: threads
// An attachment pool whose attachments are taken on one thread and given back on another (the
// address space's reader takes, the sender of the path gives back): every attachment comes back
// once and the pool's list of those out stays whole.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "technology/zagent/protocol/osr/communication/pool/AttachmentPools.h"

namespace {

namespace pool = zagent::protocol::osr::communication::pool;

TEST(AttachmentPoolsThreadsTest, ReleasesFromAnotherThreadKeepThePoolWhole) {
    pool::SqlNodeAttachmentPool sql(nullptr, 8);
    constexpr int COUNT = 20000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<agent::Attachment*> handed;
    std::atomic<int> refused{0};
    std::thread releaser([&] {
        for (int released = 0; released < COUNT; ++released) {
            agent::Attachment* attachment = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !handed.empty(); });
                attachment = handed.front();
                handed.pop_front();
            }
            if (!attachment->release()) refused.fetch_add(1);
        }
    });
    // The taking thread also gives some back itself, as a path that ends on its reader does.
    for (int taken = 0; taken < COUNT; ++taken) {
        agent::Attachment* own = sql.acquire();
        agent::Attachment* passed = sql.acquire();
        EXPECT_TRUE(own->release());
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed.push_back(passed);
        }
        ready.notify_one();
    }
    releaser.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(0u, sql.getOutstandingCount());
}

}  // namespace
