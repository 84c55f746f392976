// ctest-labels: threads
#include "util/TimeProvider.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Cpuid.h"
#include "platform/TscClock.h"
#include "support/base/Eventually.h"
#include "support/base/FakeClock.h"
#include "support/base/FakeCpuid.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace {

using testsupport::FakeClock;
using testsupport::FakeCpuid;
using util::Log;
using util::TimeProvider;

// A log that prints every level on the standard error stream, which the test captures.
class CapturedLog {
public:
    // The console takes every level and the file none, so the whole log ends up in the captured
    // stream.
    CapturedLog() : pool_(static_cast<apr_pool_t*>(nullptr), "CapturedLog"), log_(pool_) {
        log_.setConsoleLevel(Log::FINEST);
        log_.setFileLevel(Log::NONE);
    }
    Log* get() { return &log_; }
    // GoogleTest allows one capture of standard error at a time, so each start needs its stop
    // before the next start, also across CapturedLog objects.
    void start() { testing::internal::CaptureStderr(); }
    std::string stop() { return testing::internal::GetCapturedStderr(); }

private:
    // Must stay declared above log_: members are built in this order and destroyed in reverse, so
    // the pool exists before the log built from it and outlives it.
    util::AprPool pool_;
    Log log_;
};

// A machine where every timer works: an invariant processor, four processors at 2800 MHz and
// time-stamp and monotonic counters that run at their stated rates.
struct Machine {
    // Tests start from this working state and break one thing at a time, so a changed outcome can
    // be put down to that one change.
    Machine() : cpu(FakeCpuid::invariantIntel()) {
        clock.processors(4, 2800);
        // Zero reports that the frequencies could be read; rows of the table put ENOENT or EINVAL
        // here to make the reading fail.
        clock.frequencyStatus = 0;
    }
    FakeClock clock;
    FakeCpuid cpu;
};

// One row: the flags and counter given to select, a change to the working machine, and the timer,
// frequency and log text that must follow.
struct SelectionCase {
    const char* name;
    // A bit mask of allowed timers. The same bits name the chosen timer in type: 1 standard, 2
    // hardware, 16 performance counter, 32 POSIX.
    int32_t flags;
    // Passing -1 means that no counter is named; select then uses 0x10001 for the performance
    // counter timer.
    int32_t counter;
    // Changes the machine before the provider is built; null leaves every timer working.
    std::function<void(Machine&)> setUp;
    bool verbose;
    int32_t type;
    // Expected both from select and from isHighResolution: false means that the standard timer was
    // taken, even where the flags allow it.
    bool result;
    uint64_t frequency;
    // Pieces of text that must occur somewhere in the log. Their order is not checked, and further
    // output does not fail the row.
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
};

class TimeProviderSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(TimeProviderSelection, choosesTimerAndReportsWhy) {
    const SelectionCase& c = GetParam();
    Machine machine;
    // An empty std::function throws when called, so rows without a change must skip this.
    if (c.setUp) c.setUp(machine);
    CapturedLog log;
    TimeProvider provider(log.get(), nullptr, &machine.clock, &machine.cpu);
    provider.setVerbose(c.verbose);

    // Capturing starts after construction and setVerbose, so the text holds what select itself
    // writes.
    log.start();
    bool result = provider.select(c.flags, c.counter);
    std::string text = log.stop();

    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.type, provider.getTimerType());
    EXPECT_EQ(c.frequency, provider.getFrequency());
    EXPECT_EQ(c.result, provider.isHighResolution());
    // Holds for rows with a false result too: falling back to the standard timer still counts as a
    // selection.
    EXPECT_TRUE(provider.isSelected());
    for (const char* expected : c.logged) {
        // The whole log goes into the failure message, since a missing piece alone would not show
        // which path select took.
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << "\n" << text;
    }
    for (const char* unexpected : c.notLogged) {
        EXPECT_EQ(std::string::npos, text.find(unexpected)) << unexpected << "\n" << text;
    }
}

// A counter running at 1.3 times its stated rate makes a 10 ms window look like 13 ms, outside the
// accepted 9 to 11 ms.
const auto fastTsc = [](Machine& m) { m.clock.tscPermille = 1300; };

// The flags 63 set all six bits; hardware is then tried first, POSIX next and standard last, with
// a sanity check on the first two. Hardware alone is taken unchecked, even when it runs fast. The
// performance counter is considered when 16 stands alone: 17 does not even mention it in the log.
// The frequencies are ticks per second, so 2800 MHz gives 2800000000, POSIX 1000000000 and
// standard 1000000. The warning about no working timer appears when standard is used without bit 1
// in the flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeProviderSelection,
    testing::Values(
        SelectionCase{"standardAllowedNoWarning", 1, -1, nullptr, true, 1, false, 1000000,
                      {"Standard timer detected."}, {"No working high-resolution timer found"}},
        SelectionCase{"nothingAllowedWarns", 0, -1, nullptr, true, 1, false, 1000000,
                      {"No working high-resolution timer found - using Standard timer"}, {}},
        SelectionCase{"allAllowedHardwarePassesCheck", 63, -1, nullptr, true, 2, true, 2800000000u,
                      {"High-resolution hardware timer passed sanity check - returned 10ms when it should have "
                       "been between 9ms and 11ms",
                       "High-resolution hardware timer detected.",
                       "ProcNum=3 MaxMhz=2800 CurrentMhz=0 MhzLimit=0 MaxIdleState=0 CurrentIdleState=0 "
                       "hasInvariantTSC=true"},
                      {"POSIX"}},
        SelectionCase{"allAllowedFastTscFallsToPosix", 63, -1, fastTsc, true, 32, true, 1000000000u,
                      {"High-resolution hardware timer failed sanity check - returned 13ms when it should have "
                       "been between 9ms and 11ms",
                       "High-resolution POSIX timer passed sanity check", "High-resolution POSIX timer detected."},
                      {"High-resolution hardware timer detected."}},
        SelectionCase{"allAllowedEveryCheckFailsStandard", 63, -1,
                      [](Machine& m) {
                          // Both checked timers must fail to reach the standard one: the counter
                          // measures 13 ms and the monotonic clock, at half speed, 5 ms.
                          m.clock.tscPermille = 1300;
                          m.clock.monotonicPermille = 500;
                      },
                      true, 1, false, 1000000,
                      {"High-resolution POSIX timer failed sanity check - returned 5ms", "Standard timer detected."},
                      {"No working high-resolution timer found"}},
        SelectionCase{"hardwareOnlyIsNotChecked", 2, -1, fastTsc, true, 2, true, 2800000000u,
                      {"High-resolution hardware timer detected."}, {"sanity check"}},
        SelectionCase{"variantTscDisablesHardware", 2, -1, [](Machine& m) { m.cpu = FakeCpuid::variantIntel(); },
                      true, 1, false, 1000000,
                      {"Intel CPU 0x06 0x0d detected.",
                       "TSC is not invariant. To ensure accurate timing, the hardware timer will be disabled.",
                       "No working high-resolution timer found - using Standard timer"},
                      {}},
        SelectionCase{"stuckTscIsSevere", 2, -1, [](Machine& m) { m.clock.tscStuck = true; }, true, 1, false,
                      1000000, {"RDTSC instruction present but not functional."}, {}},
        SelectionCase{"differentProcessorFrequencies", 2, -1,
                      [](Machine& m) { m.clock.frequencies[2].maxMhz = 2400; }, true, 1, false, 1000000,
                      {"Processors have different CPU frequencies (2400 vs. 2800). To ensure accurate timing, the "
                       "hardware timer has been disabled."},
                      {}},
        SelectionCase{"noFrequencySourceUsesPosix", 6, -1, [](Machine& m) { m.clock.frequencyStatus = ENOENT; },
                      true, 32, true, 1000000000u,
                      {"Unable to determine the system's CPU frequency. To ensure accurate timing, the hardware "
                       "timer will be disabled.",
                       "High-resolution POSIX timer detected."},
                      {}},
        SelectionCase{"malformedFrequencySourceGivesCode", 2, -1,
                      [](Machine& m) { m.clock.frequencyStatus = EINVAL; }, true, 1, false, 1000000,
                      {"Unable to determine the system's CPU frequency (error code 0x00000016. To ensure accurate "
                       "timing, the hardware timer has been disabled."},
                      {}},
        SelectionCase{"rdpmcUnreadableFallsBack", 16, -1, nullptr, true, 1, false, 1000000,
                      {"No counter specified for RDPMC instruction - using 0x10001.",
                       "RDPMC instruction present but not functional.",
                       "No working high-resolution timer found - using Standard timer"},
                      {}},
        SelectionCase{"rdpmcReadableChosen", 16, -1, [](Machine& m) { m.clock.pmcReadable = true; }, true, 16,
                      true, 1000000000u, {"High-resolution Performance Monitoring Counter detected."}, {}},
        SelectionCase{"rdpmcOnlyWhenAloneInFlags", 17, -1, [](Machine& m) { m.clock.pmcReadable = true; }, true,
                      1, false, 1000000, {}, {"RDPMC"}},
        SelectionCase{"monotonicFailureLeavesStandard", 4, -1, [](Machine& m) { m.clock.monotonicFails = true; },
                      true, 1, false, 1000000, {"No working high-resolution timer found"}, {}},
        SelectionCase{"posixFlagAlone", 32, -1, nullptr, true, 32, true, 1000000000u,
                      {"High-resolution POSIX timer detected."}, {}},
        SelectionCase{"quietProviderStillWarns", 16, -1, nullptr, false, 1, false, 1000000,
                      {"RDPMC instruction present but not functional.", "No working high-resolution timer found"},
                      {"detected.", "No counter specified"}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// A preemption of 3 ms (a third of the check's window) at any one of the check's clock readings,
// between a system clock reading and the timer's among them: the check still measures the window
// the two clocks share (a stall inside it lengthens it for both) and passes.
TEST(TimeProviderTest, aSanityCheckIsNotSkewedByAPreemptionBetweenItsReadings) {
    // Both window ends: five tries of three readings each.
    for (int64_t read = 0; read < 30; ++read) {
        // Names the reading at which the stall was placed, as the assertions below look the same
        // in each round.
        SCOPED_TRACE(read);
        Machine machine;
        CapturedLog log;
        TimeProvider provider(log.get(), nullptr, &machine.clock, &machine.cpu);
        // Selection comes before the stall is armed, so that clock readings made by select do not
        // use up the countdown.
        ASSERT_TRUE(provider.select(TimeProvider::TIMER_POSIX, -1));
        machine.clock.readsBeforeStall = read;
        // If just one of the two clocks saw these 3 ms, the 10 ms window would come out as 7 or 13
        // ms and the check would fail.
        machine.clock.stallNanos = 3000000;
        log.start();
        EXPECT_TRUE(provider.sanityCheck(TimeProvider::TIMER_POSIX));
        const std::string text = log.stop();
        EXPECT_NE(std::string::npos, text.find("passed sanity check")) << text;
        // Guards against an empty success: a stall still waiting for its reading would mean that
        // this round tested nothing.
        EXPECT_EQ(-1, machine.clock.readsBeforeStall) << "the stall fell among the check's readings";
    }
}

// Walks one provider through no selection, the default counter, a named counter and another timer,
// because the reported counter has to follow each change.
TEST(TimeProviderTest, rdpmcCounterIsReportedOnlyWhileChosen) {
    Machine machine;
    machine.clock.pmcReadable = true;
    TimeProvider provider(nullptr, nullptr, &machine.clock, &machine.cpu);
    EXPECT_EQ(-1, provider.getRdpmcCounter());
    ASSERT_TRUE(provider.select(16, -1));
    EXPECT_EQ(0x10001, provider.getRdpmcCounter());
    // No ticks were asked for yet, so this value comes from the trial read with which select finds
    // out whether the counter can be read.
    EXPECT_EQ(0x10001u, machine.clock.lastPmcCounter);
    // Ticks read the counter with its top bit cleared.
    ASSERT_TRUE(provider.select(16, static_cast<int32_t>(0x80000003u)));
    provider.getTicks();
    EXPECT_EQ(3u, machine.clock.lastPmcCounter);
    // The result is not asserted because select returns false for the standard timer.
    provider.select(1, -1);
    EXPECT_EQ(-1, provider.getRdpmcCounter());
}

// A provider must be usable before select: ticks and frequency report that there is no timer,
// while the nanosecond time still works.
TEST(TimeProviderTest, beforeSelectionTimeIsTheSystemClock) {
    Machine machine;
    TimeProvider provider(nullptr, nullptr, &machine.clock, &machine.cpu);
    EXPECT_EQ(-1, provider.getTicks());
    EXPECT_EQ(0u, provider.getFrequency());
    EXPECT_FALSE(provider.isHighResolution());
    // The division drops the part below a microsecond, so this value can lag the model by up to
    // 999 ns; the tolerance of 2000 ns below covers that.
    int64_t expected = (machine.clock.wallBaseMicros + machine.clock.elapsedNanos / 1000) * 1000;
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(provider.getTimeNanos()), 2000.0);
}

// Two selections made one after the other on the same provider; the flags have the same meaning as
// in SelectionCase.
struct Reselection {
    const char* name;
    int32_t firstFlags;
    int32_t secondFlags;
};

class TimeProviderReselection : public testing::TestWithParam<Reselection> {};

// getTimeNanos follows model time across a change of timer: no jump and no step backwards.
TEST_P(TimeProviderReselection, nanosecondClockContinues) {
    const Reselection& c = GetParam();
    Machine machine;
    TimeProvider provider(nullptr, nullptr, &machine.clock, &machine.cpu);
    // The result is ignored on purpose, as some rows choose the standard timer, for which select
    // returns false.
    provider.select(c.firstFlags, -1);
    // The model's wall time in nanoseconds, taken before the 5 s pass so that the reading after
    // them has a fixed point to be compared with.
    int64_t wallAtStart = machine.clock.wallBaseMicros * 1000 + machine.clock.elapsedNanos;
    machine.clock.sleepMicros(5000000);

    int64_t before = provider.getTimeNanos();
    // Model time is noted right after the provider's reading, so the two differences compared
    // below span the same stretch.
    int64_t model1 = machine.clock.elapsedNanos;
    EXPECT_NEAR(static_cast<double>(wallAtStart) + 5e9, static_cast<double>(before), 3000.0);
    provider.select(c.secondFlags, -1);
    int64_t after = provider.getTimeNanos();
    int64_t model2 = machine.clock.elapsedNanos;
    EXPECT_GE(after, before);
    // Compares elapsed time and not absolute time, so an offset gained in the change shows up as a
    // jump. The 3000 ns leave room for the standard timer's microsecond steps.
    EXPECT_NEAR(static_cast<double>(model2 - model1), static_cast<double>(after - before), 3000.0);

    // A second stretch shows that the new tick rate is in use. Going from standard to POSIX, 1 s
    // is 1000000000 ticks; divided by the old rate of 1000000 it would pass for 1000 s.
    machine.clock.sleepMicros(1000000);
    int64_t later = provider.getTimeNanos();
    EXPECT_NEAR(static_cast<double>(machine.clock.elapsedNanos - model2), static_cast<double>(later - after), 3000.0);
}

// The rows cover a finer and a coarser rate, choosing the same timer again, and a refused
// performance counter: the machine's counter is not readable by default, so that row stays on the
// standard timer.
INSTANTIATE_TEST_SUITE_P(Cases, TimeProviderReselection,
                         testing::Values(Reselection{"standardToPosix", 1, 32}, Reselection{"posixToHardware", 32, 2},
                                         Reselection{"hardwareToStandard", 2, 1},
                                         Reselection{"posixToPosix", 32, 32},
                                         Reselection{"standardToRdpmcRefused", 1, 16}),
                         [](const testing::TestParamInfo<Reselection>& info) { return std::string(info.param.name); });

// Start time stays in microseconds and is fixed by the first selection, while the tick base is
// counted in ticks of the current timer and has to be converted at a change.
TEST(TimeProviderTest, firstSelectionStartsAtTheSystemClockAndRescalesTheTickBaseLater) {
    Machine machine;
    TimeProvider provider(nullptr, nullptr, &machine.clock, &machine.cpu);
    provider.select(1, -1);
    int64_t startMicros = provider.getStartTime();
    EXPECT_NEAR(static_cast<double>(machine.clock.wallBaseMicros), static_cast<double>(startMicros), 2.0);
    // The standard timer has 1000000 ticks per second, so one tick is a microsecond and the tick
    // base equals the start time.
    EXPECT_NEAR(static_cast<double>(startMicros), static_cast<double>(provider.getTickBase()), 2.0);
    machine.clock.sleepMicros(2000000);
    EXPECT_NEAR(static_cast<double>(startMicros) * 1000 + 2e9, static_cast<double>(provider.getTimeNanos()), 3000.0);

    uint64_t base = provider.getTickBase();
    provider.select(32, -1);
    // The rate grows from 1000000 to 1000000000 ticks per second, so the same instant needs a base
    // 1000 times as large.
    EXPECT_EQ(base * 1000, provider.getTickBase());
    EXPECT_EQ(startMicros, provider.getStartTime());
}

struct ModeCase {
    int32_t mode;
    bool measured;
};

// Only modes 0, 1 and 5 measure; the other modes in the table, with -1 and 7 at its edges, give
// -1. One provider serves all rows, so measuring must also switch off and on again.
TEST(TimeProviderTest, threadCpuTimeByMode) {
    const ModeCase cases[] = {{-1, false}, {0, true}, {1, true}, {2, false}, {3, false},
                              {4, false},  {5, true}, {6, false}, {7, false}};
    Machine machine;
    machine.clock.threadCpuNanos = 123456789;
    TimeProvider provider(nullptr, nullptr, &machine.clock, &machine.cpu);
    EXPECT_EQ(6, provider.getThreadTimeMode());
    EXPECT_EQ(-1, provider.getThreadCpuTime()) << "constructed mode";
    for (const ModeCase& c : cases) {
        provider.setThreadTimeMode(c.mode);
        EXPECT_EQ(c.measured ? 123456789 : -1, provider.getThreadCpuTime()) << "mode " << c.mode;
    }
    // The loop ended in mode 7, which gives -1 anyway; a measuring mode is needed for the -1 below
    // to come from the source.
    provider.setThreadTimeMode(5);
    machine.clock.threadCpuNanos = -1;
    EXPECT_EQ(-1, provider.getThreadCpuTime()) << "failing source";
}

// One processor to imitate and the answer expected for it; a null logged means that the log is not
// looked at.
struct InvariantCase {
    const char* name;
    std::function<FakeCpuid()> cpu;
    bool invariant;
    const char* logged;
};

// Intel processors are judged by family and model, AMD ones by a feature bit, and other vendors
// count as not invariant. The rows sit on both sides of the limits, such as models 0x0D and 0x0E
// of family 6.
TEST(TimeProviderTest, invariantTscByVendorFamilyAndModel) {
    // Takes the raw signature fields. For family 6 the extended model forms the upper digit, so 3
    // and 0xA give 0x3a; for family 15 the extended family is added, so 15 and 1 give 0x10.
    auto intel = [](uint32_t family, uint32_t model, uint32_t extModel, uint32_t extFamily) {
        FakeCpuid cpu;
        cpu.vendor("GenuineIntel", 0x0D).signature(family, model, 1, extModel, extFamily);
        return cpu;
    };
    // The bit sits in EDX of leaf 0x80000007, which may be used only if leaf 0x80000000 reports at
    // least that number. With 0x80000006 the bit must be ignored although it is set.
    auto amd = [](uint32_t highestExtended, uint32_t edx) {
        FakeCpuid cpu;
        cpu.vendor("AuthenticAMD", 0x10).leaf(0x80000000u, highestExtended, 0, 0, 0).leaf(0x80000007u, 0, 0, 0, edx);
        return cpu;
    };
    const InvariantCase cases[] = {
        {"intelFamily6Model0E", [&] { return intel(6, 0xE, 0, 0); }, true, "Intel CPU 0x06 0x0e detected."},
        {"intelFamily6Model0D", [&] { return intel(6, 0xD, 0, 0); }, false, "Intel CPU 0x06 0x0d detected."},
        {"intelExtendedModel", [&] { return intel(6, 0xA, 3, 0); }, true, "Intel CPU 0x06 0x3a detected."},
        {"intelFamily15Model3", [&] { return intel(15, 3, 0, 0); }, true, "Intel CPU 0x0f 0x03 detected."},
        {"intelFamily15Model2", [&] { return intel(15, 2, 0, 0); }, false, "Intel CPU 0x0f 0x02 detected."},
        {"intelExtendedFamily", [&] { return intel(15, 5, 0, 1); }, false, "Intel CPU 0x10 0x05 detected."},
        {"intelWithoutLeaf1",
         [] {
             FakeCpuid cpu;
             // With 0 as the highest leaf, leaf 1 with family and model cannot be asked for, so
             // the answer is false.
             cpu.vendor("GenuineIntel", 0);
             return cpu;
         },
         false, nullptr},
        {"amdInvariantBit", [&] { return amd(0x80000008u, 1u << 8); }, true, "AMD CPU detected."},
        {"amdBitClear", [&] { return amd(0x80000008u, 0); }, false, "AMD CPU detected."},
        {"amdWithoutLeaf80000007", [&] { return amd(0x80000006u, 1u << 8); }, false, "AMD CPU detected."},
        {"otherVendor",
         [] {
             FakeCpuid cpu;
             cpu.vendor("HygonGenuine", 0x0D);
             return cpu;
         },
         false, "non-AMD non-Intel CPU detected."},
        {"queryFails",
         [] {
             // A query that fails is no evidence against the counter: the answer is then true,
             // unlike for an unknown vendor.
             FakeCpuid cpu;
             cpu.fails = true;
             return cpu;
         },
         true, nullptr},
    };
    for (const InvariantCase& c : cases) {
        // Built anew for each row, so no leaves of the row before remain.
        FakeCpuid cpu = c.cpu();
        CapturedLog log;
        log.start();
        bool invariant = util::hasInvariantTsc(log.get(), &cpu);
        std::string text = log.stop();
        EXPECT_EQ(c.invariant, invariant) << c.name;
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, text.find(c.logged)) << c.name << "\n" << text;
        }
    }
}

// The function must accept a null log and turns MHz into Hz, 2800 into 2800000000.
TEST(TimeProviderTest, cpuFrequencyWithoutLogIsQuiet) {
    Machine machine;
    EXPECT_EQ(UINT64_C(2800000000), util::getCpuFrequency(nullptr, &machine.clock, &machine.cpu));
    // An empty list with status 0 is a successful reading without processors; the result has to be
    // 0 rather than an access to a first element.
    machine.clock.frequencies.clear();
    machine.clock.frequencyStatus = 0;
    EXPECT_EQ(0u, util::getCpuFrequency(nullptr, &machine.clock, &machine.cpu)) << "no processor listed";
}

// A clock over the real monotonic clock that any thread may read: wall clock, monotonic clock and
// time-stamp counter move together, so every timer is right.
class SharedClock : public platform::Clock {
public:
    // Wall time is a fixed base plus the monotonic clock, so unlike the real wall clock it cannot
    // be set back during a test.
    int64_t nowMicros() override { return INT64_C(1700000000000000) + real().monotonicNanos() / 1000; }
    int64_t monotonicNanos() override { return real().monotonicNanos(); }
    // 2.8 ticks per nanosecond match the 2800 MHz reported below. Multiplying before dividing
    // keeps the fraction: 5 ns give 14 ticks.
    uint64_t readTimestampCounter() override { return static_cast<uint64_t>(real().monotonicNanos()) * 28 / 10; }
    int readProcessorFrequencies(std::vector<platform::ProcessorFrequency>& result) override {
        // Replaces whatever the vector held with a single processor, so no differing frequencies
        // can disable the hardware timer.
        result.assign(1, platform::ProcessorFrequency());
        result[0].maxMhz = 2800;
        return 0;
    }

private:
    static platform::Clock& real() { return platform::Clock::system(); }
};

// Readers on other threads never see the clock go backwards while the timer is changed under them.
TEST(TimeProviderTest, concurrentReadersSeeAMonotonicClockAcrossReselections) {
    SharedClock clock;
    FakeCpuid cpu = FakeCpuid::invariantIntel();
    TimeProvider provider(nullptr, nullptr, &clock, &cpu);
    // The first selection is made before any reader exists, so the readers see changes between
    // timers and not the unselected state.
    provider.select(32, -1);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> backwards{0};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            // Each reader compares with its own last reading; readings of different threads have
            // no fixed order and could not be compared.
            int64_t last = provider.getTimeNanos();
            while (!stop.load(std::memory_order_relaxed)) {
                int64_t now = provider.getTimeNanos();
                // Equal readings are fine, as the standard timer moves in whole microseconds.
                if (now < last) backwards.fetch_add(1, std::memory_order_relaxed);
                last = now;
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Starting from 32, this cycle makes each of the 600 calls ask for another timer than the one
    // before.
    const int32_t flags[] = {2, 1, 32};
    for (int i = 0; i < 600; ++i) {
        provider.select(flags[i % 3], -1);
        // Let the readers run between changes.
        while (reads.load(std::memory_order_relaxed) < (i + 1) * 10) std::this_thread::yield();
    }
    stop.store(true);
    // Joining comes before the count is read, so that the relaxed additions of the readers are
    // complete and visible here.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, backwards.load());
}

// Threads reading the POSIX timer while the counter's window closes under them: none sees its
// ticks go back across the switch from clock_gettime to the counter.
TEST(TimeProviderTest, readersSeeNoStepBackWhenThePosixTimerSwitchesToTheCounter) {
    // Without a usable counter the switch never comes and the wait below would run into its time
    // limit.
    if (!platform::TscClock::isUsable(platform::Cpuid::system())) {
        GTEST_SKIP() << "the processor's counter is not invariant or not the kernel's clock";
    }
    TimeProvider provider(nullptr, nullptr);
    ASSERT_TRUE(provider.select(TimeProvider::TIMER_POSIX, -1));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            int64_t last = provider.getTicks();
            while (!stop.load(std::memory_order_relaxed)) {
                const int64_t now = provider.getTicks();
                if (now < last) backwards.fetch_add(1, std::memory_order_relaxed);
                last = now;
            }
        });
    }
    // The predicate only looks, while the readers call getTicks all along. This is an EXPECT
    // because an ASSERT would leave the function with running threads, and destroying a joinable
    // std::thread ends the program.
    EXPECT_TRUE(testsupport::eventually([&] { return provider.isPosixThroughCounter(); }, std::chrono::seconds(20)));
    // The readers go on through the counter a while.
    const int64_t switched = provider.getTicks();
    // The POSIX timer's ticks are nanoseconds, so this waits for 50 ms. It only gives the readers
    // time, which is why its result is not asserted.
    testsupport::eventually([&] { return provider.getTicks() - switched > 50000000; }, std::chrono::seconds(20));
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, backwards.load());
}

// Tells CPU time from elapsed time in two steps: spinning must raise the value, sleeping must
// hardly do so.
TEST(TimeProviderTest, realThreadCpuTimeGrowsWhileBusyNotWhileSleeping) {
    TimeProvider provider(nullptr, nullptr);
    // The constructed mode does not measure and would give -1 at the ASSERT below.
    provider.setThreadTimeMode(5);
    int64_t start = provider.getThreadCpuTime();
    ASSERT_GE(start, 0);

    apr_time_t deadline = apr_time_now() + apr_time_from_sec(20);
    // volatile keeps the compiler from removing the loop, which would otherwise have no effect.
    volatile uint64_t sink = 0;
    int64_t busy = start;
    // Ends after 50 ms of CPU time; the deadline stops it on a busy machine or if the value does
    // not grow.
    while (busy - start < 50000000 && apr_time_now() < deadline) {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
        busy = provider.getThreadCpuTime();
    }
    EXPECT_GE(busy - start, 50000000) << "50 ms of CPU time within 20 s of spinning";

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t slept = provider.getThreadCpuTime();
    // A clock counting elapsed time would show about 300 ms here; the limit of 100 ms leaves room
    // for the work around the sleep.
    EXPECT_LT(slept - busy, 100000000) << "a 300 ms sleep used CPU time";
}

// Uses the real machine, so which timer wins is unknown and the assertions hold for whichever one
// is chosen.
TEST(TimeProviderTest, realSelectionTracksTheSystemClock) {
    TimeProvider provider(nullptr, nullptr);
    provider.select(TimeProvider::TIMER_ALL, -1);
    EXPECT_NE(nullptr, TimeProvider::getTimerName(provider.getTimerType()));
    int64_t nanos = provider.getTimeNanos();
    // APR counts in microseconds, hence the factor of 1000. The tolerance of a second allows for a
    // slow machine between the two readings.
    EXPECT_NEAR(static_cast<double>(apr_time_now()) * 1000, static_cast<double>(nanos), 1e9);
    int64_t ticks = provider.getTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(provider.getTicks(), ticks);
    // Only a lower bound, with 10 ms of slack: a sleep may last much longer than 100 ms on a
    // loaded machine.
    EXPECT_GE(provider.getTimeNanos() - nanos, 90000000);
}

// The POSIX timer reads the calibrated counter only over the running system's clock on a processor
// whose counter is invariant, once the counter's window closed; its ticks are CLOCK_MONOTONIC's
// nanoseconds before and after, whether every timer is allowed (and checked) or only this one.
TEST(TimeProviderTest, posixTimerThroughTheInvariantCounter) {
    const bool usable = platform::TscClock::isUsable(platform::Cpuid::system());
    // Encloses one tick reading between two of the monotonic clock, so a delay between them widens
    // the range and does not fail the check. The extra 500000 ns on either side allow for the
    // error of the calibrated counter.
    const auto expectMonotonicNanos = [](TimeProvider& provider) {
        const int64_t before = platform::Clock::system().monotonicNanos();
        const int64_t ticks = provider.getTicks();
        const int64_t after = platform::Clock::system().monotonicNanos();
        EXPECT_GE(ticks, before - 500000);
        EXPECT_LE(ticks, after + 500000);
    };
    for (const int32_t flags : {TimeProvider::TIMER_POSIX, TimeProvider::TIMER_ALL}) {
        SCOPED_TRACE(flags);
        // A new provider for each flag value, as one that had already switched to the counter
        // would fail the check made right after selection.
        TimeProvider real(nullptr, nullptr);
        real.select(flags, -1);
        // Every timer allowed: the hardware timer may come first.
        if (flags == TimeProvider::TIMER_ALL && real.getTimerType() != TimeProvider::TIMER_POSIX) continue;
        EXPECT_EQ(TimeProvider::TIMER_POSIX, real.getTimerType());
        EXPECT_EQ(UINT64_C(1000000000), real.getFrequency());
        EXPECT_FALSE(real.isPosixThroughCounter()) << "the selection does not wait for the counter's window";
        expectMonotonicNanos(real);
        // On such a processor the timer stays with the system call, and the check above has
        // already covered that.
        if (!usable) continue;
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                // No other thread reads this provider, so the wait itself has to ask for ticks
                // while the window runs.
                real.getTicks();
                return real.isPosixThroughCounter();
            },
            std::chrono::seconds(20)));
        expectMonotonicNanos(real);
    }

    SharedClock shared;
    // With a clock of the test's own, the processor's counter would bypass it and report a time
    // that clock never gave.
    TimeProvider doubled(nullptr, nullptr, &shared);
    doubled.select(TimeProvider::TIMER_POSIX, -1);
    EXPECT_FALSE(doubled.isPosixThroughCounter()) << "a test's clock is read as it is";
}

}  // namespace
