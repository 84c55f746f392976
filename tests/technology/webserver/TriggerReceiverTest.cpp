// ctest-labels: threads
// The module's trigger receiver: one report per change of the trigger word however many changes
// fall into one period, none while the word stays 0, and a stop within one step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "support/agent/ClassicTestAgent.h"
#include "technology/webserver/TriggerReceiver.h"

namespace {

using technology::ws::TriggerReceiver;
using technology::ws::TriggerReceiverThread;

class CountingMetrics : public technology::ws::config::Triggerable {
public:
    void trigger() override { reports.fetch_add(1); }
    std::atomic<int> reports{0};
};

// The trigger word as the test sets it, and how often the receiver has read it.
struct Word {
    TriggerReceiver::Source source() {
        return [this] {
            std::lock_guard<std::mutex> guard(mutex);
            polls.fetch_add(1);
            return value;
        };
    }
    void set(uint32_t next) {
        std::lock_guard<std::mutex> guard(mutex);
        value = next;
    }
    // Waits until the receiver has read the word count more times.
    bool waitForPolls(int count) {
        const int target = polls.load() + count;
        return testsupport::waitUntil(30, [&] { return polls.load() >= target; });
    }
    std::mutex mutex;
    uint32_t value = 0;
    std::atomic<int> polls{0};
};

constexpr int64_t PERIOD_MICROS = 20000;

TEST(TriggerReceiver, AWordThatStaysZeroNeverReports) {
    Word word;
    CountingMetrics metrics;
    TriggerReceiverThread receiver(&metrics, word.source(), PERIOD_MICROS);
    ASSERT_TRUE(word.waitForPolls(5));
    EXPECT_EQ(metrics.reports.load(), 0);
}

TEST(TriggerReceiver, EachChangeSeenReportsOnceAndChangesWithinOnePeriodReportOnce) {
    Word word;
    CountingMetrics metrics;
    TriggerReceiverThread receiver(&metrics, word.source(), PERIOD_MICROS);
    ASSERT_TRUE(word.waitForPolls(1));
    {
        // Two changes between two reads of the word.
        std::lock_guard<std::mutex> guard(word.mutex);
        word.value = 1;
        word.value = 2;
    }
    ASSERT_TRUE(word.waitForPolls(3));
    EXPECT_EQ(metrics.reports.load(), 1);
    word.set(3);
    ASSERT_TRUE(word.waitForPolls(3));
    EXPECT_EQ(metrics.reports.load(), 2);
}

TEST(TriggerReceiver, AStopIsHonouredWithinOneStep) {
    Word word;
    CountingMetrics metrics;
    // A period far longer than the test: only the steps can end the wait.
    TriggerReceiverThread receiver(&metrics, word.source(), 60 * 1000000LL);
    const auto begin = std::chrono::steady_clock::now();
    receiver.stop();
    // One step is 100 ms; the bound allows for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(word.polls.load(), 0);
}

}  // namespace
