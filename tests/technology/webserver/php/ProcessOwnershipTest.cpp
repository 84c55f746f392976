// ctest-labels: threads
// The process ownership check: in the owning process nothing happens; in a new process exactly
// one request thread takes the state over, the others wait until it has, and a take-over that
// fails still releases them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "technology/webserver/php/ProcessOwnership.h"

namespace {

using technology::php::ProcessOwnership;

TEST(ProcessOwnershipTest, TheOwnerPassesWithoutTakingOver) {
    ProcessOwnership ownership;
    // The ids are plain numbers passed in by the test, so a "new process" is simulated by calling
    // check with a number other than the claimed one; no real fork is involved.
    ownership.claim(100);
    int takeOvers = 0;
    for (int i = 0; i < 3; ++i) ownership.check(100, [&] { ++takeOvers; });
    EXPECT_EQ(takeOvers, 0);
    EXPECT_EQ(ownership.owner(), 100u);
}

TEST(ProcessOwnershipTest, InANewProcessOneThreadTakesOverWhileTheOthersWait) {
    ProcessOwnership ownership;
    ownership.claim(100);
    std::atomic<int> takeOvers{0};
    std::atomic<bool> release{false};
    std::atomic<int> returned{0};
    std::atomic<int> returnedDuringTakeOver{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            // Whichever thread wins runs this callback and is held in it until release is set,
            // which keeps the take-over open while the other five call check.
            ownership.check(200, [&] {
                ++takeOvers;
                while (!release.load()) std::this_thread::yield();
                // Sampled while the take-over is still running: a waiter let through early would
                // already have raised returned, so the value must be 0.
                returnedDuringTakeOver = returned.load();
            });
            ++returned;
        });
    }
    ASSERT_TRUE(testsupport::eventually([&] { return takeOvers.load() == 1; }));
    release = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(takeOvers.load(), 1);
    EXPECT_EQ(returnedDuringTakeOver.load(), 0);
    EXPECT_EQ(returned.load(), 6);
    EXPECT_EQ(ownership.owner(), 200u);
    // The id now matches the new owner, so the callback must not run and the count stays at 1.
    ownership.check(200, [&] { ++takeOvers; });
    EXPECT_EQ(takeOvers.load(), 1);
}

TEST(ProcessOwnershipTest, AFailedTakeOverStillMakesTheProcessTheOwner) {
    ProcessOwnership ownership;
    ownership.claim(100);
    // The exception reaches the caller of check, yet ownership has already moved to 300, so the
    // next check neither blocks nor retries the take-over.
    EXPECT_THROW(ownership.check(300, [] { throw std::runtime_error("core"); }), std::runtime_error);
    EXPECT_EQ(ownership.owner(), 300u);
    int takeOvers = 0;
    ownership.check(300, [&] { ++takeOvers; });
    EXPECT_EQ(takeOvers, 0);
}

}  // namespace
