// ctest-labels: threads
#include "platform/Thread.h"

#include <apr_time.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ThreadTest, KernelThreadIdsAreDistinctAndMainEqualsProcess) {
    // The test body runs on the process's main thread, whose kernel id is the process id.
    EXPECT_EQ(platform::currentProcessId(), platform::currentThreadId());
    EXPECT_GT(platform::currentProcessId(), 0);
    // Sized before the first thread starts and never grown, because each thread writes through a
    // reference to its own element.
    std::vector<int32_t> ids(4);
    std::vector<std::thread> threads;
    for (int32_t& id : ids) {
        threads.emplace_back([&id] { id = platform::currentThreadId(); });
    }
    // The ids may be read only after the joins, which order the threads' writes before the reads.
    for (std::thread& t : threads) t.join();
    std::set<int32_t> distinct(ids.begin(), ids.end());
    distinct.insert(platform::currentThreadId());
    // Four threads and the main one make five different ids.
    EXPECT_EQ(ids.size() + 1, distinct.size());
}

// The ids are kept between calls; a forked child has its own.
TEST(ThreadTest, AForkedChildReadsItsOwnIds) {
    // Both ids are read before the fork, so values kept by the parent exist for the child to
    // inherit wrongly.
    const int32_t parent = platform::currentProcessId();
    const int32_t thread = platform::currentThreadId();
    const pid_t child = fork();
    if (child == 0) {
        const bool own = platform::currentProcessId() == static_cast<int32_t>(getpid()) &&
                         platform::currentThreadId() == static_cast<int32_t>(syscall(SYS_gettid)) &&
                         platform::currentProcessId() != parent && platform::currentThreadId() != thread;
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent; the verdict travels in the exit status.
        _exit(own ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(parent, static_cast<int32_t>(getpid()));
}

TEST(ThreadTest, SleepLastsAtLeastTheTime) {
    apr_time_t start = apr_time_now();
    platform::sleepMillis(5);
    // APR counts time in microseconds, so 5 ms are 5000.
    EXPECT_GE(apr_time_now() - start, 5000);
    platform::yieldProcessor();
    platform::sleepMillis(0);
}

}  // namespace
