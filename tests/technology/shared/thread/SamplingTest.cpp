// The sampling thread on virtual time: its countdowns, the transaction table and its merge,
// the frames it sends, the ambient end marker, known threads, and the method-table reset that
// never makes a monitored thread wait.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/event/EventProvider.h"
#include "technology/shared/thread/SamplingFakes.h"

namespace {

using namespace samplingtest;
namespace ev = agent::communication::event;

std::vector<int32_t> idsOf(const std::vector<SentEvent>& events) {
    std::vector<int32_t> ids;
    for (const SentEvent& e : events) ids.push_back(e.id);
    return ids;
}

// ---- countdowns -----------------------------------------------------------------------------

struct CountdownCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    bool transactions;
    bool ambient;
    bool initialized;
    bool ready;
    int32_t overhead;
    int64_t captureNanos;  // reported per transaction capture
    // One step is one wait, so waits has this many entries. Their running sums are the ticks at
    // which captures can happen.
    int steps;
    std::vector<int64_t> waits;               // in ticks
    std::vector<int64_t> transactionCaptures;  // ticks after the start
    std::vector<int64_t> ambientCaptures;
};

class CountdownTest : public ::testing::TestWithParam<CountdownCase> {};

// The settings are in place before the thread starts. It parks before its first wait, so the
// transaction added then is in time for the capture at tick 3. The recorded waits show how the
// countdowns ran, the captures show which of them led to work.
TEST_P(CountdownTest, CyclesComeWhenTheCountdownsRunOut) {
    const CountdownCase& c = GetParam();
    Rig rig;
    rig.agent.setInitialized(c.initialized);
    rig.sender.ready = c.ready;
    rig.implementation.captureNanos = c.captureNanos;
    rig.implementation.setTransactionStack(1, {10, 11});
    rig.implementation.setThreadStack(7, {20, 21});
    rig.sampling.setOverheadPercentage(c.overhead);
    // Even counted in nanoseconds this is an hour, while the longest case covers 215 ticks, about
    // 2 s, so age does not take the transaction out of the captures.
    rig.sampling.setMaximumTransactionAge(3600000000000LL);
    rig.sampling.setTransactionSamplingEnabled(c.transactions);
    rig.sampling.setAmbientSamplingEnabled(c.ambient);
    rig.start();
    int thread = 1;
    // Comes after start(), because a registration is refused while the thread is not running. The
    // result is not checked, since the cases with transaction sampling off or the agent not
    // initialized refuse it.
    rig.sampling.addTransaction(1, &thread);
    // Returns when the thread asks for its next wait, so the cycle after the last permitted wait
    // is complete and the lists no longer change.
    ASSERT_TRUE(rig.clock.step(c.steps));
    EXPECT_EQ(c.waits, rig.clock.waits());
    EXPECT_EQ(c.transactionCaptures, ticksOf(rig.implementation.transactionCaptures()));
    EXPECT_EQ(c.ambientCaptures, ticksOf(rig.implementation.ambientCaptures()));
}

// The first countdowns are 3 ticks for transactions and 15 for ambient sampling, and the thread
// waits for the shorter one. In bothOn 3 + 5 + 5 leads to tick 13; ambient sampling is due at 15,
// so the next wait is 2, and the 3 ticks left for transactions lead to 18. In ambientOnly the
// first wait still ends at tick 3, without a capture, and 12 more lead to 15.
INSTANTIATE_TEST_SUITE_P(
    Countdowns, CountdownTest,
    ::testing::Values(
        // Without measured capture time the transaction countdown is 5 ticks; the ambient
        // interval of 1 s is 100 ticks.
        CountdownCase{"bothOn", true, true, true, true, 10, 0, 8,
                      {3, 5, 5, 2, 3, 5, 5, 5}, {3, 8, 13, 18, 23, 28, 33}, {15}},
        CountdownCase{"ambientOnly", false, true, true, true, 10, 0, 4, {3, 12, 100, 100}, {}, {15, 115, 215}},
        CountdownCase{"notInitializedRestartsAt100", true, false, false, true, 10, 0, 3, {3, 100, 100}, {}, {}},
        CountdownCase{"senderNotReadyRestartsAt100", true, false, true, false, 10, 0, 3, {3, 100, 100}, {}, {}},
        // 2 ms per capture at 10 %: 2000 us * 100 / 10 / 10000 us + 1 = 3 ticks.
        CountdownCase{"overheadTenPercent", true, false, true, true, 10, 2000000, 4, {3, 3, 3, 3}, {3, 6, 9, 12}, {}},
        // A percentage of 0 counts as 1: 2000 * 100 / 1 / 10000 + 1 = 21 ticks.
        CountdownCase{"overheadZeroCountsAsOne", true, false, true, true, 0, 2000000, 3, {3, 21, 21}, {3, 24, 45}, {}},
        CountdownCase{"negativeOverheadCountsAsOne", true, false, true, true, -4, 2000000, 3, {3, 21, 21},
                      {3, 24, 45}, {}}),
    [](const ::testing::TestParamInfo<CountdownCase>& info) { return info.param.name; });

// 1 s per capture would be 1001 ticks: capped at 500 (the idle ambient countdown splits the
// waits into 100 ticks), and said once.
TEST(SamplingTest, TheTransactionCountdownIsCappedAndHighOverheadLoggedOnce) {
    Rig rig;
    // In microseconds 1000000 * 100 / 10 / 10000 + 1 = 1001 ticks.
    rig.implementation.captureNanos = 1000000000;
    rig.implementation.setTransactionStack(1, {10});
    rig.sampling.setOverheadPercentage(10);
    rig.sampling.setMaximumTransactionAge(3600000000000LL);
    rig.sampling.setTransactionSamplingEnabled(true);
    rig.start();
    int thread = 1;
    ASSERT_TRUE(rig.sampling.addTransaction(1, &thread));
    // Twelve waits cover 3 + 11 * 100 = 1103 ticks, enough for captures at 3, 503 and 1003. Each
    // of the three reports the same long duration, so the single log line below shows that repeats
    // are suppressed.
    ASSERT_TRUE(rig.clock.step(12));
    EXPECT_EQ((std::vector<int64_t>{3, 503, 1003}), ticksOf(rig.implementation.transactionCaptures()));
    const std::vector<int64_t> waits = rig.clock.waits();
    ASSERT_EQ(12u, waits.size());
    EXPECT_EQ(3, waits[0]);
    for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(100, waits[i]) << i;
    // The message carries the value before the cap.
    EXPECT_EQ(1, rig.agent.countLogLines(
                     "Found high autosensor overhead, might hint to time drift problem, tsCounter: 1001"));
}

// ---- the transaction table ------------------------------------------------------------------

TEST(SamplingTest, RegistrationIsRefusedUnlessSamplingRunsAndTheTableHasRoom) {
    Rig rig(testsupport::OptionList{{"debugSamplingNative", "true"}});
    // Its address is the thread argument of the registrations below; the fake copies the value
    // into a new reference each time.
    int thread = 1;
    rig.sampling.setTransactionSamplingEnabled(true);
    // The refusals of transactions 1 to 3 each leave one condition unmet, and none of them
    // acquires a reference. The totals further down rely on that.
    EXPECT_FALSE(rig.sampling.addTransaction(1, &thread)) << "thread not running";
    rig.start();
    rig.sampling.setTransactionSamplingEnabled(false);
    EXPECT_FALSE(rig.sampling.addTransaction(2, &thread)) << "transaction sampling off";
    rig.sampling.setTransactionSamplingEnabled(true);
    rig.agent.setInitialized(false);
    EXPECT_FALSE(rig.sampling.addTransaction(3, &thread)) << "agent not initialized";
    rig.agent.setInitialized(true);
    // The fake answers a null argument with a null reference, which is not counted as acquired.
    EXPECT_FALSE(rig.sampling.addTransaction(4, nullptr)) << "no current thread";
    EXPECT_EQ(1, rig.agent.countLogLines("Not adding transaction 4: could not get current thread"));

    // No step is granted during this loop, so the sampling thread stays parked and the table fills
    // without a capture in between.
    for (int32_t id = 100; id < 100 + Sampling::MAX_TRANSACTIONS; ++id) {
        ASSERT_TRUE(rig.sampling.addTransaction(id, &thread)) << id;
    }
    EXPECT_FALSE(rig.sampling.addTransaction(999, &thread)) << "the 512th slot is never used";
    EXPECT_EQ(1, rig.agent.countLogLines("Not adding transaction 999: maximum transactions reached"));
    EXPECT_EQ(Sampling::MAX_TRANSACTIONS, rig.sampling.getTransactionCount());
    // One reference for each accepted transaction and one for 999, which was acquired before the
    // table turned out to be full.
    EXPECT_EQ(Sampling::MAX_TRANSACTIONS + 1, rig.implementation.acquired());
    EXPECT_EQ(1, rig.implementation.released()) << "the refused reference is released at once";

    // No capture has used these entries, so the removal itself has to release the references: the
    // counts agree while the sampling thread is still parked.
    for (int32_t id = 100; id < 100 + Sampling::MAX_TRANSACTIONS; ++id) rig.sampling.removeTransaction(id, &thread);
    EXPECT_EQ(0, rig.sampling.getTransactionCount());
    EXPECT_EQ(rig.implementation.acquired(), rig.implementation.released());
}

// Registrations and removals between cycles: each capture sees exactly the registered
// transactions, and every thread reference is released once, whoever held it last.
TEST(SamplingTest, TheSamplingThreadFollowsRegistrationsAndReleasesWhatItHeld) {
    Rig rig;
    // Each transaction has frames of its own, such as 101 and 201 for transaction 1, so no stack
    // shares a method with another.
    for (int32_t id = 1; id <= 5; ++id) rig.implementation.setTransactionStack(id, {100 + id, 200 + id});
    rig.sampling.setMaximumTransactionAge(3600000000000LL);
    rig.sampling.setTransactionSamplingEnabled(true);
    rig.start();
    int thread = 1;
    for (int32_t id : {1, 2, 3}) ASSERT_TRUE(rig.sampling.addTransaction(id, &thread));
    ASSERT_TRUE(rig.clock.step(1));                   // captures 1 2 3
    // The last capture used this entry's reference. If the next one still did so after its
    // release, the fake would report a failure.
    rig.sampling.removeTransaction(2, &thread);      // held by the sampling thread
    ASSERT_TRUE(rig.clock.step(1));                   // 1 3
    ASSERT_TRUE(rig.sampling.addTransaction(4, &thread));
    // The same id with a new reference. It counts as a new registration, so it comes after 4 in
    // the next capture.
    ASSERT_TRUE(rig.sampling.addTransaction(2, &thread));
    ASSERT_TRUE(rig.clock.step(1));                   // 1 3 4 2
    rig.sampling.removeTransaction(1, &thread);
    rig.sampling.removeTransaction(4, &thread);
    ASSERT_TRUE(rig.sampling.addTransaction(5, &thread));
    rig.sampling.removeTransaction(5, &thread);      // never seen by the sampling thread
    ASSERT_TRUE(rig.clock.step(1));                   // 3 2

    // The order matters: entries kept from the cycle before stay in front, and new ones follow in
    // the order of their registration.
    const std::vector<std::vector<int32_t>> expected = {{1, 2, 3}, {1, 3}, {1, 3, 4, 2}, {3, 2}};
    std::vector<std::vector<int32_t>> seen;
    for (const auto& capture : rig.implementation.transactionCaptures()) seen.push_back(capture.ids);
    EXPECT_EQ(expected, seen);

    // Transaction 2 came back after its slice was dropped: its stack is sent whole again.
    std::vector<SentEvent> ofTwo;
    for (const SentEvent& e : rig.sender.events(ev::EVENT_SAMPLING)) {
        if (e.id == 2) ofTwo.push_back(e);
    }
    // Captures 1, 3 and 4 include transaction 2.
    ASSERT_EQ(3u, ofTwo.size());
    EXPECT_EQ(0, ofTwo[1].firstFrame);
    EXPECT_EQ(2u, ofTwo[1].frames.size());
    EXPECT_EQ(2, ofTwo[2].firstFrame) << "then unchanged";

    // Transaction sampling off: removals still take the entries out.
    rig.sampling.setTransactionSamplingEnabled(false);
    // 3 and 2 are the two transactions still registered.
    rig.sampling.removeTransaction(3, &thread);
    rig.sampling.removeTransaction(2, &thread);
    EXPECT_EQ(0, rig.sampling.getTransactionCount());
    // The sampling thread may still hold references of removed entries, so the releases are
    // counted after it has stopped.
    rig.sampling.stopSamplingThread();
    // The registrations of 1, 2, 3, 4, 2 again and 5.
    EXPECT_EQ(6, rig.implementation.acquired());
    EXPECT_EQ(6, rig.implementation.released()) << "every reference released exactly once";
}

// ---- frames ---------------------------------------------------------------------------------

TEST(SamplingTest, TransactionStacksAreSentFromTheFirstChangedFrameAfterTheirIndexes) {
    Rig rig;
    rig.sampling.setMaximumTransactionAge(3600000000000LL);
    rig.sampling.setTransactionSamplingEnabled(true);
    rig.implementation.setTransactionStack(9, {500, 501, 502});
    rig.start();
    int thread = 1;
    ASSERT_TRUE(rig.sampling.addTransaction(9, &thread));
    ASSERT_TRUE(rig.clock.step(1));
    ASSERT_TRUE(rig.clock.step(1));  // the same stack
    // Changed while the thread is parked, so the third capture is the first to see it.
    rig.implementation.setTransactionStack(9, {500, 501, 503, 504});
    ASSERT_TRUE(rig.clock.step(1));

    // Each index is announced before the first event that uses it.
    const std::vector<SentEvent> all = rig.sender.all();
    // Filled while the events are walked in the order they were sent, so an index announced after
    // its first use is not found.
    std::vector<int32_t> announced;
    for (const SentEvent& e : all) {
        if (e.type == ev::EVENT_METHOD_ID) announced.push_back(e.id);
        if (e.type != ev::EVENT_SAMPLING) continue;
        for (int32_t index : e.frames) {
            EXPECT_NE(announced.end(), std::find(announced.begin(), announced.end(), index)) << index;
        }
    }
    // Methods 500 to 502 get 1 to 3, and 503 and 504 get 4 and 5. Frames 500 and 501 return in
    // later captures without a second announcement.
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), announced);

    const std::vector<SentEvent> samples = rig.sender.events(ev::EVENT_SAMPLING);
    ASSERT_EQ(3u, samples.size());
    EXPECT_EQ(0, samples[0].firstFrame);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), samples[0].frames);
    EXPECT_EQ(3, samples[1].firstFrame) << "unchanged: first frame = frame count";
    EXPECT_TRUE(samples[1].frames.empty());
    // Positions 0 and 1 match the stack sent before, so sending starts at position 2.
    EXPECT_EQ(2, samples[2].firstFrame);
    EXPECT_EQ((std::vector<int32_t>{4, 5}), samples[2].frames);
}

TEST(SamplingTest, AFailedSendIsRetriedWholeAfterTheNextCapture) {
    Rig rig;
    rig.sampling.setMaximumTransactionAge(3600000000000LL);
    rig.sampling.setTransactionSamplingEnabled(true);
    rig.implementation.setTransactionStack(9, {500, 501});
    rig.start();
    int thread = 1;
    ASSERT_TRUE(rig.sampling.addTransaction(9, &thread));
    ASSERT_TRUE(rig.clock.step(1));
    // Refuses the event of the second capture. The stack stays the same, so without a refusal the
    // third event would have first frame 2 and no frames.
    rig.sender.accept = false;
    ASSERT_TRUE(rig.clock.step(1));
    rig.sender.accept = true;
    ASSERT_TRUE(rig.clock.step(1));
    const std::vector<SentEvent> samples = rig.sender.events(ev::EVENT_SAMPLING);
    // The refused event is not recorded, so the second entry comes from the third capture.
    ASSERT_EQ(2u, samples.size());
    EXPECT_EQ(0, samples[1].firstFrame);
    EXPECT_EQ(2u, samples[1].frames.size());
}

// ---- ambient sampling -----------------------------------------------------------------------

TEST(SamplingTest, StoppingAmbientSamplingSendsOneEndMarkerOnceTheSenderTakesIt) {
    Rig rig;
    rig.implementation.setThreadStack(7, {20, 21});
    rig.sampling.setAmbientSamplingEnabled(true);
    rig.start();
    // The waits of 3 and 12 ticks lead to the first ambient capture at tick 15.
    ASSERT_TRUE(rig.clock.step(2));
    ASSERT_EQ(1u, rig.implementation.ambientCaptures().size());
    rig.agent.stopAmbientSampling();
    rig.sender.accept = false;
    // The marker is tried and refused in both cycles.
    ASSERT_TRUE(rig.clock.step(2));
    rig.sender.accept = true;
    // The first of these cycles delivers the marker; the other two would reveal a second one.
    ASSERT_TRUE(rig.clock.step(3));

    int markers = 0;
    for (const SentEvent& e : rig.sender.events(ev::EVENT_AMBIENT_SAMPLING)) {
        // Events with id 7 are ordinary captures of the scripted thread.
        if (e.id != -1) continue;
        ++markers;
        EXPECT_EQ(0, e.firstFrame);
        EXPECT_TRUE(e.frames.empty());
        EXPECT_EQ(0, e.value);
    }
    EXPECT_EQ(1, markers);
    EXPECT_EQ(3, rig.sender.attempts(ev::EVENT_AMBIENT_SAMPLING, -1)) << "two refused, one taken";
}

TEST(SamplingTest, ThreadsAreAnnouncedOnceForgottenWhenGoneAndAgainEveryFiftyCycles) {
    Rig rig;
    rig.implementation.setThreadStack(7, {20, 21});
    rig.implementation.setThreadStack(8, {30});
    rig.sampling.setAmbientSamplingEnabled(true);
    rig.start();
    // Reaches the first ambient capture at tick 15. From here on each step is a wait of 100 ticks
    // with one capture.
    ASSERT_TRUE(rig.clock.step(2));
    EXPECT_EQ((std::vector<int32_t>{7, 8}), rig.implementation.registeredThreads());
    rig.implementation.removeThread(8);
    // This capture without thread 8 is what makes the sampler forget it. If the stack came back
    // before the step, the thread would not count as gone.
    ASSERT_TRUE(rig.clock.step(1));
    rig.implementation.setThreadStack(8, {30});
    ASSERT_TRUE(rig.clock.step(1));
    EXPECT_EQ((std::vector<int32_t>{7, 8, 8}), rig.implementation.registeredThreads());

    // Thread 8's slice went with it: its stack is sent whole again; thread 7's is unchanged.
    std::vector<SentEvent> ofEight;
    std::vector<SentEvent> ofSeven;
    for (const SentEvent& e : rig.sender.events(ev::EVENT_AMBIENT_SAMPLING)) {
        if (e.id == 8) ofEight.push_back(e);
        if (e.id == 7) ofSeven.push_back(e);
    }
    // Thread 8 is in the first and third capture, thread 7 in all three.
    ASSERT_EQ(2u, ofEight.size());
    EXPECT_EQ(0, ofEight[1].firstFrame);
    EXPECT_EQ(1u, ofEight[1].frames.size());
    EXPECT_EQ(80, ofEight[1].value) << "the CPU time of the capture";
    ASSERT_EQ(3u, ofSeven.size());
    // Both frames are unchanged, so the first frame equals the stack's size.
    EXPECT_EQ(2, ofSeven[2].firstFrame);

    // The 50th cycle forgets every thread, so the 51st announces them again.
    ASSERT_TRUE(rig.clock.step(46));
    EXPECT_EQ(3u, rig.implementation.registeredThreads().size());
    // Both threads are registered again in one capture, in ascending order, because the fake walks
    // its scripts in a map sorted by id.
    ASSERT_TRUE(rig.clock.step(1));
    EXPECT_EQ((std::vector<int32_t>{7, 8, 8, 7, 8}), rig.implementation.registeredThreads());
}

// ---- method-table resets --------------------------------------------------------------------

// The table resets while the sender cannot take the reset event: nobody waits, no index is
// announced before the reset event, and the event goes out exactly once when the sender is
// back.
TEST(SamplingTest, AResetWhileTheSenderIsNotReadyStaysPendingAndNeverBlocks) {
    // The table has room for two methods, which 10 and 11 fill.
    Rig rig(testsupport::OptionList{{"maxsamplingmethodtablesize", "2"}});
    Sampling& sampling = rig.sampling;
    // Asked from the test's own thread before the sampling thread runs; indexes start at 1.
    EXPECT_EQ(1, sampling.getMethodMap().getMethodIndex(10));
    EXPECT_EQ(2, sampling.getMethodMap().getMethodIndex(11));
    // The recorder still takes events while it reports that it is not ready, so an index announced
    // too early would show up in the list checked at the end.
    rig.sender.ready = false;

    // A new method overflows the table; then monitored threads ask for indexes, a known one
    // among them, and each call returns at once.
    EXPECT_EQ(-1, sampling.getMethodMap().getMethodIndex(12));
    std::vector<std::future<int32_t>> askers;
    for (int64_t id : {13, 14, 10}) {
        // std::launch::async gives each asker its own thread, so a call that blocks is noticed by
        // the timeout below. The id is captured by value because the loop variable ends with each
        // pass.
        askers.push_back(std::async(std::launch::async, [&sampling, id] { return sampling.getMethodMap().getMethodIndex(id); }));
    }
    for (auto& asker : askers) {
        ASSERT_EQ(std::future_status::ready, asker.wait_for(std::chrono::seconds(10))) << "a monitored thread waits";
        // Method 10 had index 1 before the overflow and gets -1 as well, because the old indexes
        // are void.
        EXPECT_EQ(-1, asker.get());
    }
    EXPECT_TRUE(sampling.isResetPending());
    // Four requests came back with -1, for 12, 13, 14 and 10, but the cache was reset once.
    EXPECT_EQ(1, rig.implementation.resets());
    EXPECT_EQ(1, sampling.getMethodMap().getNextIndex()) << "no index while the reset is pending";

    // The sampling thread sends it once the sender is ready.
    rig.implementation.setThreadStack(7, {12});
    sampling.setAmbientSamplingEnabled(true);
    rig.start();
    ASSERT_TRUE(rig.clock.step(2));
    EXPECT_TRUE(rig.implementation.ambientCaptures().empty()) << "no cycle while the sender is not ready";
    rig.sender.ready = true;
    // One cycle sends the pending reset and then does the capture.
    ASSERT_TRUE(rig.clock.step(1));
    EXPECT_EQ(1u, rig.implementation.ambientCaptures().size());
    EXPECT_FALSE(sampling.isResetPending());

    std::vector<SentEvent> methodIds = rig.sender.events(ev::EVENT_METHOD_ID);
    ASSERT_GE(methodIds.size(), 4u);
    // 1 and 2 belong to methods 10 and 11, -1 is the reset event and the last 1 is method 12.
    EXPECT_EQ((std::vector<int32_t>{1, 2, -1, 1}), idsOf(std::vector<SentEvent>(methodIds.begin(), methodIds.begin() + 4)));
    int resets = 0;
    for (const SentEvent& e : methodIds) resets += e.id == -1 ? 1 : 0;
    EXPECT_EQ(1, resets);
}

TEST(SamplingTest, ClearingTheCacheVoidsIndexesAndAnnouncesThreadsAgain) {
    Rig rig;
    rig.implementation.setThreadStack(7, {20, 21});
    rig.sampling.setAmbientSamplingEnabled(true);
    rig.start();
    ASSERT_TRUE(rig.clock.step(2));
    // The sampling thread is parked here, so a cache reset seen right after this line was done by
    // the call itself.
    rig.agent.clearTransactionSamplingCache();
    EXPECT_EQ(1, rig.implementation.resets()) << "the implementation's cache goes at once";
    ASSERT_TRUE(rig.clock.step(1));

    EXPECT_EQ(1, rig.agent.countLogLines("Sampling Cache (2 methods) cleared ..."));
    // Thread 7 was known before the clear and is registered a second time.
    EXPECT_EQ((std::vector<int32_t>{7, 7}), rig.implementation.registeredThreads());
    // Methods 20 and 21 get 1 and 2 again. The -1 between them separates the two uses of the same
    // numbers.
    EXPECT_EQ((std::vector<int32_t>{1, 2, -1, 1, 2}), idsOf(rig.sender.events(ev::EVENT_METHOD_ID)));
    const std::vector<SentEvent> samples = rig.sender.events(ev::EVENT_AMBIENT_SAMPLING);
    ASSERT_EQ(2u, samples.size());
    // The stack did not change, so without the clear the first frame would be 2.
    EXPECT_EQ(0, samples[1].firstFrame) << "sent whole after the clear";
}

// ---- the thread's life ----------------------------------------------------------------------

TEST(SamplingTest, AThreadThatEndedByItselfIsJoinedAndCanStartAgain) {
    Rig rig;
    rig.implementation.initializeResult = false;
    // Not rig.start(), which waits for the thread to park: this one ends without doing so.
    rig.sampling.startSamplingThread();
    // Polls in real time for at most 1000 * 5 ms = 5 s and goes on as soon as the thread has
    // ended.
    for (int i = 0; i < 1000 && rig.sampling.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(rig.sampling.isRunning());
    // Stopping a thread that has already ended has to return and leave the sampler ready for
    // another start.
    rig.sampling.stopSamplingThread();
    rig.implementation.initializeResult = true;
    rig.start();
    EXPECT_TRUE(rig.sampling.isRunning());
    EXPECT_TRUE(rig.sampling.isActive());
    rig.sampling.stopSamplingThread();
    EXPECT_FALSE(rig.sampling.isRunning());
    EXPECT_FALSE(rig.sampling.isActive());
}

TEST(SamplingTest, SimpleModeSamplesEveryTick) {
    Rig rig;
    rig.implementation.simpleMode = true;
    rig.start();
    // Each wait of 1 tick is followed by one sampleSimple() round, and step() returns after the
    // fourth round is done.
    ASSERT_TRUE(rig.clock.step(4));
    EXPECT_EQ(4, rig.implementation.simpleRounds.load());
    EXPECT_EQ((std::vector<int64_t>{1, 1, 1, 1}), rig.clock.waits());
    // The thread is still running at this point, so isActive() says more than isRunning().
    EXPECT_FALSE(rig.sampling.isActive()) << "the simple mode has no tables";
}

TEST(SamplingTest, TheSamplingCpuTimeIsTakenEveryFiftyCycles) {
    Rig rig;
    // No cycle has run yet, so no value has been taken.
    EXPECT_EQ(0, rig.sampling.getCurrentValue());
    rig.start();
    // The first cycle already takes the value, which comes from StepClock::threadCpuTime().
    // Neither kind of sampling is enabled, so it does not depend on a capture.
    ASSERT_TRUE(rig.clock.step(1));
    EXPECT_EQ(4242, rig.sampling.getCurrentValue());
}

}  // namespace
