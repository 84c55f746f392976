// ctest-labels: threads
#include "technology/webserver/KeepaliveThread.h"

#include <gtest/gtest.h>

#include <apr_pools.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace {

using technology::ws::KeepaliveThread;

// Each sleep of the keepalive thread moves this clock by one second (and lets the test look).
class SteppingClock : public platform::Clock {
public:
    // Takes whole seconds and keeps microseconds, so 1000 is stored as 1000000000.
    explicit SteppingClock(int64_t startSeconds) : now_(startSeconds * 1000000) {}
    int64_t nowMicros() override { return now_.load(); }
    // The requested length is ignored, so the 39 seconds the first test covers take 39 calls, not
    // 39 real seconds.
    void sleepMicros(int64_t) override {
        now_.fetch_add(1000000);
        std::this_thread::yield();
    }
    int64_t seconds() const { return now_.load() / 1000000; }

private:
    // Atomic because one thread may advance it while another reads it.
    std::atomic<int64_t> now_;
};

// Carries the send times from the callback to the waiting test; mutex_ guards times_ on both
// sides.
class Recorder {
public:
    void record(int64_t when) {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(when);
        changed_.notify_all();
    }
    // The predicate also counts sends recorded before the wait began. Returns false if the bound
    // passes first.
    bool waitFor(size_t count, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return times_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can walk it freely.
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> times_;
};

class KeepaliveThreadTest : public ::testing::Test {
protected:
    KeepaliveThreadTest() { apr_pool_create(&memory_, nullptr); }
    // Runs after the test body's locals are gone, so the pool outlives the KeepaliveThread that
    // uses it.
    ~KeepaliveThreadTest() override { apr_pool_destroy(memory_); }
    apr_pool_t* memory_ = nullptr;
};

TEST_F(KeepaliveThreadTest, RegistersAtStartThenAfterSixThenEveryElevenSeconds) {
    const int64_t t0 = 1000;
    SteppingClock clock(t0);
    Recorder sends;
    // The callback refers to clock and sends, so both are declared first and destroyed last.
    KeepaliveThread keepalive(memory_, nullptr, [&] { sends.record(clock.seconds() - t0); }, clock);
    keepalive.start();
    ASSERT_TRUE(sends.waitFor(5, std::chrono::seconds(30)));
    keepalive.stop();
    const std::vector<int64_t> times = sends.times();
    ASSERT_GE(times.size(), 5u);
    // Only the first five count, since the thread may send again before stop: 0, 0+6=6, then 17,
    // 28 and 39.
    EXPECT_EQ((std::vector<int64_t>{0, 6, 17, 28, 39}), std::vector<int64_t>(times.begin(), times.begin() + 5));
}

// A forked child's master already listens: one registration at once, the next a whole interval
// later.
TEST_F(KeepaliveThreadTest, RestartAfterForkRegistersAtOnceThenEveryElevenSeconds) {
    const int64_t t0 = 1000;
    SteppingClock clock(t0);
    Recorder sends;
    KeepaliveThread keepalive(memory_, nullptr, [&] { sends.record(clock.seconds() - t0); }, clock);
    keepalive.start(KeepaliveThread::Start::AFTER_FORK);
    ASSERT_TRUE(sends.waitFor(3, std::chrono::seconds(30)));
    keepalive.stop();
    const std::vector<int64_t> times = sends.times();
    EXPECT_EQ((std::vector<int64_t>{0, 11, 22}), std::vector<int64_t>(times.begin(), times.begin() + 3));
}

// The behaviour is a time bound: the thread polls every 200 ms, so a stop returns within about
// that; 2 seconds allows for a loaded machine.
TEST_F(KeepaliveThreadTest, StopReturnsWithinThePollInterval) {
    std::atomic<int> sends{0};
    KeepaliveThread keepalive(memory_, nullptr, [&] { sends.fetch_add(1); });
    keepalive.start();
    // Checked without waiting, so the first registration must be complete when start returns.
    EXPECT_EQ(1, sends.load());
    const auto start = std::chrono::steady_clock::now();
    keepalive.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(1, sends.load());
}

}  // namespace
