// ctest-labels: threads
// The periodic thread's schedule: the drift of a step folded into half a period either side and
// the wait it leaves; a running thread on an injected clock whose late and early steps shorten
// and lengthen the next wait; shutting down twice; the exception that ends a thread, quiet or not;
// and the task manager's order and its refusal of late tasks.
#include "technology/zagent/base/AbstractThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "technology/zagent/zos/TaskManager.h"
#include "util/Apr.h"

namespace {

using zagent::base::AbstractThread;

struct Runtime {
    Runtime() { util::initializeApr(); }
    ~Runtime() { util::terminateApr(); }
};

TEST(AbstractThreadTest, RescheduleFoldsTheDrift) {
    struct Case {
        const char* name;
        int64_t start, nextRun, period;
        int64_t drift, wait, planned;
    } const cases[] = {
        {"first step", 5000, 0, 1000, 0, 1000, 6000},
        {"on time", 6000, 6000, 1000, 0, 1000, 7000},
        {"30% late", 7300, 7000, 1000, 300, 700, 8000},
        {"30% early", 6700, 7000, 1000, -300, 1300, 8000},
        {"70% late counts as 30% early for the next slot", 7700, 7000, 1000, -300, 1300, 9000},
        {"two periods and 30% late", 9300, 7000, 1000, 300, 700, 10000},
        {"exactly half a period late", 7500, 7000, 1000, 500, 500, 8000},
    };
    for (const Case& c : cases) {
        const AbstractThread::Schedule s = AbstractThread::reschedule(c.start, c.nextRun, c.period);
        EXPECT_EQ(c.drift, s.drift) << c.name;
        EXPECT_EQ(c.wait, s.wait) << c.name;
        EXPECT_EQ(c.planned, s.nextRun) << c.name;
    }
}

// Steps at scripted clock times; it stops itself after the last.
class ScriptedThread : public AbstractThread {
public:
    static constexpr int64_t PERIOD = 20000;
    ScriptedThread(util::Log* log, std::vector<int64_t> times) : AbstractThread(log, nullptr), times_(std::move(times)) {
        setClock([this] { return times_[std::min(index_, times_.size() - 1)]; });
    }
    void runOnce() override {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(getLastWait());
        if (++index_ >= times_.size()) requestStop();
    }
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return PERIOD; }
    util::String getName() const override { return util::String("Scripted Thread"); }
    std::vector<int64_t> waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

private:
    std::vector<int64_t> times_;
    size_t index_ = 0;
    std::mutex mutex_;
    std::vector<int64_t> waits_;
};

TEST(AbstractThreadTest, LateStepShortensTheNextWait) {
    Runtime runtime;
    testsupport::LogCapture log;
    const int64_t p = ScriptedThread::PERIOD;
    const int64_t first = 1000000;
    // On time, 30% late, then 70% late (which counts as 30% early), then on plan again.
    ScriptedThread thread(log.get(), {first, first + p + 3 * p / 10, first + 2 * p + 7 * p / 10, first + 4 * p});
    thread.start();
    ASSERT_TRUE(testsupport::eventually([&] { return thread.waits().size() == 4; }));
    thread.shutdown();
    EXPECT_EQ((std::vector<int64_t>{p, p, 7 * p / 10, 13 * p / 10}), thread.waits());
    EXPECT_EQ(1, log.countLines("Scripted Thread started"));
    EXPECT_EQ(1, log.countLines("Scripted Thread stopped"));
    EXPECT_EQ(1, log.countLines("Shutting down Scripted Thread - thread="));
    thread.shutdown();
    EXPECT_EQ(2, log.countLines("already done"));
    EXPECT_FALSE(thread.isRunning());
}

// A thread that waits a full period between steps until it is shut down.
class IdleThread : public AbstractThread {
public:
    using AbstractThread::AbstractThread;
    void runOnce() override { steps.fetch_add(1); }
    apr_status_t createThread() override { return startRuntimeThread(); }
    int64_t getPeriod() const override { return 3600LL * 1000000; }
    util::String getName() const override { return util::String("Idle Thread"); }
    std::atomic<int> steps{0};
};

TEST(AbstractThreadTest, ShutdownWakesAWaitingThread) {
    Runtime runtime;
    testsupport::LogCapture log;
    IdleThread thread(log.get(), nullptr);
    thread.start();
    ASSERT_TRUE(testsupport::eventually([&] { return log.contains("Idle Thread started"); }));
    thread.shutdown();  // returns although the period is an hour
    EXPECT_EQ(0, thread.steps.load());
    EXPECT_TRUE(log.contains("Join ended for Idle Thread, in shutdown()"));
    EXPECT_TRUE(log.contains("Idle Thread stopped"));
    thread.shutdown();
    EXPECT_EQ(1, log.countLines("Shutting down Idle Thread - thread=0 already done"));
}

// A thread whose first step throws; quiet or not, the exception that ends it is logged once.
class ThrowingThread : public AbstractThread {
public:
    ThrowingThread(util::Log* log, bool quiet, bool standard)
        : AbstractThread(log, nullptr), quiet_(quiet), standard_(standard) {}
    void runOnce() override {
        if (standard_) throw std::runtime_error("step failed");
        throw 42;
    }
    apr_status_t createThread() override { return startRuntimeThread(); }
    bool isQuiet() const override { return quiet_; }
    int64_t getPeriod() const override { return 1000; }
    util::String getName() const override { return util::String("Throwing Thread"); }

private:
    bool quiet_;
    bool standard_;
};

TEST(AbstractThreadTest, TheExceptionThatEndsAThreadIsLoggedOnce) {
    Runtime runtime;
    const struct {
        const char* name;
        bool quiet;
        bool standard;
        const char* line;
    } cases[] = {
        {"standard exception", false, true, "Exception occurred in Throwing Thread: step failed"},
        {"standard exception, quiet", true, true, "Exception occurred in Throwing Thread: step failed"},
        {"other exception", false, false, "Unexpected exception occurred in Throwing Thread."},
        {"other exception, quiet", true, false, "Unexpected exception occurred in Throwing Thread."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        ThrowingThread thread(log.get(), c.quiet, c.standard);
        thread.start();
        ASSERT_TRUE(testsupport::eventually([&] { return log.contains(c.line); }));
        thread.shutdown();
        EXPECT_EQ(1, log.countLines(c.line));
        // Quiet keeps only the started and stopped lines back.
        EXPECT_EQ(c.quiet ? 0 : 1, log.countLines("Throwing Thread started"));
        EXPECT_EQ(c.quiet ? 0 : 1, log.countLines("Throwing Thread stopped"));
    }
}

struct CountingTask : util::Runnable {
    CountingTask(std::vector<int>& order, int id, int& deleted) : order_(order), id_(id), deleted_(deleted) {}
    ~CountingTask() override { ++deleted_; }
    void* run(apr_thread_t*, void*) override {
        order_.push_back(id_);
        return nullptr;
    }
    std::vector<int>& order_;
    int id_;
    int& deleted_;
};

TEST(TaskManagerTest, RunsTasksInOrderAndRefusesLateOnes) {
    std::vector<int> order;
    int deleted = 0;
    {
        zagent::zos::TaskManager manager;
        EXPECT_TRUE(manager.addTask(new CountingTask(order, 1, deleted)));
        EXPECT_TRUE(manager.addTask(new CountingTask(order, 2, deleted)));
        manager.runAll();
        EXPECT_FALSE(manager.addTask(new CountingTask(order, 3, deleted)));
        EXPECT_EQ(1, deleted);  // the late task, at once
        manager.runAll();
        EXPECT_EQ((std::vector<int>{1, 2, 1, 2}), order);
    }
    EXPECT_EQ(3, deleted);
}

}  // namespace
