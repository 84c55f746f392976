// ctest-labels: threads
#include "platform/Thread.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ThreadTest, KernelThreadIdsAreDistinctAndMainEqualsProcess) {
    // The test body runs on the process's main thread, whose kernel id is the process id.
    EXPECT_EQ(platform::currentProcessId(), platform::currentThreadId());
    EXPECT_GT(platform::currentProcessId(), 0);
    std::vector<int32_t> ids(4);
    std::vector<std::thread> threads;
    for (int32_t& id : ids) {
        threads.emplace_back([&id] { id = platform::currentThreadId(); });
    }
    for (std::thread& t : threads) t.join();
    std::set<int32_t> distinct(ids.begin(), ids.end());
    distinct.insert(platform::currentThreadId());
    EXPECT_EQ(ids.size() + 1, distinct.size());
}

TEST(ThreadTest, SleepLastsAtLeastTheTime) {
    apr_time_t start = apr_time_now();
    platform::sleepMillis(5);
    EXPECT_GE(apr_time_now() - start, 5000);
    platform::yieldProcessor();
    platform::sleepMillis(0);
}

}  // namespace
