/*
 * Checks how JavaEventSender runs its tasks on a metrics timer thread attached to the JVM. Most
 * tests call onTimerThreadStart, onTimerTick and onTimerThreadStop themselves, so the test thread
 * stands in for the native timer; the last one starts the sender's real threads and hands out
 * ticks through a replaced clock. A tick leads to one pass over the tasks, and the stop adds a
 * last one. The passes happen on another thread, so the tests wait for a count before they
 * compare. Tasks and logs are destroyed before the sender, so the timer has to be stopped before a
 * test ends.
 */
#include "technology/java/JavaEventSender.h"

#include <gtest/gtest.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/java/EmbeddedJvm.h"
#include "support/java/FakeJavaAgentAccess.h"
#include "support/java/JavaStaticFields.h"
#include "support/java/JavaThreads.h"
#include "support/java/TestJavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/shared/MetricsTask.h"
#include "util/Condition.h"
#include "util/Runnable.h"

namespace {

using technology::java::JavaEventSender;

using testsupport::eventually;
using testsupport::liveJavaThreadsNamed;

// Upper limit for waits on another thread: a hand-over that never comes then fails the test
// instead of hanging it, and a good run does not wait this long.
constexpr auto BOUND = std::chrono::seconds(10);

// Records its runs (task name, Java thread name and daemon flag) in a shared list; a held task
// blocks in its run until released.
class RecordingTask : public util::Runnable {
public:
    // The mutex guards the list and both flags. The one condition variable serves both directions:
    // the task reports that it is held, and the test reports the release.
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> runs;
        bool hold = false;
        bool held = false;  // a run waits for release
        // Takes the lock itself, so it must not be called by a thread that already holds the
        // mutex, which is not recursive.
        size_t size() {
            std::lock_guard<std::mutex> guard(mutex);
            return runs.size();
        }
        std::vector<std::string> copy() {
            std::lock_guard<std::mutex> guard(mutex);
            return runs;
        }
        // Also ends the holding for later runs: they find the flag cleared and pass without
        // blocking.
        void release() {
            std::lock_guard<std::mutex> guard(mutex);
            hold = false;
            changed.notify_all();
        }
    };

    // Keeps only the pointer and the reference, so the name and the log must outlive the task.
    RecordingTask(const char* name, Log& log) : name_(name), log_(log) {}

    // Adds one entry per run, such as "first@qvmetricstimer daemon", and only then throws or
    // blocks, so failed and held runs are counted too.
    void* run(apr_thread_t*, void* arg) override {
        EXPECT_NE(nullptr, arg) << "the sender is the argument";
        std::string thread = "<unattached>";
        JNIEnv* env = nullptr;
        // GetEnv never attaches a thread; it fails on an unattached one, and the entry then keeps
        // the text "<unattached>".
        if (testsupport::EmbeddedJvm::vmWithAgentClasses()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK) {
            jclass threadClass = env->FindClass("java/lang/Thread");
            jobject current = env->CallStaticObjectMethod(
                threadClass, env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
            jstring name = static_cast<jstring>(
                env->CallObjectMethod(current, env->GetMethodID(threadClass, "getName", "()Ljava/lang/String;")));
            const bool daemon = env->CallBooleanMethod(current, env->GetMethodID(threadClass, "isDaemon", "()Z"));
            const char* chars = env->GetStringUTFChars(name, nullptr);
            thread = std::string(chars) + (daemon ? " daemon" : " user");
            env->ReleaseStringUTFChars(name, chars);
            // The thread is attached from native code and does not return to a Java caller between
            // runs, so local references would pile up until it detaches.
            env->DeleteLocalRef(name);
            env->DeleteLocalRef(current);
            env->DeleteLocalRef(threadClass);
        }
        // Locked only after the JNI calls, so the log's mutex is never held while the VM works.
        std::unique_lock<std::mutex> lock(log_.mutex);
        log_.runs.push_back(std::string(name_) + "@" + thread);
        if (throws_) throw std::runtime_error("task failed");
        if (log_.hold) {
            log_.held = true;
            log_.changed.notify_all();
            // The wait gives up the mutex, which lets the test read the list and call release
            // while the task is blocked.
            log_.changed.wait_for(lock, BOUND, [this] { return !log_.hold; });
            log_.held = false;
        }
        return nullptr;
    }
    // The flag has no lock, so it must be set before the timer thread starts.
    void setThrows() { throws_ = true; }

private:
    const char* name_;
    Log& log_;
    bool throws_ = false;
};

// The agent and the access object are declared before the sender, which gets pointers to them:
// members are destroyed in reverse order, so the sender goes first.
struct Sender {
    Sender() {
        access.vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
        sender.reset(new JavaEventSender(&agent, agent.getJavaConfiguration(), &access));
    }
    testsupport::TestJavaAgent agent;
    testsupport::FakeJavaAgentAccess access;
    std::unique_ptr<JavaEventSender> sender;
};

// With three tasks the list grows by three for each pass: 3 after the first tick, 12 after three
// more, 15 after the stop.
TEST(JavaEventSenderTest, TicksRunTheTasksInOrderOnTheAttachedMetricsTimer) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    Sender s;
    RecordingTask::Log log;
    RecordingTask first("first", log);
    RecordingTask failing("failing", log);
    RecordingTask second("second", log);
    // The failing task stands in the middle to show that its exception is logged and neither skips
    // the task behind it nor ends the thread.
    failing.setThrows();
    s.sender->addTask(&first);
    s.sender->addTask(&failing);
    s.sender->addTask(&second);

    s.sender->onTimerThreadStart();
    ASSERT_TRUE(eventually([] { return liveJavaThreadsNamed(JavaEventSender::METRICS_TIMER_THREAD) == 1; }));
    EXPECT_EQ(0u, log.size()) << "nothing runs before the first tick";
    s.sender->onTimerTick();
    ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
    const std::string on = "@qvmetricstimer daemon";
    EXPECT_EQ((std::vector<std::string>{"first" + on, "failing" + on, "second" + on}), log.copy());
    EXPECT_TRUE(s.agent.logContains("Exception occurred in qvmetricstimer thread: task failed"));

    // Two ticks while the tasks run make them run twice more, back to back.
    {
        // Set before the tick, so that the first task of the next pass is sure to block.
        std::lock_guard<std::mutex> guard(log.mutex);
        log.hold = true;
    }
    s.sender->onTimerTick();
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        // Once a task is held the pass has begun, so the two ticks below arrive while it is
        // running and cannot be taken up by it.
        ASSERT_TRUE(log.changed.wait_for(lock, BOUND, [&] { return log.held; }));
    }
    s.sender->onTimerTick();
    s.sender->onTimerTick();
    log.release();
    // 3 entries from before, 3 from the held pass and 3 for each of the two ticks that came
    // meanwhile.
    ASSERT_TRUE(eventually([&] { return log.size() == 12; }));
    // Reaching 12 does not rule out a further pass, so one too many gets a moment to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(12u, log.size()) << "one run per tick, no more";

    // Stopping runs the tasks a last time, joins the thread and detaches it.
    s.sender->onTimerThreadStop();
    EXPECT_FALSE(s.sender->isMetricsTimerRunning());
    // Read without waiting, because the stop returns only after the last pass has ended.
    EXPECT_EQ(15u, log.size());
    EXPECT_TRUE(eventually([] { return liveJavaThreadsNamed(JavaEventSender::METRICS_TIMER_THREAD) == 0; }));
    s.sender->onTimerTick();
    EXPECT_EQ(15u, log.size()) << "a tick after the stop wakes nobody";
}

// A stop that comes while a tick's run is still going gets a last run of its own.
TEST(JavaEventSenderTest, AStopDuringATicksRunStillRunsTheTasksOnceMore) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    Sender s;
    RecordingTask::Log log;
    RecordingTask task("task", log);
    s.sender->addTask(&task);
    s.sender->onTimerThreadStart();
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        log.hold = true;
    }
    s.sender->onTimerTick();
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        // Makes sure that the tick's run is under way; otherwise the stop could come first and the
        // two runs would not overlap.
        ASSERT_TRUE(log.changed.wait_for(lock, BOUND, [&] { return log.held; }));
    }
    // The tick's run goes on until the stop below has begun (the stop then waits for the timer).
    std::thread releaser([&log, &s] {
        // The deadline releases the task even if the stop never shows, so that the test can end
        // with a failure.
        const auto deadline = std::chrono::steady_clock::now() + BOUND;
        while (!s.sender->isStopping() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        log.release();
    });
    // Blocks until the timer thread has ended, which is why the held task has to be released from
    // a thread of its own.
    s.sender->onTimerThreadStop();
    releaser.join();
    EXPECT_EQ(2u, log.size()) << "the tick's run, then the stop's own";
}

TEST(JavaEventSenderTest, ThreadThatCannotAttachRunsNoTask) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    Sender s;
    // A copy of the function table, so that the changed entry does not affect the embedded JVM
    // that the other tests share.
    JNIInvokeInterface_ functions = *s.access.vm->functions;
    // JNI_ENOMEM is -4, the number that the log message below must show.
    functions.AttachCurrentThreadAsDaemon = [](JavaVM*, void**, void*) -> jint { return JNI_ENOMEM; };
    JavaVM refusing{&functions};
    // Replaced after the sender was built; this works because the sender holds a pointer to the
    // access object and takes the VM from it when the thread starts.
    s.access.vm = &refusing;
    RecordingTask::Log log;
    RecordingTask task("task", log);
    s.sender->addTask(&task);

    s.sender->onTimerThreadStart();
    // Waits for the failure first, so that the tick and the stop below meet a sender whose timer
    // could not attach. Both must still return, and even the stop's last pass is left out.
    ASSERT_TRUE(eventually([&] { return s.agent.logContains("Could not attach to VM (error: -4). JMX Metrics will not work!"); }));
    s.sender->onTimerTick();
    s.sender->onTimerThreadStop();
    EXPECT_EQ(0u, log.size());
}

TEST(JavaEventSenderTest, ThreadMarkedForTheAgentClassesRunsItsTasks) {
    ASSERT_NE(nullptr, testsupport::EmbeddedJvm::vmWithAgentClasses()) << testsupport::EmbeddedJvm::error();
    Sender s;
    // Tells the sender that the agent's Java classes are there, so the timer thread gets marked by
    // its name in the Agent class.
    s.access.agentClassesDefined = true;
    RecordingTask::Log log;
    RecordingTask task("task", log);
    s.sender->addTask(&task);
    s.sender->onTimerThreadStart();
    s.sender->onTimerTick();
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    s.sender->onTimerThreadStop();
    EXPECT_EQ(2u, log.size());
    JNIEnv* env = testsupport::EmbeddedJvm::env();
    jclass agent = env->FindClass("com/quorvanel/diagnostics/agent/Agent");
    ASSERT_NE(nullptr, agent);
    jstring name = env->NewStringUTF(JavaEventSender::METRICS_TIMER_THREAD);
    // Asked after the thread has ended: the mark is kept under the thread's name.
    EXPECT_TRUE(env->CallStaticBooleanMethod(
        agent, env->GetStaticMethodID(agent, "isIntrospecting", "(Ljava/lang/String;)Z"), name));
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(agent);
}

// The native timer's clock: a wait of the "nativeTimer" thread ends in a tick when the test has
// given one; the other timer thread only waits.
class TickingClock : public technology::java::JavaEventSender::TimerClock {
public:
    // Returns false for a wait that timed out, which the sender takes as a tick, and true when the
    // condition was signalled.
    bool waitFor(util::Condition& condition, int64_t micros) override {
        // Both timer threads wait through this clock, so the thread id tells which of them may use
        // up a tick.
        if (std::this_thread::get_id() == timerThread.load()) {
            waits.push_back(micros);
            for (;;) {
                int pending = ticks.load();
                // Takes exactly one tick. If the exchange fails, the loop waits briefly and tries
                // again, so no tick is lost.
                if (pending > 0 && ticks.compare_exchange_weak(pending, pending - 1)) return false;
                // Waits in slices of 5000 microseconds: a new tick is seen within about that time,
                // and a signal still ends the wait at once.
                if (condition.waitFor(5000)) return true;
            }
        }
        return condition.waitFor(micros);
    }
    // A default id belongs to no running thread, so until it is set every wait is an ordinary one.
    std::atomic<std::thread::id> timerThread{};
    std::atomic<int> ticks{0};
    std::vector<int64_t> waits;  // of the timer thread, read after it ended
};

class ObservedSender : public JavaEventSender {
public:
    ObservedSender(testsupport::TestJavaAgent& agent, testsupport::FakeJavaAgentAccess& access, TickingClock& clock)
        : JavaEventSender(&agent, agent.getJavaConfiguration(), &access), clock_(clock) {}
    void onTimerThreadStart() override {
        // Runs on the native timer thread and stores its id before the base class starts the
        // metrics timer.
        clock_.timerThread.store(std::this_thread::get_id());
        JavaEventSender::onTimerThreadStart();
    }

private:
    TickingClock& clock_;
};

TEST(JavaEventSenderTest, NativeTimerTicksRunTheJavaMetricsTask) {
    JavaVM* vm = testsupport::EmbeddedJvm::vmWithAgentClasses();
    ASSERT_NE(nullptr, vm) << testsupport::EmbeddedJvm::error();
    testsupport::JavaStaticFields javaSender(testsupport::EmbeddedJvm::env(),
                                             technology::java::shared::MetricsTask::EVENT_SENDER_CLASS);
    // The Java counter is static and lives as long as the shared JVM, so the checks count from its
    // present value.
    const int before = javaSender.getInt("calls");
    testsupport::TestJavaAgent agent;
    testsupport::FakeJavaAgentAccess access;
    access.vm = vm;
    TickingClock clock;
    ObservedSender sender(agent, access, clock);
    technology::java::shared::MetricsTask metrics(&access, agent.getLog());
    sender.addTask(&metrics);
    // Set before the threads start, so that even the first wait goes through the test's clock and
    // is recorded.
    sender.setTimerClock(&clock);
    sender.startThreads();

    ASSERT_TRUE(eventually([&] { return liveJavaThreadsNamed(JavaEventSender::METRICS_TIMER_THREAD) == 1; }));
    clock.ticks.store(1);
    ASSERT_TRUE(eventually([&] { return javaSender.getInt("calls") == before + 1; }));
    EXPECT_EQ("qvmetricstimer", javaSender.getString("lastThread"));
    // The first tick has been used up by now, since its call was counted, so storing 1 overwrites
    // nothing.
    clock.ticks.store(1);
    ASSERT_TRUE(eventually([&] { return javaSender.getInt("calls") == before + 2; }));

    sender.shutdown();
    EXPECT_EQ(before + 3, javaSender.getInt("calls")) << "the shut-down runs the tasks once more";
    EXPECT_TRUE(eventually([] { return liveJavaThreadsNamed(JavaEventSender::METRICS_TIMER_THREAD) == 0; }));
    ASSERT_FALSE(clock.waits.empty());
    // The sender asked for its full period, though the clock ended the wait much earlier.
    EXPECT_EQ(JavaEventSender::TIMER_PERIOD, clock.waits[0]) << "the native timer's 10 s period";
}

}  // namespace
