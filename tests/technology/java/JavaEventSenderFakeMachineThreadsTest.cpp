// ctest-labels: threads
// The Java agent's timers over the fake machine (support/FakeJvm), so that they run under
// ThreadSanitizer: the native timer's ticks wake the metrics timer, attached to the machine,
// which runs the Java agent's periodic tasks (the Java side's metrics, the class-unload clean-up)
// and a counting task; ticks that come faster than the tasks run are each worked off once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/java/FakeJavaAgentAccess.h"
#include "support/java/FakeJvm.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/shared/ClassUnloadCleanupTask.h"
#include "technology/java/shared/MetricsTask.h"
#include "util/Condition.h"
#include "util/Runnable.h"

namespace {

using technology::java::JavaEventSender;
using testsupport::FakeJvm;
using testsupport::eventually;

// The native timer's clock: its waits end in a tick while the test has given ticks.
class TickingClock : public JavaEventSender::TimerClock {
public:
    bool waitFor(util::Condition& condition, int64_t micros) override {
        if (std::this_thread::get_id() == timerThread.load()) {
            for (;;) {
                int pending = ticks.load();
                if (pending > 0 && ticks.compare_exchange_weak(pending, pending - 1)) {
                    ++given;
                    return false;
                }
                if (condition.waitFor(5000)) return true;
            }
        }
        return condition.waitFor(micros);
    }
    std::atomic<std::thread::id> timerThread{};
    std::atomic<int> ticks{0};
    std::atomic<int> given{0};
};

class ObservedSender : public JavaEventSender {
public:
    ObservedSender(testsupport::TestJavaAgent& agent, testsupport::FakeJavaAgentAccess& access, TickingClock& clock)
        : JavaEventSender(&agent, agent.getJavaConfiguration(), &access), clock_(clock) {}
    void onTimerThreadStart() override {
        clock_.timerThread.store(std::this_thread::get_id());
        JavaEventSender::onTimerThreadStart();
    }

private:
    TickingClock& clock_;
};

// Counts its runs and the machine threads it ran on; each run takes a little while, so that
// ticks arrive while the tasks run.
class CountingTask : public util::Runnable {
public:
    void* run(apr_thread_t*, void*) override {
        JNIEnv* env = FakeJvm::currentEnv();
        if (env == nullptr) ++unattached;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++runs;
        return nullptr;
    }
    std::atomic<int> runs{0};
    std::atomic<int> unattached{0};
};

TEST(JavaEventSenderFakeMachineThreadsTest, EveryTickRunsTheTasksOnceOnTheAttachedMetricsTimer) {
    FakeJvm jvm;
    testsupport::TestJavaAgent agent;
    testsupport::FakeJavaAgentAccess access;
    access.vm = jvm.vm();
    access.jvmti = jvm.jvmti();
    TickingClock clock;
    ObservedSender sender(agent, access, clock);
    technology::java::shared::MetricsTask metrics(&access, agent.getLog());
    technology::java::shared::ClassUnloadCleanupTask cleanup(&access, agent.getJavaConfiguration());
    CountingTask counting;
    sender.addTask(&metrics);
    sender.addTask(&cleanup);
    sender.addTask(&counting);
    sender.setTimerClock(&clock);
    sender.startThreads();
    ASSERT_TRUE(eventually([&] { return jvm.hasLiveThread(JavaEventSender::METRICS_TIMER_THREAD); }));

    // Ticks in bursts: some arrive while the tasks still run for the one before.
    constexpr int BURSTS = 10;
    constexpr int TICKS = 3;
    for (int burst = 0; burst < BURSTS; ++burst) {
        clock.ticks += TICKS;
        ASSERT_TRUE(eventually([&] { return clock.ticks.load() == 0; }));
    }
    ASSERT_TRUE(eventually([&] { return counting.runs.load() == BURSTS * TICKS; })) << counting.runs.load();
    sender.shutdown();
    EXPECT_EQ(BURSTS * TICKS + 1, counting.runs.load()) << "one run per tick, and the shut-down's own";
    EXPECT_EQ(0, counting.unattached.load());
    EXPECT_TRUE(eventually([&] { return !jvm.hasLiveThread(JavaEventSender::METRICS_TIMER_THREAD); }))
        << "the metrics timer detaches";
    EXPECT_EQ(std::vector<std::string>{}, jvm.referenceErrors());
}

}  // namespace
