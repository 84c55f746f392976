// ctest-labels: threads
#include "util/AprThread.h"

#include <apr_portable.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/Thread.h"
#include "support/base/Eventually.h"
#include "util/AprException.h"
#include "util/ThreadStack.h"

namespace {

// Returns its argument plus one, after a short pause; records the thread it ran on.
class Increment : public util::Runnable {
public:
    // The pause keeps the thread busy long enough for a test to act while it runs; 0 skips the
    // sleep.
    explicit Increment(uint32_t pauseMillis = 0) : pauseMillis_(pauseMillis) {}
    void* run(apr_thread_t* thread, void* arg) override {
        if (pauseMillis_ != 0) platform::sleepMillis(pauseMillis_);
        sawThread.store(thread != nullptr);
        // Set after the pause, so a test that finds it true knows the body was waited for and not
        // just started.
        finished.store(true);
        // One past the argument, so a joined result cannot be mistaken for the argument handed
        // back or for null.
        return static_cast<char*>(arg) + 1;
    }
    // Atomic because the new thread writes these flags and the test thread reads them.
    std::atomic<bool> sawThread{false};
    std::atomic<bool> finished{false};

private:
    uint32_t pauseMillis_;
};

// A body whose exception has to be caught inside the thread; one that left the thread function
// would call std::terminate.
class Throwing : public util::Runnable {
public:
    void* run(apr_thread_t*, void*) override { throw std::runtime_error("escaped"); }
};

// Stands in for apr_thread_create with the same signature. It leaves the handle argument
// untouched, as a failing creation may.
apr_status_t failingCreate(apr_thread_t**, apr_threadattr_t*, apr_thread_start_t, void*, apr_pool_t*) {
    return APR_ENOMEM;
}

// Turns the throwing interface into a status that can be compared. Exceptions of other types pass
// through and fail the test.
apr_status_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const util::AprException& e) {
        return e.getStatus();
    }
    return APR_SUCCESS;
}

class AprThreadTest : public ::testing::Test {
protected:
    // The create function is shared by the whole process. Resetting it here also covers a test
    // that left early through an ASSERT, so the next one does not inherit a failing creation.
    void TearDown() override { util::AprThread::setCreateFunction(nullptr); }
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "AprThreadTest"};
    // Only its addresses matter: the bodies return data_ + 1, which stays inside the array.
    char data_[4] = {};
};

TEST_F(AprThreadTest, JoinReturnsResultAndSecondJoinIsStatus22) {
    Increment body;
    util::AprThread thread(&body, data_, pool_);
    // Joining before a start is refused with the same status as joining a second time, since there
    // is no thread to wait for in either case.
    EXPECT_EQ(APR_EINVAL, statusOf([&] { thread.join(); }));
    thread.start(util::getRequiredThreadStackSize());
    EXPECT_TRUE(thread.isRunning());
    EXPECT_EQ(data_ + 1, thread.join());
    EXPECT_TRUE(body.sawThread.load());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(APR_EINVAL, statusOf([&] { thread.join(); }));
    // The object can run again once joined.
    thread.start(0);
    EXPECT_EQ(data_ + 1, thread.join());
}

// Each failure goes through the three ways of starting: start() and create() throw the status,
// while startInto() returns it. None of them may leave a handle behind or let the body run.
TEST_F(AprThreadTest, StartFailuresLeaveNoHandle) {
    struct Case {
        const char* name;
        bool nullRunnable;
        bool failCreate;
        apr_status_t expected;
    };
    const Case cases[] = {
        {"creation fails", false, true, APR_ENOMEM},
        {"null runnable", true, false, APR_EINVAL},
    };
    Increment body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::AprThread::setCreateFunction(c.failCreate ? failingCreate : nullptr);
        util::AprThread thread(c.nullRunnable ? nullptr : &body, data_, pool_);
        EXPECT_EQ(c.expected, statusOf([&] { thread.start(0); }));
        EXPECT_FALSE(thread.isRunning());
        EXPECT_EQ(nullptr, thread.getThread());
        EXPECT_EQ(APR_EINVAL, statusOf([&] { thread.join(); }));
        // The delete matters only if create() wrongly succeeds: the thread is then joined and
        // freed, and the missing status fails the check.
        EXPECT_EQ(c.expected, statusOf([&] { delete util::AprThread::create(c.nullRunnable ? nullptr : &body, data_, pool_); }));
        std::unique_ptr<util::AprThread> held;
        EXPECT_EQ(c.expected, util::AprThread::startInto(held, c.nullRunnable ? nullptr : &body, pool_, 0));
        EXPECT_EQ(nullptr, held.get());
    }
    EXPECT_FALSE(body.finished.load());
    util::AprThread::setCreateFunction(nullptr);
    std::atomic<bool> ran{false};
    util::FunctionRunnable flag([&](apr_thread_t* thread) { ran.store(thread != nullptr); });
    // Declared after the runnable and so destroyed before it. Should a check leave the test early,
    // the destructor still joins the thread while its body exists.
    std::unique_ptr<util::AprThread> held;
    ASSERT_EQ(APR_SUCCESS, util::AprThread::startInto(held, &flag, pool_, 0));
    ASSERT_NE(nullptr, held.get());
    // A FunctionRunnable gives no result of its own, so the join returns null.
    EXPECT_EQ(nullptr, held->join());
    EXPECT_TRUE(ran.load());
}

TEST_F(AprThreadTest, SecondStartKeepsRunningThread) {
    Increment body(20);
    util::AprThread thread(&body, data_, pool_);
    thread.start(0);
    apr_thread_t* first = thread.getThread();
    // A second start must not overwrite the handle, or the first thread could no longer be joined.
    // The handle and the result below show that it is still the one in place.
    EXPECT_EQ(APR_EINVAL, statusOf([&] { thread.start(0); }));
    EXPECT_EQ(first, thread.getThread());
    EXPECT_EQ(data_ + 1, thread.join());
}

TEST_F(AprThreadTest, DestructorJoinsRunningThread) {
    Increment body(30);
    util::AprThread* thread = util::AprThread::create(&body, data_, pool_);
    EXPECT_TRUE(thread->isRunning());
    // Has to block until the body is done. The 30 ms pause makes a destructor that does not wait
    // return with "finished" still false.
    delete thread;
    EXPECT_TRUE(body.finished.load());
}

TEST_F(AprThreadTest, RunAndWaitAndEscapingException) {
    Increment body(5);
    EXPECT_EQ(data_ + 1, util::AprThread::runAndWait(&body, data_, pool_));
    EXPECT_TRUE(body.finished.load());
    Throwing throwing;
    // The exception ends in the thread and the caller gets a null result, which differs from the
    // data_ + 1 of a normal run.
    EXPECT_EQ(nullptr, util::AprThread::runAndWait(&throwing, data_, pool_));
}

// The parent of self-owned threads: a thread may still be leaving after its body is freed, so the
// pool lives as long as the program.
util::AprPool* selfOwnedParent() {
    static util::AprPool* pool = new util::AprPool(static_cast<apr_pool_t*>(nullptr), "SelfOwnedParent");
    return pool;
}

// A detached self-owned thread runs its body once and frees it, also when the body throws; a start that
// fails throws and frees the body without running it.
TEST_F(AprThreadTest, SelfOwnedThreadFreesItsBody) {
    struct Case {
        const char* name;
        bool failCreate;
        bool throws;
    };
    const Case cases[] = {
        {"runs and frees", false, false},
        {"an escaping exception stays in the thread", false, true},
        {"creation fails", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::AprThread::setCreateFunction(c.failCreate ? failingCreate : nullptr);
        // Tracks the life of the body: the lambda holds a copy, so the count is above 1 while any
        // copy of the body exists and returns to 1 when the last one is freed.
        auto token = std::make_shared<int>(0);
        std::atomic<int> runs{0};
        std::atomic<bool> otherThread{false};
        // Compared with the id inside the body to show that it ran on a thread of its own and not
        // within the starting call.
        const apr_os_thread_t starter = apr_os_thread_current();
        const apr_status_t status = statusOf([&] {
            util::AprThread::startSelfOwned(
                [&, token] {
                    otherThread.store(!apr_os_thread_equal(starter, apr_os_thread_current()));
                    runs.fetch_add(1);
                    if (c.throws) throw std::runtime_error("escaped");
                },
                selfOwnedParent()->getPool(), 0);
        });
        EXPECT_EQ(c.failCreate ? APR_ENOMEM : APR_SUCCESS, status);
        // Also a guard for the locals the body captures by reference: the round may not end before
        // the body is gone. A detached thread cannot be joined, so polling the count takes the
        // place of a join.
        ASSERT_TRUE(testsupport::eventually([&] { return token.use_count() == 1; })) << "the body is freed";
        EXPECT_EQ(c.failCreate ? 0 : 1, runs.load());
        // With a failed creation the flag stays false because the body never ran at all.
        EXPECT_EQ(!c.failCreate, otherThread.load());
    }
}

TEST_F(AprThreadTest, RequiredStackSizeIsOneMebibyteAndNothingIsApplied) {
    // 1024 * 1024 bytes, written as a literal so that a changed requirement is noticed here.
    EXPECT_EQ(1048576u, util::getRequiredThreadStackSize());
    apr_threadattr_t* attributes = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_threadattr_create(&attributes, pool_));
    EXPECT_EQ(APR_SUCCESS, util::applyThreadStackSize(attributes, util::getRequiredThreadStackSize()));
}

}  // namespace
