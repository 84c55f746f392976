// ctest-labels: threads
// SIGINT and SIGTERM sent to the process reach the console handler on its own thread however
// busy the other threads are, since every thread started after the installation blocks them; a
// forked child runs with the signal actions and mask of before.
#include "platform/ConsoleControl.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the handler has recorded, shared between its thread and the test's thread under the mutex.
// It is global because the handler is a plain function without a context argument.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> events;
    std::vector<std::string> threadNames;
};
Seen seen;

// Runs on the thread that delivers the event and notes that thread's name with it, so events and
// threadNames stay the same length and match by index.
bool record(int32_t event) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.events.push_back(event);
    seen.threadNames.emplace_back(name);
    seen.changed.notify_all();
    return true;
}

// Returns true once at least count events are recorded, also when they came before the call, and
// false after 30 seconds.
bool waitForEvents(size_t count) {
    std::unique_lock<std::mutex> lock(seen.mutex);
    return seen.changed.wait_for(lock, std::chrono::seconds(30), [count] { return seen.events.size() >= count; });
}

// With a null set, pthread_sigmask changes nothing and just reports the calling thread's mask.
bool blocksBoth() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

class ConsoleControlTest : public ::testing::Test {
protected:
    // The record is shared by all tests of this file, so each starts by emptying it.
    void SetUp() override {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.events.clear();
        seen.threadNames.clear();
    }
    // Runs after a failed assertion too, so no handler stays installed for the next test. After
    // the removal test it is a second removal.
    void TearDown() override { platform::console::removeControlHandler(); }
};

TEST_F(ConsoleControlTest, SignalsToTheProcessReachTheHandlerThreadWhileOtherThreadsAreBusy) {
    // The mask must start open; otherwise threads that inherit it would count as blocking without
    // the handler having done anything.
    ASSERT_FALSE(blocksBoth());
    ASSERT_EQ(0, platform::console::setControlHandler(&record));
    std::atomic<bool> stop{false};
    std::atomic<int> blocking{0};
    std::vector<std::thread> busy;
    constexpr int BUSY = 4;
    for (int i = 0; i < BUSY; ++i) {
        busy.emplace_back([&] {
            // A new thread inherits the mask of its creator, here the thread that installed the
            // handler.
            if (blocksBoth()) ++blocking;
            uint64_t spins = 0;
            while (!stop.load(std::memory_order_relaxed)) ++spins;
        });
    }
    constexpr int SIGNALS = 20;
    for (int i = 0; i < SIGNALS; ++i) {
        ASSERT_EQ(0, kill(getpid(), i % 2 == 0 ? SIGTERM : SIGINT));
        // Each signal is waited for before the next is sent. Ordinary signals do not queue: a
        // second SIGTERM sent while one is pending would merge with it, and the count would stay
        // below 20.
        ASSERT_TRUE(waitForEvents(static_cast<size_t>(i) + 1)) << "signal " << i << " was not handled";
    }
    stop = true;
    for (std::thread& thread : busy) thread.join();
    EXPECT_EQ(BUSY, blocking.load());
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(static_cast<size_t>(SIGNALS), seen.events.size());
    for (int i = 0; i < SIGNALS; ++i) {
        // Even positions were SIGTERM and arrive as CLOSE, odd ones SIGINT and arrive as CTRL_C,
        // in the order sent.
        EXPECT_EQ(i % 2 == 0 ? platform::console::CLOSE : platform::console::CTRL_C, seen.events[i]) << i;
        EXPECT_EQ("consoleControl", seen.threadNames[i]) << i;
    }
}

TEST_F(ConsoleControlTest, RemovalGivesTheInstallingThreadItsMaskBack) {
    ASSERT_EQ(0, platform::console::setControlHandler(&record));
    EXPECT_TRUE(blocksBoth());
    platform::console::removeControlHandler();
    EXPECT_FALSE(blocksBoth());
    // The removal has to put back the action as well as the mask; a null new action makes
    // sigaction just report the current one.
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(SIG_DFL, action.sa_handler);
}

// Before exec the child still runs this program's code; a SIGTERM to it must not reach the
// parent's handler through the inherited pipe, nor wait blocked forever.
TEST_F(ConsoleControlTest, AForkedChildRunsWithTheActionsAndTheMaskOfBefore) {
    ASSERT_EQ(0, platform::console::setControlHandler(&record));
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        struct sigaction terminate {};
        struct sigaction interrupt {};
        sigaction(SIGTERM, nullptr, &terminate);
        sigaction(SIGINT, nullptr, &interrupt);
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        const bool clean = terminate.sa_handler == SIG_DFL && interrupt.sa_handler == SIG_DFL &&
                           sigismember(&mask, SIGTERM) == 0 && sigismember(&mask, SIGINT) == 0;
        // _exit ends the child without running the test framework's remaining work or flushing
        // output buffers copied from the parent.
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The fork and the child's end left no event in the parent's record.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events.empty());
}

}  // namespace
