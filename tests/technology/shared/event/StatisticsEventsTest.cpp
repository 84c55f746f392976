// The agent's own periodic events byte for byte, the dead-man switch over a test clock, and the
// collector stand-in reading what was written.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/communication/BufferManager.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChunk.h"
#include "platform/ProcessSource.h"
#include "support/base/BuildPaths.h"
#include "support/agent/EventBytes.h"
#include "support/agent/MetricsTestAgent.h"
#include "support/base/ScratchDirectory.h"
#include "support/agent/TestAgent.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/event/BufferStatisticsEventProvider.h"
#include "technology/shared/event/DeadManSwitchEventProvider.h"
#include "technology/shared/event/OSMetricEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "technology/shared/event/SamplingStatisticsEventProvider.h"
#include "technology/shared/event/TransformationStatisticsEventProvider.h"
#include "util/AprPool.h"
#include "util/Bitset.h"
#include "util/Counter.h"
#include "util/OSPerformanceMetrics.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventChunk;
using agent::communication::event::EventArguments;
using agent::communication::event::EventProvider;
using technology::shared::FixedSizeBufferManager;
using namespace technology::shared::event;
using B = testsupport::EventBytes;
using testsupport::Bytes;

// A counter without samples reports the largest int64 as its minimum and the smallest as its
// maximum, so the expected bytes of an empty period need both limits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Expected bytes, field by field.

Bytes record(int type, const B& payload) { return testsupport::eventRecord(type, payload); }

// The agent with its two transformation statistics reachable.
class StatsAgent : public testsupport::MetricsTestAgent {
public:
    // Both accessors dereference the base agent's counters without a null check, so they rely on
    // MetricsTestAgent having created them. Tests add samples here before a provider takes them.
    util::Counter& transformation() { return *transformationStatistic_; }
    util::Counter& classHook() { return *classHookStatistic_; }
};

// A manager that only hands out its usage samples.
class SampleManager : public agent::communication::BufferManager {
public:
    SampleManager() : BufferManager(nullptr, 4, 96), pool_(static_cast<apr_pool_t*>(nullptr), "SampleManager"),
                      usage(pool_.getPool()) {}
    // The provider under test writes its record into the buffer of Env's manager. This manager is
    // only the object being measured, so it never has a buffer to give.
    EventBuffer* acquire(int32_t) override { return nullptr; }
    void commit(EventBuffer*) override {}
    void release(EventBuffer*) override {}
    void flushAll(int64_t) override {}
    void shutdown() override {}
    // Copying and resetting in one step gives each event only the samples since the previous one.
    // The second event of the buffer statistics case therefore sees an empty counter.
    void takeStatistics(util::Counter& target) override { usage.snapshotAndReset(target); }
    void setDiscardPending(bool) override {}

private:
    // Declared ahead of usage although it is private: members are built in declaration order, and
    // usage is constructed from this pool. With the two swapped, usage would be built from a pool
    // that does not exist yet.
    util::AprPool pool_;

public:
    util::Counter usage;
};

// A pool of chunks without send thread; emit gives the record the event sender would commit,
// or an empty record when prepare declines.
class Env {
public:
    // Sixteen chunks of 256 bytes are ample for the records here, so an empty result means that
    // the provider declined and not that space ran out.
    Env() : manager(nullptr, nullptr, 4, 100, 256, 16) {}

    Bytes emit(EventProvider& provider, const EventArguments& arguments) {
        return testsupport::writtenRecord(manager, provider, arguments);
    }

    FixedSizeBufferManager manager;
};

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/platform/";

// OS performance values over the fixture tree (7 threads, 3 open files), without agent so the
// time stamp is 0.
struct OsSource {
    // The default of 19 bits needs three mask bytes, the last of them with only three bits in use.
    // That is the partial byte some cases look at. A negative size sets no subscription at all,
    // which differs from a set without bits.
    explicit OsSource(std::initializer_list<int32_t> bits, int32_t size = 19)
        : source(kFixtures + "proc-good"), metrics(nullptr, 0, &source) {
        if (size >= 0) {
            // The set is allocated on the heap and handed to metrics; nothing here deletes it
            // after the call.
            auto* set = new util::Bitset(size);
            for (int32_t bit : bits) set->set(bit);
            metrics.setProcessPerformanceSubscriptions(set);
        }
    }
    // Has to stay above metrics, which receives its address on construction. The reverse order of
    // destruction then also keeps the source alive for as long as metrics exists.
    platform::ProcessSource source;
    util::OSPerformanceMetrics metrics;
};

struct GoldenCase {
    // Becomes part of the test's name, so it must be unique among the rows and consist of letters,
    // digits and underscores only.
    const char* name;
    // The records of consecutive events of one provider (empty: nothing sent).
    std::function<std::vector<Bytes>(Env&)> emit;
    // Holds one entry for each event asked for. A declined event counts as an empty entry, so a
    // row that sends nothing expects a list with one empty record and not an empty list.
    std::vector<Bytes> expected;
};

// Both events come from the same provider and arguments, so any difference between the two records
// shows what the first one took away from the counters.
std::vector<Bytes> twice(Env& env, EventProvider& provider, const EventArguments& arguments) {
    std::vector<Bytes> out;
    out.push_back(env.emit(provider, arguments));
    out.push_back(env.emit(provider, arguments));
    return out;
}

const std::vector<GoldenCase>& goldenCases() {
    // The table is built once, on the first call, and the expected bytes with it. The lambdas run
    // later, inside the test, and build their own agents, counters and providers, so no row sees
    // samples left by another.
    static const std::vector<GoldenCase> rows = {
        {"bufferStatisticsSamplesThenEmptyPeriod",
         [](Env& env) {
             SampleManager manager;
             // The samples 3, 10 and 5 give count 3, total 18, minimum 3 and maximum 10, and the
             // record carries them in that order as 64-bit values.
             for (int64_t v : {3, 10, 5}) manager.usage.add(v);
             BufferStatisticsEventProvider provider(nullptr, &manager);
             return twice(env, provider, BufferStatisticsEventProvider::Arguments());
         },
         {record(61, B().i64(3).i64(18).i64(3).i64(10)), record(61, B().i64(0).i64(0).i64(kMax).i64(kMin))}},
        {"transformationFirstEmptySecondCounted",
         [](Env& env) {
             StatsAgent agent;
             // The samples 7 and -2 give count 2, total 5, minimum -2 and maximum 7. The
             // transformation counter comes first in the record and is empty here: a zero count
             // stands alone, without total, minimum or maximum. The second event finds both
             // counters reset and is therefore just two zero counts.
             agent.classHook().add(7);
             agent.classHook().add(-2);
             TransformationStatisticsEventProvider provider(&agent);
             return twice(env, provider, TransformationStatisticsEventProvider::Arguments());
         },
         {record(62, B().i32(0).i32(2).i64(5).i64(-2).i64(7)), record(62, B().i32(0).i32(0))}},
        {"transformationBothCounted",
         [](Env& env) {
             StatsAgent agent;
             // With a single sample, total, minimum and maximum are all that sample, hence three
             // times 4 for this counter and three times 1 for the other.
             agent.transformation().add(4);
             agent.classHook().add(1);
             TransformationStatisticsEventProvider provider(&agent);
             return std::vector<Bytes>{env.emit(provider, TransformationStatisticsEventProvider::Arguments())};
         },
         {record(62, B().i32(1).i64(4).i64(4).i64(4).i32(1).i64(1).i64(1).i64(1))}},
        {"samplingCountersZigzagThenTakenAndReset",
         [](Env& env) {
             util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "sampling");
             util::Counter first(pool.getPool());
             first.add(1);
             first.add(4);
             SamplingStatisticsEventProvider provider(nullptr);
             SamplingStatisticsEventProvider::Arguments a;
             // Zigzag coding turns a negative n into -2n - 1 and any other n into 2n, so -3
             // becomes 5, the first byte of both records. The value belongs to the arguments and
             // is not reset between the events.
             a.value = -3;
             // Only the first of five slots is filled; the others are written as empty counters.
             // The samples 1 and 4 give count 2, minimum 1, maximum 4 and total 5, which zigzag
             // doubles to 4, 2, 8 and 10.
             a.counters[0] = &first;
             return twice(env, provider, a);
         },
         [] {
             // An empty counter: count 0, minimum INT64_MAX, maximum INT64_MIN, total 0.
             B empty;
             // Zigzag maps INT64_MAX to 2^64 - 2 and INT64_MIN to 2^64 - 1. In groups of seven
             // bits, lowest group first, each takes ten bytes, and they differ only in the first
             // one, 0xfe against 0xff.
             empty.raw({0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
             empty.raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00});
             B a;
             a.raw({0x05, 0x04, 0x02, 0x08, 0x0a});
             B b;
             b.raw({0x05});
             // The first record has one filled counter and four empty ones. In the second the
             // filled counter has been reset too, so all five are empty.
             for (int i = 0; i < 4; ++i) a.bytes.insert(a.bytes.end(), empty.bytes.begin(), empty.bytes.end());
             for (int i = 0; i < 5; ++i) b.bytes.insert(b.bytes.end(), empty.bytes.begin(), empty.bytes.end());
             return std::vector<Bytes>{record(67, a), record(67, b)};
         }()},
        {"osMetricIntMeasuresWithPartialLastByte",
         [](Env& env) {
             // The bits are given in descending order on purpose: the values follow in ascending
             // bit order, 7 for bit 2 and then 3 for bit 8. Bit 2 sets 0x04 in the first mask
             // byte, and bit 8 is the lowest bit of the second.
             OsSource os({8, 2});
             OSMetricEventProvider provider(nullptr, &os.metrics);
             return std::vector<Bytes>{env.emit(provider, OSMetricEventProvider::Arguments())};
         },
         {record(49, B().i64(0).i32(19).raw({0x04, 0x01, 0x00}).i32(7).i32(3))}},
        {"osMetricLastBitInPartialByteIsCarried",
         [](Env& env) {
             // Bit 18 is the last one of a 19-bit set and lands in the third mask byte as 0x04,
             // since 18 = 2 * 8 + 2. Its value, 3800000000, does not fit into a signed 32-bit
             // integer and is written with 64 bits, while bit 2 keeps 32.
             OsSource os({2, 18});
             OSMetricEventProvider provider(nullptr, &os.metrics);
             return std::vector<Bytes>{env.emit(provider, OSMetricEventProvider::Arguments())};
         },
         {record(49, B().i64(0).i32(19).raw({0x04, 0x00, 0x04}).i32(7).i64(2500000000 + 1300000000))}},
        {"osMetricWithoutSubscriptionSendsNothing",
         [](Env& env) {
             OsSource os({}, -1);
             OSMetricEventProvider provider(nullptr, &os.metrics);
             return std::vector<Bytes>{env.emit(provider, OSMetricEventProvider::Arguments())};
         },
         {Bytes{}}},
        {"osMetricNeverDeliveredMeasureSendsNothing",
         [](Env& env) {
             // Both bits are subscribed, but neither yields a value. The provider then drops the
             // whole event instead of sending a mask without values.
             OsSource os({9, 13});
             OSMetricEventProvider provider(nullptr, &os.metrics);
             return std::vector<Bytes>{env.emit(provider, OSMetricEventProvider::Arguments())};
         },
         {Bytes{}}},
        {"osMetricWithoutSourceSendsNothing",
         [](Env& env) {
             OSMetricEventProvider provider(nullptr, nullptr);
             return std::vector<Bytes>{env.emit(provider, OSMetricEventProvider::Arguments())};
         },
         {Bytes{}}},
    };
    return rows;
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, WritesTheRecordByteForByte) {
    Env env;
    const GoldenCase& c = GetParam();
    // Comparing the whole lists also catches a record too many, or one sent where an empty one is
    // expected.
    EXPECT_EQ(c.expected, c.emit(env));
}

INSTANTIATE_TEST_SUITE_P(Events, GoldenTest, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// Suspensions come from the agent and are reset there; exhaustion totals become increases.
TEST(RuntimeSuspensionStatisticsTest, ReportsSuspensionsAndExhaustionIncreases) {
    Env env;
    test::TestSharedAgent agent;
    agent.getTimeProvider()->setVerbose(false);
    agent.calibrateTimeProvider(util::TimeProvider::TIMER_STANDARD, -1);
    RuntimeSuspensionStatisticsEventProvider provider(&agent);
    util::TimeProvider* time = agent.getTimeProvider();
    // Starting the suspension 1000 ticks in the past gives it a duration even if the clock does
    // not advance between the two calls.
    agent.gcStarted(2, time->getTicks() - 1000);
    const int64_t suspended = agent.gcFinished();
    ASSERT_GT(suspended, 0);
    // The first step records the same totals again. They are running totals and not amounts to
    // add, so the first event still carries 3, 1 and 0 and not 6, 2 and 0.
    provider.record(3, 1, 0);

    struct Step {
        const char* name;
        int32_t totals[3];
        B tail;
    };
    // Each tail holds the suspension count, the suspended time and three increases over the totals
    // of the previous event. From {3, 1, 0} to {5, 1, 2} the increases are 2, 0 and 2. The
    // suspension appears only in the first tail because writing that event takes it from the
    // agent.
    Step steps[] = {
        {"firstEventCarriesTheTotalsAndTheSuspension", {3, 1, 0}, B().i32(1).i64(suspended).i32(3).i32(1).i32(0)},
        {"nextEventCarriesOnlyTheIncrease", {5, 1, 2}, B().i32(0).i64(0).i32(2).i32(0).i32(2)},
        {"unchangedTotalsGiveZero", {5, 1, 2}, B().i32(0).i64(0).i32(0).i32(0).i32(0)},
    };
    for (Step& step : steps) {
        provider.record(step.totals[0], step.totals[1], step.totals[2]);
        // The event's time stamp comes from the real clock and cannot be predicted, so it is only
        // bounded by a reading before and one after. Everything behind it is compared exactly.
        const int64_t before = time->getTicks();
        const Bytes bytes = env.emit(provider, RuntimeSuspensionStatisticsEventProvider::Arguments());
        const int64_t after = time->getTicks();
        // Four bytes precede the payload, which opens with the 8-byte time stamp, so the tail
        // starts at offset 12. The check also protects the indexing below from a record that is
        // too short.
        ASSERT_EQ(4u + 8u + step.tail.bytes.size(), bytes.size()) << step.name;
        int64_t stamp = 0;
        // Puts the stamp together from its most significant byte on. The shift is done unsigned
        // because shifting a negative signed value to the left was undefined before C++20.
        for (int i = 4; i < 12; ++i) stamp = static_cast<int64_t>((static_cast<uint64_t>(stamp) << 8) | bytes[i]);
        EXPECT_LE(before, stamp) << step.name;
        EXPECT_GE(after, stamp) << step.name;
        EXPECT_EQ(step.tail.bytes, Bytes(bytes.begin() + 12, bytes.end())) << step.name;
    }

    RuntimeSuspensionStatisticsEventProvider orphan(nullptr);
    EXPECT_TRUE(env.emit(orphan, RuntimeSuspensionStatisticsEventProvider::Arguments()).empty());
}

// The agent's time provider on the standard timer, so suspensions have a duration.
void calibrate(test::TestSharedAgent& agent) {
    agent.getTimeProvider()->setVerbose(false);
    agent.calibrateTimeProvider(util::TimeProvider::TIMER_STANDARD, -1);
}

// A clock the test moves; 1000 ticks per second.
class TestClock : public DeadManSwitchEventProvider::Clock {
public:
    int64_t ticks() override { return now; }
    // At 1000 ticks per second a tick is a millisecond, so a step's atMillis can be assigned to
    // the clock without conversion.
    double ticksPerSecond() override { return 1000.0; }
    int64_t now = 0;
};

// The silence runs from the last sign of life, or from clock 0 if there was none, up to the tick
// that sends the event. The count numbers the events of one silence, and the recovery event takes
// the next number after the last stuck event.
struct Sent {
    int64_t atMillis;
    bool recovery;
    int64_t silenceMillis;
    int32_t count;
};

// At atMillis the runtime shows life, is suspended or resumes, or the timer ticks (probe: the
// provider is asked but its event is never written, as when no buffer was free).
struct Step {
    enum Kind { TICK, PROBE, ALIVE, SUSPEND, RESUME } kind;
    int64_t atMillis;
};

struct SwitchCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Sent> sent;
};

// One tick every ten seconds with both ends included, so ticks(60, 60) gives exactly one. The
// steps in then follow the last tick whatever their time; the caller keeps the times ascending.
std::vector<Step> ticks(int64_t fromSeconds, int64_t toSeconds, std::vector<Step> then = {}) {
    std::vector<Step> out;
    for (int64_t s = fromSeconds; s <= toSeconds; s += 10) out.push_back({Step::TICK, s * 1000});
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DeadManSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DeadManSwitchTest, SendsStuckAndRecoveryEventsAtTheRightTicks) {
    const SwitchCase& c = GetParam();
    Env env;
    test::TestSharedAgent agent;
    calibrate(agent);
    TestClock clock;
    DeadManSwitchEventProvider provider(&agent, &clock);
    std::vector<Bytes> expected, actual;
    for (const Sent& s : c.sent) {
        expected.push_back(record(51, B().i64(s.atMillis).u8(s.recovery ? 1 : 0).i64(s.silenceMillis).i32(s.count)));
    }
    for (const Step& step : c.steps) {
        clock.now = step.atMillis;
        switch (step.kind) {
            case Step::ALIVE: provider.alive(); break;
            // Suspensions are timed by the agent's own time provider and not by the test clock.
            // Only whether the runtime is suspended matters to these cases, not for how long.
            case Step::SUSPEND: agent.gcStarted(2, agent.getTimeProvider()->getTicks()); break;
            case Step::RESUME: agent.gcFinished(); break;
            // Asking without writing must leave the provider's state alone. A later tick then
            // still sends the event, with count 1.
            case Step::PROBE: provider.prepare(-1, DeadManSwitchEventProvider::Arguments()); break;
            case Step::TICK: {
                Bytes bytes = env.emit(provider, DeadManSwitchEventProvider::Arguments());
                // Ticks that send nothing leave no trace in the list. An event sent at the wrong
                // tick still shows, since the record carries the time of its tick.
                if (!bytes.empty()) actual.push_back(std::move(bytes));
                break;
            }
        }
    }
    EXPECT_EQ(expected, actual);
}

// Stuck events fall due once the silence exceeds 58, 118 and 178 seconds, which ticks ten seconds
// apart first notice at 60, 120 and 180. A sign of life at 185 is reported by the tick at 190 with
// a silence of 5000 and restarts the measurement. A suspension holds back only the first stuck
// event: resuming at 95 is no sign of life, so the tick at 100 reports the full 100000. After a
// first event, suspension no longer delays the second.
INSTANTIATE_TEST_SUITE_P(
    Silences, DeadManSwitchTest,
    ::testing::Values(
        SwitchCase{"stuckAfter58Then118Then178ThenOneRecovery",
                   ticks(10, 180, join({{Step::ALIVE, 185000}}, ticks(190, 240))),
                   {{60000, false, 60000, 1}, {120000, false, 120000, 2}, {180000, false, 180000, 3},
                    {190000, true, 5000, 4}}},
        SwitchCase{"countStartsAgainInTheNextSilence",
                   join(ticks(60, 60, {{Step::ALIVE, 61000}}), ticks(70, 130)),
                   {{60000, false, 60000, 1}, {70000, true, 9000, 2}, {120000, false, 59000, 1}}},
        SwitchCase{"exactly58SecondsIsNotStuck",
                   {{Step::TICK, 58000}, {Step::TICK, 58001}},
                   {{58001, false, 58001, 1}}},
        SwitchCase{"suspendedRuntimeHoldsTheFirstStuckEvent",
                   join(join({{Step::SUSPEND, 50000}}, ticks(60, 90)), join({{Step::RESUME, 95000}}, ticks(100, 100))),
                   {{100000, false, 100000, 1}}},
        SwitchCase{"suspensionAfterAStuckEventHoldsNothing",
                   join(ticks(60, 60, {{Step::SUSPEND, 65000}}), ticks(70, 130)),
                   {{60000, false, 60000, 1}, {120000, false, 120000, 2}}},
        SwitchCase{"unwrittenEventIsOfferedAgain",
                   {{Step::PROBE, 60000}, {Step::TICK, 70000}},
                   {{70000, false, 70000, 1}}},
        SwitchCase{"signsOfLifeKeepItQuiet",
                   {{Step::ALIVE, 50000}, {Step::TICK, 100000}, {Step::ALIVE, 105000}, {Step::TICK, 160000}},
                   {}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

TEST(DeadManSwitchTest, WithoutAgentNothingIsSent) {
    Env env;
    TestClock clock;
    DeadManSwitchEventProvider provider(nullptr, &clock);
    // Ten minutes of silence is far beyond the 58 seconds, so the missing agent is the only reason
    // left for sending nothing.
    clock.now = 600000;
    EXPECT_TRUE(env.emit(provider, DeadManSwitchEventProvider::Arguments()).empty());
}

// The decoded lines without their framing keys, which sit between the payload's keys.
std::vector<std::string> decode(const std::string& file) {
    int status = 0;
    std::vector<std::string> lines = testsupport::decodeRecordFile(file, status);
    EXPECT_EQ(0, status);
    for (std::string& line : lines) line = testsupport::withoutFraming(line);
    return lines;
}

// What the providers wrote, read back by the collector stand-in's decoder.
TEST(StatisticsRoundTripTest, TheCollectorStandInDecodesTheRecords) {
    testsupport::ScratchDirectory directory("qvstats");
    const std::string file = directory.file("records.bin");
    struct Row {
        const char* name;
        std::function<Bytes(Env&)> write;
        // Spans several neighbouring keys in the order in which the decoder prints them, so a
        // single search checks their values together.
        const char* fragment;
    } rows[] = {
        {"bufferStatistics",
         [](Env& env) {
             SampleManager manager;
             manager.usage.add(2);
             BufferStatisticsEventProvider provider(nullptr, &manager);
             return env.emit(provider, BufferStatisticsEventProvider::Arguments());
         },
         "\"count\":1,\"event\":\"BufferStatistics\",\"maximum\":2,\"minimum\":2,\"total\":2"},
        {"osMetric",
         [](Env& env) {
             OsSource os({2, 8, 18});
             OSMetricEventProvider provider(nullptr, &os.metrics);
             return env.emit(provider, OSMetricEventProvider::Arguments());
         },
         "\"bits\":19,\"delivered\":[2,8,18],\"event\":\"OSMetric\",\"timeStamp\":0,\"type\":49,"
         "\"values\":[[2,7],[8,3],[18,3800000000]]"},
        {"deadManSwitch",
         [](Env& env) {
             test::TestSharedAgent agent;
             TestClock clock;
             DeadManSwitchEventProvider provider(&agent, &clock);
             // Just over the 58 seconds, so the very first request already yields a stuck event.
             clock.now = 59000;
             return env.emit(provider, DeadManSwitchEventProvider::Arguments());
         },
         "\"event\":\"DeadManSwitch\",\"recovery\":false,\"silence\":59000,\"stuckCount\":1,\"timeStamp\":59000"},
    };
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before the
        // decoder opens it.
        std::ofstream out(file, std::ios::binary);
        for (Row& row : rows) {
            Env env;
            const Bytes bytes = row.write(env);
            ASSERT_FALSE(bytes.empty()) << row.name;
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    const std::vector<std::string> lines = decode(file);
    // Has to be an assertion that stops the test, because the loop uses the line number as an
    // index into rows.
    ASSERT_EQ(sizeof rows / sizeof rows[0], lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(std::string::npos, lines[i].find(rows[i].fragment)) << rows[i].name << ": " << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("\"error\"")) << rows[i].name << ": " << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("\"warnings\"")) << rows[i].name << ": " << lines[i];
    }
}

}  // namespace
