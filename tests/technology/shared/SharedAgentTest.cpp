// The shared technology agent: runtime-suspension timing and its statistics (also with
// concurrent reporters), the runtime-suspension event, the one-time transformation-time check
// and its report to the collector stand-in, and the forwarding of the sampling commands and
// operations to a recording sampler.
// ctest-labels: threads
#include "technology/shared/SharedAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "support/base/CollectorStandIn.h"
#include "support/agent/SharedChannelAgent.h"
#include "support/agent/TestAgent.h"
#include "technology/shared/SamplingControl.h"
#include "technology/shared/event/RuntimeSuspensionEventProvider.h"
#include "util/Counter.h"
#include "util/TimeProvider.h"

namespace {

using technology::shared::SamplingControl;
using technology::shared::SharedAgent;
using test::TestSharedAgent;
using testsupport::CollectorStandIn;
using testsupport::OptionList;
using testsupport::SharedChannelAgent;

// Tests write durations as a number of these, so 30 * MILLIS is 30000 ticks or 30 ms. That reading
// depends on useMicrosecondTicks having run on the agent first.
constexpr int64_t MILLIS = 1000;  // ticks of the standard timer

// Puts the agent's clock on the standard timer (microsecond ticks).
void useMicrosecondTicks(SharedAgent& agent) {
    agent.getTimeProvider()->setVerbose(false);
    agent.calibrateTimeProvider(util::TimeProvider::TIMER_STANDARD, -1);
    // The ASSERT macros leave just the function they stand in, which is why this helper returns
    // void. A failure here during SetUp keeps the test body from running, but a test that calls
    // the helper directly carries on after it.
    ASSERT_EQ(1000000u, agent.getTimeProvider()->getFrequency());
}

class SharedAgentTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so the agent's totals and activation
    // count start afresh and the tests can expect absolute values such as 1 activation.
    void SetUp() override { useMicrosecondTicks(agent); }
    int64_t now() { return agent.getTimeProvider()->getTicks(); }

    TestSharedAgent agent;
};

// --- runtime suspensions ---------------------------------------------------------------------

struct ReasonCase {
    // Becomes the suffix of the generated test name, so it has to be unique within the suite and
    // made of letters, digits or underscores.
    const char* name;
    int32_t reason;
    // Says whether the suspension statistics see this reason. The total GC time and the activation
    // count are expected to grow for either value.
    bool counted;
};

// WithParamInterface adds the parameter without a second ::testing::Test base. TestWithParam would
// bring one in beside the one inherited through SharedAgentTest.
class SuspensionReasonTest : public SharedAgentTest, public ::testing::WithParamInterface<ReasonCase> {};

// Every finished suspension adds to the total GC time; only reasons 2 and 7 reach the
// suspension statistics, which the next read resets.
TEST_P(SuspensionReasonTest, OnlyCountedReasonsReachTheStatistics) {
    const ReasonCase& c = GetParam();
    // Dating the start back gives a known minimum duration without sleeping: the finish below must
    // measure at least 50000 ticks.
    const int64_t start = now() - 50000;  // 50 ms ago
    agent.gcStarted(c.reason, start);
    const int64_t duration = agent.gcFinished();
    EXPECT_GE(duration, 50000);
    // The finish reads the real clock, so the exact duration is unknown. The bound leaves 60
    // seconds for a slow machine and still catches a result in the wrong unit or one measured from
    // tick 0 on a long-running clock.
    EXPECT_LT(duration, 50000 + 60 * 1000000);
    EXPECT_GE(agent.getTotalGCTime(), 50);
    // The duration is in ticks and the total in whole milliseconds, rounded down: 50730 ticks add
    // 50.
    EXPECT_EQ(duration / 1000, agent.getTotalGCTime());
    EXPECT_EQ(1, agent.getGCActivations());

    // Neither -1 is an expected result, so the checks for 0 also prove that the call wrote both
    // outputs.
    int32_t count = -1;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(c.counted ? 1 : 0, count);
    EXPECT_EQ(c.counted ? duration : 0, time);

    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, time);
}

// Reasons 1 and 8 sit directly beside the counted values 2 and 7, while 0 and -2 cover the values
// that are not positive. A range check in place of the two exact values would fail on 5.
INSTANTIATE_TEST_SUITE_P(Reasons, SuspensionReasonTest,
                         ::testing::Values(ReasonCase{"garbageCollection", 2, true},
                                           ReasonCase{"seven", 7, true}, ReasonCase{"five", 5, false},
                                           ReasonCase{"zero", 0, false}, ReasonCase{"one", 1, false},
                                           ReasonCase{"eight", 8, false}, ReasonCase{"negative", -2, false}),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SharedAgentTest, FinishWithoutStartChangesNothing) {
    // With no suspension open the result is 0 and none of the counters may move. The concurrent
    // tests below rely on this to tell a finish that closed something from one that did not.
    EXPECT_EQ(0, agent.gcFinished());
    int32_t count = -1;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, time);
    EXPECT_EQ(0, agent.getGCActivations());
    EXPECT_EQ(0, agent.getTotalGCTime());
}

// A second start while one is open is ignored: the duration runs from the first start.
TEST_F(SharedAgentTest, NestedStartKeepsTheFirst) {
    const int64_t first = now() - 2000000;  // 2 s ago
    agent.gcStarted(7, first);
    // This start lies 0.1 s back and the first one 2 s. If it replaced the first, the duration
    // below would be about 100000 ticks instead of at least 2000000, and the reason would read 2
    // instead of 7.
    agent.gcStarted(2, first + 1900000);
    int32_t reason = 0;
    ASSERT_TRUE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(7, reason);
    // The output pointer is optional: with null the call just answers whether a suspension is
    // open.
    EXPECT_TRUE(agent.getSuspensionReason(nullptr));
    EXPECT_GE(agent.gcFinished(), 2000000);
    EXPECT_EQ(1, agent.getGCActivations());

    EXPECT_FALSE(agent.getSuspensionReason(&reason));
    // The variable still held 7 from the query above, so reading 0 shows that the query resets the
    // output when nothing is open.
    EXPECT_EQ(0, reason);
    EXPECT_EQ(0, agent.gcFinished());
}

TEST_F(SharedAgentTest, StartNowOpensASuspension) {
    agent.gcStartedNow(2);
    int32_t reason = 0;
    EXPECT_TRUE(agent.getSuspensionReason(&reason));
    EXPECT_EQ(2, reason);
    // Start and finish may fall into the same microsecond, so 0 is a valid duration here.
    EXPECT_GE(agent.gcFinished(), 0);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

// A start given at or before tick 0 would read as "none open"; it is ignored, so it can neither
// be closed with a huge duration nor be counted.
TEST_F(SharedAgentTest, NonPositiveStartIsIgnored) {
    // Tick 0 is the edge of the ignored range and -5 lies inside it. Both starts are tried before
    // the check, so either one being accepted would show up as an open suspension.
    agent.gcStarted(2, 0);
    agent.gcStarted(2, -5);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
    EXPECT_EQ(0, agent.gcFinished());
    EXPECT_EQ(0, agent.getGCActivations());
}

// A start that lies in the future (a clock that went backwards) closes with duration 0 instead
// of subtracting from the totals.
TEST_F(SharedAgentTest, BackwardsClockCountsNoTime) {
    // The start lies 60 s ahead, far enough that the clock will not reach it before the finish and
    // the raw difference is negative.
    agent.gcStarted(2, now() + 60 * 1000000);
    EXPECT_EQ(0, agent.gcFinished());
    int32_t count = 0;
    int64_t time = -1;
    agent.takeSuspensionStatistics(count, time);
    // The suspension was really open and its reason is a counted one, so it still counts once and
    // just its time is 0. A return value of 0 from gcFinished therefore does not by itself mean
    // that nothing was closed.
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, time);
    EXPECT_EQ(0, agent.getTotalGCTime());
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

// Threads open and close suspensions while another takes the statistics: every closed
// suspension is counted exactly once, with its duration, across all reads.
TEST_F(SharedAgentTest, StatisticsLoseNothingUnderConcurrentReads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int64_t> closed{0};
    std::atomic<int64_t> closedTime{0};
    std::atomic<bool> done{false};
    // These two sums need no atomics: the reader thread alone touches them until it is joined, and
    // after that the main thread does.
    int64_t readCount = 0;
    int64_t readTime = 0;
    std::thread reader([&] {
        while (!done) {
            int32_t count = 0;
            int64_t time = 0;
            agent.takeSuspensionStatistics(count, time);
            readCount += count;
            readTime += time;
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The agent holds one open suspension for all threads, so this start may be
                // ignored because another thread's is open, and the finish below may close that
                // one instead. What each thread closes is therefore known only from the returned
                // duration.
                agent.gcStarted(2, now() - 1000);
                int64_t duration = agent.gcFinished();
                // Starts are dated 1000 ticks back, so a closed suspension has a duration above 0
                // as long as the clock does not run backwards. A 0 means that another thread had
                // already closed it, and counting it would make the sums disagree.
                if (duration > 0) {
                    ++closed;
                    closedTime += duration;
                }
                int32_t reason = 0;
                // The answer depends on the other threads and is not checked. The call is there to
                // have the reason read while others open and close suspensions.
                agent.getSuspensionReason(&reason);
            }
        });
    }
    for (std::thread& reporter : reporters) reporter.join();
    // The order matters: the reporters are joined first so that nothing more is added, then the
    // reader is stopped and joined. The read after that picks up whatever was closed since the
    // reader's last pass; without it the sums could fall short.
    done = true;
    reader.join();
    int32_t count = 0;
    int64_t time = 0;
    agent.takeSuspensionStatistics(count, time);
    readCount += count;
    readTime += time;
    // Guards against an empty pass, in which both sums would agree because nothing was ever
    // closed.
    EXPECT_GT(closed.load(), 0);
    EXPECT_EQ(closed.load(), readCount);
    EXPECT_EQ(closedTime.load(), readTime);
    // Each thread follows its start with a finish of its own, so whichever start came last, a
    // finish ran after it and nothing can stay open.
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
}

// --- the runtime-suspension event ------------------------------------------------------------

// Records the runtime-suspension events; throws instead when told to.
class SuspensionSender : public agent::communication::EventSender {
public:
    SuspensionSender(SharedChannelAgent& agent, bool fail) : EventSender(&agent, &agent.configuration()), fail_(fail) {}
    bool sendTyped(int32_t type, agent::communication::event::EventProvider* provider,
                   const agent::communication::event::EventArguments& arguments) override {
        // Other event types keep the normal behaviour of the base class. This check also has to
        // come before the cast below, which is unchecked and valid just for the arguments of a
        // runtime suspension.
        if (type != agent::communication::event::EVENT_RUNTIME_SUSPENSION) {
            return EventSender::sendTyped(type, provider, arguments);
        }
        const auto& a =
            static_cast<const technology::shared::event::RuntimeSuspensionEventProvider::Arguments&>(arguments);
        // Throwing before the record is added keeps the list empty in the failing case, which the
        // test checks.
        if (fail_) throw std::runtime_error("sender broke");
        // Reporter threads can arrive here at the same time, and an unguarded push_back on the
        // shared vector would be a data race.
        std::lock_guard<std::mutex> guard(mutex_);
        sent.push_back({a.subAgentId, a.start, a.end, a.reason});
        return true;
    }
    struct Sent {
        int32_t subAgent;
        int64_t start;
        int64_t end;
        uint8_t reason;
    };
    // Read by the tests without the mutex, which is sound once the reporting calls have returned
    // and their threads are joined.
    std::vector<Sent> sent;

private:
    bool fail_;
    std::mutex mutex_;
};

struct EventCase {
    const char* name;
    // Chooses between recording the event and throwing from sendTyped. The duration and statistics
    // expected from the agent are the same for both.
    bool senderFails;
};

class SuspensionEventTest : public ::testing::TestWithParam<EventCase> {};

// The closed suspension goes to the event sender with its start, end and reason; a sender that
// throws is logged and the suspension is closed and counted all the same.
TEST_P(SuspensionEventTest, FinishSendsTheSuspensionOrLogsTheFailure) {
    SharedChannelAgent agent;
    useMicrosecondTicks(agent);
    SuspensionSender sender(agent, GetParam().senderFails);
    agent.setEventSender(&sender);
    const int64_t start = agent.getTimeProvider()->getTicks() - 30 * MILLIS;
    agent.gcStarted(2, start);
    const int64_t duration = agent.gcFinished();
    // The sender is declared after the agent and so destroyed before it. Detaching it here keeps
    // the agent from holding a dangling pointer.
    agent.setEventSender(nullptr);

    EXPECT_GE(duration, 30 * MILLIS);
    int32_t count = 0;
    int64_t time = 0;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_EQ(1, count);
    // The statistics must carry the full duration even when the sender threw, so a failure to send
    // may not skip the counting.
    EXPECT_EQ(duration, time);
    EXPECT_FALSE(agent.getSuspensionReason(nullptr));
    if (GetParam().senderFails) {
        EXPECT_TRUE(sender.sent.empty());
        EXPECT_EQ(1, agent.countLogLines("sender broke"));
        EXPECT_EQ(1, agent.countLogLines("Caught exception at"));
    } else {
        ASSERT_EQ(1u, sender.sent.size());
        EXPECT_EQ(-1, sender.sent[0].subAgent);
        EXPECT_EQ(start, sender.sent[0].start);
        // The event's end and the returned duration must come from the same clock reading. Reading
        // the clock a second time for the event could make them differ by some ticks.
        EXPECT_EQ(start + duration, sender.sent[0].end);
        EXPECT_EQ(2, sender.sent[0].reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, SuspensionEventTest,
                         ::testing::Values(EventCase{"Working", false}, EventCase{"Throwing", true}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// Several threads report the ends of suspensions at once: each closed suspension is sent exactly
// once and counted once.
TEST(SuspensionEventConcurrencyTest, EachSuspensionIsSentOnce) {
    SharedChannelAgent agent;
    useMicrosecondTicks(agent);
    SuspensionSender sender(agent, false);
    agent.setEventSender(&sender);
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    std::atomic<int64_t> closed{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&agent, &closed] {
            for (int i = 0; i < kRounds; ++i) {
                agent.gcStarted(2, agent.getTimeProvider()->getTicks() - 1000);
                // As in the test above, a result of 0 marks a finish that found nothing open, and
                // such a finish must send no event.
                if (agent.gcFinished() > 0) ++closed;
            }
        });
    }
    for (std::thread& reporter : reporters) reporter.join();
    agent.setEventSender(nullptr);
    int32_t count = 0;
    int64_t time = 0;
    agent.takeSuspensionStatistics(count, time);
    EXPECT_GT(closed.load(), 0);
    // Comparing totals finds a suspension sent twice as well as one lost: two threads closing the
    // same one would add two events, or two to the count, for a single start.
    EXPECT_EQ(static_cast<size_t>(closed.load()), sender.sent.size());
    EXPECT_EQ(closed.load(), count);
}

// --- transformation time check ------------------------------------------------------------------

struct CheckCase {
    const char* name;
    // Option text as the agent receives it. "0" switches the check off.
    const char* samples;
    // Length given to each of the four valid transformations, so the average over any number of
    // them is this same value.
    int64_t durationMillis;
    const char* expectedLine;  // null: nothing logged
    bool reported;
};

class TransformationCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The check runs once, after "transformationsamples" transformations: an exceeded maximum is
// logged and reported to the collector (count, average and maximum as three int64), a kept one
// logged at info; a fourth transformation changes nothing but the statistic.
TEST_P(TransformationCheckTest, RunsOnceAfterTheConfiguredSamples) {
    const CheckCase& c = GetParam();
    CollectorStandIn standIn;
    ASSERT_TRUE(standIn.ready());
    SharedChannelAgent agent({{"server", "127.0.0.1:" + std::to_string(standIn.port())},
                              {"wait", "5"},
                              {"transformationsamples", c.samples},
                              {"transformationmaxavgwait", "10"}});
    // Durations are passed in ticks and the limit is set in milliseconds, so the tick rate has to
    // be fixed before any transformation is added.
    useMicrosecondTicks(agent);
    agent::InstrumentorClient client(&agent, &agent.configuration());
    client.setPeerListQuery([] {});
    agent.setInstrumentationChannel(&client);
    ASSERT_TRUE(client.registerWithCollector({}));

    for (int i = 0; i < 4; ++i) {
        // The ticks are made up, not read from the clock, which makes the averages exact. For 20
        // ms the first transformation runs from 1000000 to 1020000, and the starts lie 100 ms
        // apart.
        const int64_t start = 1000000 + i * 100 * MILLIS;
        agent.addTransformationTime(start, start + c.durationMillis * MILLIS);
    }
    // A transformation that ends before it starts is not recorded.
    agent.addTransformationTime(500, 100);
    // Holds for all cases: with three samples the check has run by the fourth transformation, and
    // with "0" there is none to wait for.
    EXPECT_FALSE(agent.isTransformationCheckPending());

    util::Counter statistic(agent.getPool());
    agent.takeStatisticsSnapshot1(statistic);
    EXPECT_EQ(4u, statistic.getCount());
    // The total is in ticks: four times 20 ms gives 80000. The transformation from 500 to 100
    // would have made the count 5 and, if subtracted, lowered the total by 400.
    EXPECT_EQ(4 * c.durationMillis * MILLIS, statistic.getTotal());

    // The common beginning of both messages is counted first, so a second check would be noticed
    // even if its numbers or wording differed from the expected line.
    EXPECT_EQ(c.expectedLine != nullptr ? 1 : 0, agent.countLogLines("Average transformation time for"));
    if (c.expectedLine != nullptr) {
        EXPECT_EQ(1, agent.countLogLines(c.expectedLine)) << agent.logText();
    }
    EXPECT_EQ(c.reported ? 1 : 0, agent.countLogLines("transformationmaxavgwait=<ms>"));

    client.logOff(agent::InstrumentorClient::LOGOFF_SHUTDOWN, false, true, false);
    agent.setInstrumentationChannel(nullptr);
    // Waiting for the close frame before reading the requests gives a report sent earlier on the
    // channel time to be recorded. Without the wait a missing report and a late one would look the
    // same.
    ASSERT_TRUE(standIn.waitForFrames("close", 1, 10)) << standIn.record();
    int reports = 0;
    for (const std::string& frame : standIn.frames("request")) {
        // The channel may carry other requests too; 28 is the one that brings the report.
        if (CollectorStandIn::field(frame, "request") != "28") continue;
        ++reports;
        EXPECT_EQ("0", CollectorStandIn::field(frame, "kind"));
        // Three 8-byte numbers, most significant byte first: count 3, average 0x14 = 20 and
        // maximum 0xa = 10. The adjacent literals join into one string of 48 digits, and the
        // escaped quotes belong to the field's text.
        EXPECT_EQ("\"0000000000000003" "0000000000000014" "000000000000000a\"",
                  CollectorStandIn::field(frame, "hex"));
    }
    EXPECT_EQ(c.reported ? 1 : 0, reports);
}

// The limit is 10 ms in all cases. Three samples of 20 ms average 20 and exceed it, three of 5 ms
// average 5 and stay below, and with "0" the 20 ms transformations go unjudged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformationCheckTest,
    ::testing::Values(
        CheckCase{"Exceeded", "3", 20,
                  "Average transformation time for 3 classes/modules expected to be 10ms maximum, but was 20ms", true},
        CheckCase{"Kept", "3", 5, "Average transformation time for 3 classes/modules was 5ms - maximum set to 10ms",
                  false},
        CheckCase{"Disabled", "0", 20, nullptr, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Threads finishing transformations at once: the check still runs exactly once, over exactly
// the configured number of samples, and every transformation reaches the statistic.
TEST(TransformationCheckConcurrencyTest, ManyThreadsRunTheCheckOnce) {
    SharedChannelAgent agent(OptionList{{"transformationsamples", "50"}});
    useMicrosecondTicks(agent);
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&agent] {
            // Equal durations of 2000 ticks make the average 2 ms whichever 50 of the 800
            // transformations become the samples, so the expected line does not depend on thread
            // scheduling.
            for (int i = 0; i < kRounds; ++i) agent.addTransformationTime(1000, 1000 + 2 * MILLIS);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(agent.isTransformationCheckPending());
    EXPECT_EQ(1, agent.countLogLines("Average transformation time for"));
    // The number 50 in the line shows that no thread slipped an extra sample in between the last
    // one needed and the check.
    EXPECT_EQ(1, agent.countLogLines("Average transformation time for 50 classes/modules was 2ms"));
    util::Counter statistic(agent.getPool());
    agent.takeStatisticsSnapshot1(statistic);
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kRounds), statistic.getCount());
}

// --- sampling ---------------------------------------------------------------------------------

// Records every call as text; throws from the forwarded operations when told to.
class RecordingSampler : public SamplingControl {
public:
    // std::to_string turns a bool into 1 or 0, hence the expected texts "transaction(1)" and
    // "transaction(0)".
    void setTransactionSamplingEnabled(bool enabled) override { record("transaction", enabled); }
    void setOverheadPercentage(int32_t percentage) override { record("overhead", percentage); }
    void setMaximumTransactionAge(int64_t nanos) override { record("maximumAge", nanos); }
    void setAmbientSamplingEnabled(bool enabled) override { record("ambient", enabled); }
    void setAmbientInterval(int32_t micros) override { record("interval", micros); }
    void requestClearThreads() override { calls.push_back("clearThreads"); }
    void requestCacheClear() override { calls.push_back("clearCache"); }

    bool addTransaction(int32_t id, void* thread) override {
        forwarded("addTransaction", id, thread);
        // True differs from the fallback of the agent, so the test can tell the sampler's answer
        // from the default.
        return true;
    }
    void removeTransaction(int32_t id, void* thread) override { forwarded("removeTransaction", id, thread); }
    int32_t getMethodIndex(int64_t methodId, int32_t value, const char* methodName, const char* signature,
                           const char* className) override {
        // The names are wrapped in std::string because text() would print a plain char pointer as
        // an address.
        forwarded("getMethodIndex", methodId, value, std::string(methodName), std::string(signature),
                  std::string(className));
        return 42;
    }
    void cleanupTransactions(void* context, const int32_t* ids, int32_t count) override {
        // Reads the first id without looking at count, so callers have to pass at least one.
        forwarded("cleanupTransactions", context, ids[0], count);
    }
    void addThreadSample(void* sample, int64_t first, int64_t second) override {
        forwarded("addThreadSample", sample, first, second);
    }
    void addTransactionSample(void* sample, intptr_t first, intptr_t second) override {
        forwarded("addTransactionSample", sample, first, second);
    }
    bool addThread(int64_t threadId, void* thread) override {
        forwarded("addThread", threadId, thread);
        return true;
    }

    std::vector<std::string> calls;
    // Affects the operations that go through forwarded(); the setters and clear requests record
    // their call regardless.
    bool fail = false;

private:
    template <typename T>
    static std::string text(const T& value) {
        // With if constexpr just the matching branch is compiled for a type. An ordinary if would
        // not build, since std::to_string takes neither strings nor pointers.
        if constexpr (std::is_same<T, std::string>::value) {
            return value;
        } else if constexpr (std::is_pointer<T>::value) {
            // Addresses come out in decimal, so 0x40 reads as 64 in the expected texts.
            return std::to_string(reinterpret_cast<uintptr_t>(value));
        } else {
            return std::to_string(value);
        }
    }
    template <typename T>
    void record(const char* name, T value) {
        calls.push_back(std::string(name) + "(" + text(value) + ")");
    }
    template <typename... T>
    void forwarded(const char* name, const T&... values) {
        // Thrown before anything is recorded, so a failed call leaves no entry in calls.
        if (fail) throw std::runtime_error("sampler broke");
        std::string call = std::string(name) + "(";
        // Empty for the first value and a comma afterwards. The fold runs from left to right, so
        // the values 11 and 0x40 under the name addThread become "addThread(11,64)".
        const char* separator = "";
        ((call += separator + text(values), separator = ","), ...);
        calls.push_back(call + ")");
    }
};

struct CommandCase {
    const char* name;
    std::function<void(SharedAgent&)> command;
    // The calls in the order they must arrive, since the whole list is compared.
    std::vector<std::string> expected;
};

class SamplingCommandTest : public ::testing::TestWithParam<CommandCase> {};

// Commands 85 to 89 set the sampler's fields: the age arrives in microseconds and is stored in
// nanoseconds (saturated), a percentage below 1 becomes 1, the parameters precede the flag.
TEST_P(SamplingCommandTest, CommandsSetTheSamplerFields) {
    const CommandCase& c = GetParam();
    SharedChannelAgent agent;
    RecordingSampler sampler;
    // Without sampler every command is a no-op.
    c.command(agent);
    agent.setSampler(&sampler);
    c.command(agent);
    agent.setSampler(nullptr);
    EXPECT_EQ(c.expected, sampler.calls);
}

// An age of 3000000 microseconds becomes 3000000000 nanoseconds, which no longer fits into 32
// bits. INT64_MAX times 1000 would overflow, so it is expected to stay at INT64_MAX. The overheads
// 0 and -4 both become 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, SamplingCommandTest,
    ::testing::Values(
        CommandCase{"StartTransaction",
                    [](SharedAgent& a) { a.startTransactionSampling(25, 3000000); },
                    {"overhead(25)", "maximumAge(3000000000)", "transaction(1)"}},
        CommandCase{"StartTransactionWithoutOverhead", [](SharedAgent& a) { a.startTransactionSampling(0, 1); },
                    {"overhead(1)", "maximumAge(1000)", "transaction(1)"}},
        CommandCase{"StartTransactionNegativeOverhead", [](SharedAgent& a) { a.startTransactionSampling(-4, 0); },
                    {"overhead(1)", "maximumAge(0)", "transaction(1)"}},
        CommandCase{"StartTransactionUnboundedAge",
                    [](SharedAgent& a) { a.startTransactionSampling(10, INT64_MAX); },
                    {"overhead(10)", "maximumAge(9223372036854775807)", "transaction(1)"}},
        CommandCase{"StopTransaction", [](SharedAgent& a) { a.stopTransactionSampling(); }, {"transaction(0)"}},
        CommandCase{"StartAmbient", [](SharedAgent& a) { a.startAmbientSampling(500000); },
                    {"interval(500000)", "ambient(1)"}},
        CommandCase{"StopAmbient", [](SharedAgent& a) { a.stopAmbientSampling(); }, {"ambient(0)", "clearThreads"}},
        CommandCase{"ClearCache", [](SharedAgent& a) { a.clearTransactionSamplingCache(); }, {"clearCache"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct ForwardCase {
    const char* name;
    // Runs the operation; returns its result as text ("" for none).
    std::function<std::string(SharedAgent&)> operation;
    const char* forwarded;
    const char* result;
    const char* resultWithoutSampler;  // and when the sampler throws
    // Start of the log message; the test appends ": sampler broke" and so checks that the
    // exception's text is logged too. The match is character for character.
    const char* failureLine;
};

class SamplingForwardTest : public ::testing::TestWithParam<ForwardCase> {};

// Being at namespace scope, the array can be used by the lambdas in the table without a capture.
// The sampler records just the first id, so 17 and the count 2 appear in the expected text.
int32_t kTransactionIds[] = {17, 18};

// The first line of text holding fragment ("" when none).
std::string lineWith(const std::string& text, const std::string& fragment) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos) return line;
    }
    return "";
}
// A made-up address that is passed along and printed but must not be dereferenced. Its decimal
// form is 64.
void* const kThread = reinterpret_cast<void*>(0x40);

// Each operation reaches the sampler with its arguments and answers its result; without sampler
// it answers the default; a sampler that throws is logged at warning and the default answered.
TEST_P(SamplingForwardTest, ForwardsOrFallsBack) {
    const ForwardCase& c = GetParam();
    SharedChannelAgent agent;
    EXPECT_EQ(c.resultWithoutSampler, c.operation(agent));

    RecordingSampler sampler;
    agent.setSampler(&sampler);
    EXPECT_EQ(c.result, c.operation(agent));
    // Has to be an ASSERT, because the next line reads the first element and would be undefined on
    // an empty list.
    ASSERT_EQ(1u, sampler.calls.size());
    EXPECT_EQ(c.forwarded, sampler.calls[0]);

    sampler.fail = true;
    EXPECT_EQ(c.resultWithoutSampler, c.operation(agent));
    agent.setSampler(nullptr);
    const std::string line = lineWith(agent.logText(), std::string(c.failureLine) + ": sampler broke");
    // Severity and message must stand on the same line. If no line matches, lineWith returns an
    // empty string, the search finds nothing and this check fails as well.
    EXPECT_NE(std::string::npos, line.find("warning")) << agent.logText();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SamplingForwardTest,
    ::testing::Values(
        ForwardCase{"AddTransaction",
                    [](SharedAgent& a) { return std::to_string(a.addTransaction(7, kThread)); },
                    "addTransaction(7,64)", "1", "0", "Could not add transaction 7 to sampling"},
        ForwardCase{"RemoveTransaction",
                    [](SharedAgent& a) {
                        // An operation without a result returns an empty string, so one table and
                        // one test body serve both kinds. For these cases the recorded call and
                        // the log line carry the proof.
                        a.removeTransaction(7, kThread);
                        return std::string();
                    },
                    "removeTransaction(7,64)", "", "", "Could not remove transaction 7 from sampling"},
        ForwardCase{"GetMethodIndex",
                    [](SharedAgent& a) { return std::to_string(a.getMethodIndex(9, 3, "run", "()V", "Job")); },
                    "getMethodIndex(9,3,run,()V,Job)", "42", "-1", "Cound not get method index for method Job.run"},
        ForwardCase{"CleanupTransactions",
                    [](SharedAgent& a) {
                        a.cleanupTransactions(kThread, kTransactionIds, 2);
                        return std::string();
                    },
                    "cleanupTransactions(64,17,2)", "", "", "Could not cleanup transactions"},
        ForwardCase{"AddThreadSample",
                    [](SharedAgent& a) {
                        a.addThreadSample(kThread, 5, -6);
                        return std::string();
                    },
                    "addThreadSample(64,5,-6)", "", "", "Could not add thread sample"},
        ForwardCase{"AddTransactionSample",
                    [](SharedAgent& a) {
                        a.addTransactionSample(kThread, 8, 9);
                        return std::string();
                    },
                    "addTransactionSample(64,8,9)", "", "", "Could not add transaction sample"},
        ForwardCase{"RegisterThread", [](SharedAgent& a) { return std::to_string(a.registerThread(11, kThread)); },
                    "addThread(11,64)", "1", "0", "Could not register thread"}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

}  // namespace
