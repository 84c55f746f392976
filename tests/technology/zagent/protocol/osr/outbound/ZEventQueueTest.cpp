// ctest-labels: threads
// The outbound event queue: refusal of a full queue after one retry (counted, the severe line with
// the count at most every 300 s under an injected clock, the total at the end), urgent events
// first, a paused queue, terminate and join on a waiting reader, the events a stop leaves behind
// (counted and logged), and several producers with every event either handed on or dropped.
#include "technology/zagent/protocol/osr/outbound/ZEventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/protocol/osr/outbound/OutboundEvents.h"

namespace {

namespace ob = zagent::protocol::osr::outbound;
using testsupport::eventually;
using testsupport::LogCapture;

constexpr int64_t SECOND = 1000 * 1000;
// The clock of the queue and of the log (whose fold of repeated lines would hide repeats).
std::atomic<int64_t> testNow{0};
int64_t testClock() { return testNow.load(); }
const char* const STILL_FULL = "Can't add events after retry, the queue is still full, size=2";
const char* const RETRYING = "Can't add events, the queue is full, size=2, retrying once after yielding";

// Records the texts of the events it gets; with hold set, blocks inside handleEvent until let go.
class RecordingProcessor : public ob::ZEventQueueProcessor {
public:
    bool acceptsEvent(const zagent::base::ZEventType&) override { return true; }
    void handleEvent(zagent::base::ZEventType* event) override {
        std::unique_lock<std::mutex> lock(mutex_);
        texts_.push_back(event->toString());
        delete event;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
    }
    void cleanUp() override {}

    void hold(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        hold_ = value;
        changed_.notify_all();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(mutex_);
        return texts_;
    }
    size_t count() { return texts().size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    bool hold_ = false;
};

TEST(ZEventQueueTest, FullQueueRetriesOnceThenDropsAndCountsInItsReports) {
    LogCapture log;
    testNow = 1000 * SECOND;
    log.log().setClock(testClock);
    RecordingProcessor processor;
    auto queue = std::make_unique<ob::ZEventQueue>(log.get(), "Osr Outbound Processor", &processor, 2, testClock);
    processor.hold(true);
    ASSERT_EQ(0, queue->start());
    queue->push(new ob::UnInitEvent(1));
    ASSERT_TRUE(eventually([&] { return processor.count() == 1; }));  // the reader is blocked
    queue->push(new ob::UnInitEvent(2));
    queue->push(new ob::UnInitEvent(3));
    queue->push(new ob::UnInitEvent(4));
    testNow += 70 * SECOND;
    queue->push(new ob::UnInitEvent(5));
    EXPECT_EQ(2u, queue->getDroppedCount());
    EXPECT_EQ(2, log.countLines(RETRYING));
    EXPECT_EQ(1, log.countLines(STILL_FULL));
    EXPECT_EQ(1, log.countLines(std::string(STILL_FULL) + " (1 events dropped so far)"));
    testNow += 231 * SECOND;  // 301 s after the report
    queue->push(new ob::UnInitEvent(6));
    EXPECT_EQ(2, log.countLines(STILL_FULL));
    EXPECT_EQ(1, log.countLines(std::string(STILL_FULL) + " (3 events dropped so far)"));
    EXPECT_EQ(3u, queue->getDroppedCount());

    processor.hold(false);
    ASSERT_TRUE(eventually([&] { return processor.count() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"asid=1", "asid=2", "asid=3"}), processor.texts());
    queue->terminate();
    EXPECT_EQ(0, queue->join());
    queue.reset();
    EXPECT_EQ(
        1, log.countLines("Osr Outbound Processor thread stopped; 3 events were dropped because the queue was full."));
}

TEST(ZEventQueueTest, UrgentEventsOvertakeAndAPausedQueueHandsNothingOn) {
    LogCapture log;
    RecordingProcessor processor;
    {
        ob::ZEventQueue queue(log.get(), "internal queue Processor", &processor, 10);
        queue.push(new ob::UnInitEvent(1));
        queue.push(new ob::UnInitEvent(2));
        queue.push(new ob::ControllerNoopEvent());
        ASSERT_EQ(0, queue.start());
        ASSERT_TRUE(eventually([&] { return processor.count() == 3; }));
        EXPECT_EQ((std::vector<std::string>{"Controller Noop", "asid=1", "asid=2"}), processor.texts());

        queue.processNow(new ob::UnInitEvent(5));
        queue.setPaused(true);
        queue.push(new ob::UnInitEvent(3));
        queue.processNow(new ob::UnInitEvent(4));
        ASSERT_TRUE(eventually([&] { return queue.getPendingCount() == 0; }));
    }  // the destructor stops and joins the reader
    EXPECT_EQ((std::vector<std::string>{"Controller Noop", "asid=1", "asid=2", "asid=5"}), processor.texts());
    EXPECT_FALSE(log.contains("events not handed on")) << "what a pause withholds is not a stop's loss";
}

TEST(ZEventQueueTest, TerminateAndJoinReleaseAWaitingReader) {
    LogCapture log;
    RecordingProcessor processor;
    ob::ZEventQueue queue(log.get(), "q", &processor, 2);
    EXPECT_EQ(0, queue.join());  // no reader yet
    ASSERT_EQ(0, queue.start());
    queue.terminate();
    EXPECT_EQ(0, queue.join());
    EXPECT_FALSE(queue.isRunning());
    EXPECT_TRUE(log.contains("q thread terminated."));
    queue.push(new ob::UnInitEvent(1));  // kept, then deleted with the queue
    EXPECT_EQ(0u, processor.count());
}

TEST(ZEventQueueTest, EventsTheStopLeavesBehindAreCountedAndLogged) {
    LogCapture log;
    RecordingProcessor processor;
    {
        ob::ZEventQueue queue(log.get(), "q", &processor, 8);
        processor.hold(true);
        // Pushed before the reader runs, the three are its first batch.
        for (uint16_t asid : {1, 2, 3}) queue.push(new ob::UnInitEvent(asid));
        ASSERT_EQ(0, queue.start());
        const bool handing = eventually([&] { return processor.count() == 1; });
        queue.terminate();
        queue.push(new ob::UnInitEvent(4));  // still pending when the queue goes
        processor.hold(false);
        ASSERT_TRUE(handing);
        EXPECT_EQ(0, queue.join());
        EXPECT_EQ(2u, queue.getUnsentAtStopCount()) << "the rest of the reader's batch";
        EXPECT_FALSE(log.contains("events not handed on"));
    }
    EXPECT_EQ((std::vector<std::string>{"asid=1"}), processor.texts());
    EXPECT_EQ(1, log.countLines("q thread stopped with 3 events not handed on."));
}

TEST(ZEventQueueTest, ManyProducersBalanceTheBooks) {
    LogCapture log;
    RecordingProcessor processor;
    ob::ZEventQueue queue(log.get(), "stress", &processor, 16);
    ASSERT_EQ(0, queue.start());
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < EACH; ++i) queue.push(new ob::UnInitEvent(static_cast<uint16_t>(p)));
        });
    }
    for (std::thread& producer : producers) producer.join();
    ASSERT_TRUE(eventually([&] { return processor.count() + queue.getDroppedCount() == PRODUCERS * EACH; }));
    EXPECT_EQ(0u, queue.getPendingCount());
    queue.terminate();
    EXPECT_EQ(0, queue.join());
}

}  // namespace
