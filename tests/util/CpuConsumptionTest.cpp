// ctest-labels: threads
#include "util/CpuConsumption.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/ProcessTimes.h"
#include "support/base/LogCapture.h"
#include "support/base/FakeClock.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace {

using util::CpuConsumption;
using Times = util::CpuConsumption::Times;

// Reports whatever process CPU time a test puts into nanos, including -1 for a reading that
// failed.
class FakeProcessTimes : public platform::ProcessTimes {
public:
    int64_t cpuTimeNanos() override { return nanos; }
    int64_t nanos = 0;
};

// The owner's switch, log and a time provider over a clock the test sets by hand.
class FakeOwner : public CpuConsumption::Owner {
public:
    FakeOwner() : provider(nullptr, nullptr, &clock) { provider.setThreadTimeMode(5); }
    bool isTimingEnabled() override { return enabled; }
    util::Log* getLog() override { return capture.get(); }
    util::TimeProvider* getTimeProvider() override { return &provider; }
    int64_t getStartTime() override { return 0; }

    // Read again on every isTimingEnabled call, so a test can switch timing on and off between two
    // steps.
    bool enabled = true;
    testsupport::LogCapture capture;
    testsupport::FakeClock clock;
    // Must stay declared after clock: the provider keeps working on that clock's address, and
    // members are built in declaration order and destroyed in reverse.
    util::TimeProvider provider;
};

// Runs the real CpuConsumptionImpl against a fake owner and fake process times, so the expected
// figures are exact and do not depend on how fast the machine is.
class CpuConsumptionTest : public testing::Test {
protected:
    // The fake clock holds one value for all threads: a second thread that asks for its CPU time
    // gets the same number as the test thread.
    void setThreadCpu(int64_t nanos) { owner_.clock.threadCpuNanos = nanos; }

    FakeOwner owner_;
    FakeProcessTimes process_;
    // Holds pointers to the two members above it, which therefore have to be declared first.
    util::CpuConsumptionImpl consumption_{&owner_, &process_};
    // Times and descriptions are looked up by thread id; this is the id of the thread that runs
    // the test.
    uint32_t self_ = util::getCurrentThreadId();
};

// Registration still stores the description, but updating, timing and printing leave no times and
// no log line.
TEST_F(CpuConsumptionTest, WhileTimingIsOffOnlyDescriptionsAreKept) {
    owner_.enabled = false;
    setThreadCpu(5000);
    consumption_.registerCurrentThread("controller");
    consumption_.updateCurrentThread();
    {
        // The inner scope ends the timer: its destructor takes the stop reading, after the clock
        // has moved on to 9000.
        CpuConsumption::ThreadTimer timer(&consumption_, false);
        setThreadCpu(9000);
    }
    consumption_.printThreadTimings();
    util::String description;
    EXPECT_TRUE(consumption_.findDescription(self_, description));
    EXPECT_STREQ("controller", description.c_str());
    Times times;
    EXPECT_FALSE(consumption_.findAgentTimes(self_, times));
    EXPECT_FALSE(consumption_.findOtherTimes(self_, times));
    EXPECT_FALSE(owner_.capture.contains("thread timing"));
}

TEST_F(CpuConsumptionTest, FirstDescriptionStaysAndAChangeIsLoggedOnlyWithTimingOn) {
    // An empty description does not count as the first one, so "controller" can still be set by
    // the next call.
    consumption_.registerCurrentThread("");
    consumption_.registerCurrentThread("controller");
    owner_.enabled = false;
    // This change is dropped without a log line because timing is off. Of the later calls only
    // "instrumentor" is logged, since repeating "controller" changes nothing.
    consumption_.registerCurrentThread("silent");
    owner_.enabled = true;
    consumption_.registerCurrentThread("instrumentor");
    consumption_.registerCurrentThread("controller");
    util::String description;
    ASSERT_TRUE(consumption_.findDescription(self_, description));
    EXPECT_STREQ("controller", description.c_str());
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "CpuConsumption: Change description from 'controller' to 'instrumentor' is ignored for thread [%08x]",
                  self_);
    EXPECT_EQ(1, owner_.capture.countLines(expected));
    EXPECT_EQ(0, owner_.capture.countLines("'silent'"));
    EXPECT_EQ(1, owner_.capture.countLines("Change description"));
}

// An update replaces the stored time with the thread's current reading: after 1500 and 4000 the
// entry is 4000, not the sum 5500.
TEST_F(CpuConsumptionTest, UpdateStoresAbsoluteThreadTimes) {
    setThreadCpu(1500);
    consumption_.updateCurrentThread();
    setThreadCpu(4000);
    consumption_.updateCurrentThread();
    Times times;
    ASSERT_TRUE(consumption_.findAgentTimes(self_, times));
    EXPECT_EQ(4000, times.gcp);
    EXPECT_EQ(0, times.assist);
    EXPECT_EQ(0, times.eligible);
}

// The intervals of an application thread: each row sets the thread's CPU time at the timer's
// start and stop and gives the agent and other times booked afterwards.
TEST_F(CpuConsumptionTest, ThreadTimerBooksIntervals) {
    struct Interval {
        const char* name;
        bool force;
        bool enabled;
        int64_t start;
        int64_t stop;
        int64_t agent;  // -1: no entry
        int64_t other;  // -1: no entry
    };
    // The rows build on each other. "first" books 1300 - 1000 = 300 to the agent and the 1000
    // before its start to the application. "second" adds 500 to the agent, giving 800, and the gap
    // 2000 - 1300 = 700 to the application, giving 1700. "forcedWhileOff" adds 100 and 500 in the
    // same way. A start reading of 0 books nothing, even when forced.
    const Interval intervals[] = {
        {"notStarted", false, false, 100, 200, -1, -1},
        {"startValueBelowOne", true, true, 0, 700, -1, -1},
        {"first", false, true, 1000, 1300, 300, 1000},
        {"second", false, true, 2000, 2500, 800, 1700},
        {"forcedWhileOff", true, false, 3000, 3100, 900, 2200},
        {"offAgain", false, false, 4000, 4400, 900, 2200},
    };
    // All rows share one consumption_, so their order matters and a row cannot be moved or left
    // out without recalculating those after it.
    for (const Interval& i : intervals) {
        owner_.enabled = i.enabled;
        // The clock has to be set before the timer is built, because the constructor takes the
        // start reading.
        setThreadCpu(i.start);
        {
            CpuConsumption::ThreadTimer timer(&consumption_, i.force);
            setThreadCpu(i.stop);
        }
        Times times;
        bool hasAgent = consumption_.findAgentTimes(self_, times);
        EXPECT_EQ(i.agent >= 0, hasAgent) << i.name;
        if (hasAgent) {
            EXPECT_EQ(i.agent, times.gcp) << i.name;
        }
        bool hasOther = consumption_.findOtherTimes(self_, times);
        EXPECT_EQ(i.other >= 0, hasOther) << i.name;
        if (hasOther) {
            EXPECT_EQ(i.other, times.gcp) << i.name;
        }
    }
}

// The first stop books 1600 - 1000 = 600. The second one finds the timer already stopped; had it
// booked again, the later reading of 9000 would show up in the agent time.
TEST_F(CpuConsumptionTest, StopBooksOnce) {
    setThreadCpu(1000);
    CpuConsumption::ThreadTimer timer(&consumption_, false);
    setThreadCpu(1600);
    timer.stop();
    setThreadCpu(9000);
    timer.stop();
    Times times;
    ASSERT_TRUE(consumption_.findAgentTimes(self_, times));
    EXPECT_EQ(600, times.gcp);
}

// Declared separately because GCC does not accept the attribute after the parameter list of a
// definition. It makes the compiler check the arguments against the format, as it does for printf.
std::string line(const char* format, ...) __attribute__((__format__(__printf__, 1, 2)));
std::string line(const char* format, ...) {
    // Longer text would be cut at 255 characters, so an expected table row has to fit.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

TEST_F(CpuConsumptionTest, TimingTableWithoutApplicationThreads) {
    consumption_.registerCurrentThread("eventSender");
    // Written by the second thread and read after the join, which makes the access ordered.
    uint32_t other = 0;
    // Both threads read this value, 2.5 seconds in the table, which makes the agent total 5.0.
    setThreadCpu(2500000000);
    std::thread unregistered([&] {
        other = util::getCurrentThreadId();
        consumption_.updateCurrentThread();
    });
    unregistered.join();
    process_.nanos = 7000000000;
    // The test thread never updates its own entry here; printing does that first, which is where
    // its 2.5 second row comes from.
    consumption_.printThreadTimings();

    std::string text = owner_.capture.text();
    EXPECT_NE(std::string::npos, text.find("\nQuorvanel thread timing metrics (seconds)\n(Agent startup time: "));
    EXPECT_NE(std::string::npos,
              text.find(line("%4s%-11s%-29s%15s%20s%20s%20s\n", "", "ThreadID", "Description", "GCP", "Eligible",
                             "Assist", "Total")));
    EXPECT_NE(std::string::npos, text.find(line("[%08x] %-28s %20.6lf%20.6lf%20.6lf%20.6lf\n", self_, "eventSender",
                                                2.5, 0.0, 0.0, 2.5)));
    EXPECT_NE(std::string::npos,
              text.find(line("[%08x] %-28s %20.6lf%20.6lf%20.6lf%20.6lf\n", other, "-", 2.5, 0.0, 0.0, 2.5)))
        << "an unregistered thread shows '-'";
    EXPECT_NE(std::string::npos, text.find(line("%6s%-18s %-18s %20.6lf%20.6lf%20.6lf%20.6lf\n", "",
                                                "Total thread time", "(quorvanel)", 5.0, 0.0, 0.0, 5.0)));
    // No timer has run, so there are no application times and their total line is left out.
    EXPECT_EQ(std::string::npos, text.find("(non-quorvanel)"));
    EXPECT_NE(std::string::npos, text.find(line("%8s%-35s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total process time",
                                                7.0, 0.0, 0.0, 7.0)));
}

TEST_F(CpuConsumptionTest, TimingTableWithApplicationThreadAndFailedProcessTimes) {
    // The timer books 0.25 seconds to the agent and the 1.0 second before its start to the
    // application.
    setThreadCpu(1000000000);
    {
        CpuConsumption::ThreadTimer timer(&consumption_, false);
        setThreadCpu(1250000000);
    }
    process_.nanos = -1;
    consumption_.printThreadTimings();
    std::string text = owner_.capture.text();
    // printThreadTimings updated the calling thread's agent entry to its absolute time.
    EXPECT_NE(std::string::npos, text.find(line("%6s%-18s %-18s %20.6lf%20.6lf%20.6lf%20.6lf\n", "",
                                                "Total thread time", "(quorvanel)", 1.25, 0.0, 0.0, 1.25)));
    EXPECT_NE(std::string::npos, text.find(line("%6s%-18s %-18s %20.6lf%20.6lf%20.6lf%20.6lf\n", "",
                                                "Total thread time", "(non-quorvanel)", 1.0, 0.0, 0.0, 1.0)));
    // A failed reading of -1 nanosecond shows 0 in the GCP column, while the total column keeps
    // the -1, as -1e-9 seconds.
    EXPECT_NE(std::string::npos, text.find(line("%8s%-35s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total process time",
                                                0.0, 0.0, 0.0, -1e-9)))
        << text;
    // With six decimals -1e-9 rounds to zero but keeps its sign; eleven spaces and nine characters
    // fill the 20-wide column.
    EXPECT_NE(std::string::npos, text.find("           -0.000000\n"));
}

TEST(CpuConsumptionPlatformTest, WithoutTimeProviderThePlatformClockIsRead) {
    // The inherited provider still exists, but the override hides it, so the consumption object
    // has to read the real thread clock.
    struct NoProvider : FakeOwner {
        util::TimeProvider* getTimeProvider() override { return nullptr; }
    } owner;
    util::CpuConsumptionImpl consumption(&owner);
    Times times;
    // Being volatile, the variable keeps the loop from being optimised away, so the thread has
    // used some CPU time before it is measured.
    volatile double sink = 0;
    for (int i = 0; i < 200000; ++i) sink = sink + i * 0.5;
    EXPECT_GT(consumption.getCurrentThreadTimes(times), 0);
    EXPECT_GT(times.gcp, 0);
    Times process;
    // Process time covers all threads and is read later than the thread time, so it cannot be the
    // smaller of the two.
    EXPECT_GE(consumption.getProcessTimes(process), times.gcp);
}

}  // namespace
