// ctest-labels: threads
#include "util/Mutex.h"

#include <apr_time.h>
#include <gtest/gtest.h>

#include <thread>

#include "util/AprException.h"
#include "util/AprPool.h"

namespace {

// gtest builds a new fixture for each test, so no test inherits a held mutex from another one.
class MutexTest : public ::testing::Test {
protected:
    // tryLock from a thread that does not hold the mutex.
    apr_status_t tryLockElsewhere(int64_t timeoutMicros, apr_time_t* elapsed = nullptr) {
        // The lambda writes status by reference and join() comes before the read, so the caller
        // sees the other thread's final result; elapsed is filled before that too.
        apr_status_t status = -1;
        std::thread other([&] {
            apr_time_t start = apr_time_now();
            status = mutex_.tryLock(timeoutMicros);
            if (elapsed != nullptr) *elapsed = apr_time_now() - start;
            // A lock taken here must be released by the same thread; left held, it would outlive
            // the thread and turn later attempts into APR_EBUSY.
            if (status == APR_SUCCESS) mutex_.unlock();
        });
        other.join();
        return status;
    }
    // Declared before mutex_, because members are built in this order and destroyed in reverse:
    // the pool has to exist for as long as the mutex made from it.
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "MutexTest"};
    util::Mutex mutex_{pool_, "test"};
};

TEST_F(MutexTest, ReentrantHolderKeepsOthersOutUntilLastUnlock) {
    mutex_.lock();
    mutex_.lock();
    apr_time_t elapsed = 0;
    EXPECT_EQ(APR_EBUSY, tryLockElsewhere(5000, &elapsed));
    // Six attempts one millisecond apart: about 6 ms; the upper bound only guards a hang.
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 5 * APR_USEC_PER_SEC);
    mutex_.unlock();
    // Two locks and one unlock leave a depth of one, so others are still refused; the second
    // unlock frees it.
    EXPECT_EQ(APR_EBUSY, tryLockElsewhere(0));
    mutex_.unlock();
    EXPECT_EQ(APR_SUCCESS, tryLockElsewhere(0));
}

TEST_F(MutexTest, TryLockByTimeout) {
    struct Case {
        const char* name;
        bool held;
        int64_t timeoutMicros;
        apr_status_t expected;
    };
    const Case cases[] = {
        {"free, one attempt", false, 0, APR_SUCCESS},
        {"free, long timeout", false, 1000000, APR_SUCCESS},
        {"free, negative timeout makes no attempt", false, -1, APR_EBUSY},
        {"held, one attempt", true, 0, APR_EBUSY},
        {"held, 3 ms", true, 3000, APR_EBUSY},
        {"held, negative timeout", true, -5000, APR_EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held) mutex_.lock();
        EXPECT_EQ(c.expected, tryLockElsewhere(c.timeoutMicros));
        if (c.held) mutex_.unlock();
    }
    // The holder itself may always take it again.
    mutex_.lock();
    EXPECT_EQ(APR_SUCCESS, mutex_.tryLock(0));
    mutex_.unlock();
    mutex_.unlock();
}

// taken holds the opposite of the expected answer before each thread runs, so an attempt that left
// it untouched would fail the test.
TEST_F(MutexTest, TryLockOnceTakesOnlyAFreeOrOwnMutex) {
    bool taken = true;
    mutex_.lock();
    std::thread([&] { taken = mutex_.tryLockOnce(); }).join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(mutex_.tryLockOnce());  // the holder again
    mutex_.unlock();
    mutex_.unlock();
    std::thread([&] {
        taken = mutex_.tryLockOnce();
        if (taken) mutex_.unlock();
    }).join();
    EXPECT_TRUE(taken);
}

TEST_F(MutexTest, NamesAndNullPool) {
    EXPECT_STREQ("test", mutex_.getName());
    util::Mutex unnamed(pool_);
    EXPECT_STREQ("", unnamed.getName());
    try {
        util::Mutex broken(nullptr, "broken");
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(APR_EINVAL, e.getStatus());
    }
}

}  // namespace
