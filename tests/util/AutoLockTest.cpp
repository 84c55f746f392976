/*
 * Checks that scope-bound lock holders release what they took, once per taking, whether they hold
 * for writing or for reading. A recording lock turns the calls into a string that can be compared
 * with the expected sequence, and it can throw on release to separate a failing destructor from a
 * failing explicit unlock. Real locks then confirm the same behaviour through their state.
 */
#include "util/AutoLock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/AprPool.h"
#include "util/AtomicReadWriteLock.h"
#include "util/Lock.h"
#include "util/ReadWriteLock.h"

namespace {

// Records the calls a holder makes; can be told to fail on release.
class RecordingLock : public util::Lock {
public:
    RecordingLock() : Lock("recording") {}
    void lock() override { calls += "L"; }
    // The call is recorded before the throw, so a failed release still appears in the sequence.
    void unlock() override {
        calls += "U";
        if (failUnlock) throw std::runtime_error("unlock failed");
    }
    // Lower case letters keep read calls apart from the write calls L and U in the same string.
    void readLock() { calls += "r"; }
    void readUnlock() {
        calls += "u";
        if (failUnlock) throw std::runtime_error("unlock failed");
    }
    std::string calls;
    bool failUnlock = false;
};

TEST(AutoLockTest, HolderCallSequences) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*use)(RecordingLock* lock);
        const char* expected;
    };
    const Case cases[] = {
        {"scope", [](RecordingLock* l) { util::AutoLock<RecordingLock> h(l); }, "LU"},
        {"early unlock is not repeated",
         [](RecordingLock* l) {
             util::AutoLock<RecordingLock> h(l);
             h.unlock();
             h.unlock();
         },
         "LU"},
        {"not taken now", [](RecordingLock* l) { util::AutoLock<RecordingLock> h(l, false); }, ""},
        {"taken now", [](RecordingLock* l) { util::AutoLock<RecordingLock> h(l, true); }, "LU"},
        {"read scope", [](RecordingLock* l) { util::AutoReadLock<RecordingLock> h(l); }, "ru"},
        {"read unlock, re-take once",
         [](RecordingLock* l) {
             util::AutoReadLock<RecordingLock> h(l, true);
             h.unlock();
             // The first lock takes the lock again and the second finds it held and does nothing.
             // With the release at scope end the calls are r, u, r, u.
             h.lock();
             h.lock();
         },
         "ruru"},
        {"read not taken, taken later",
         [](RecordingLock* l) {
             util::AutoReadLock<RecordingLock> h(l, false);
             h.lock();
         },
         "ru"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLock lock;
        // The holder lives inside the called function, so its destructor has run before the calls
        // are compared.
        c.use(&lock);
        EXPECT_EQ(c.expected, lock.calls);
    }
}

TEST(AutoLockTest, NullLockAndFailingUnlock) {
    {
        // With a null lock a holder is never held, and lock and unlock on it do nothing.
        util::AutoLock<util::Lock> none(static_cast<util::Lock*>(nullptr));
        EXPECT_FALSE(none.isHeld());
        none.lock();
        none.unlock();
        util::AutoReadLock<util::AtomicReadWriteLock> noRead(static_cast<util::AtomicReadWriteLock*>(nullptr));
        EXPECT_FALSE(noRead.isHeld());
    }
    RecordingLock failing;
    failing.failUnlock = true;
    // Destructors are noexcept by default, so an exception leaving this one would end the program;
    // the holder has to swallow it.
    EXPECT_NO_THROW({ util::AutoLock<RecordingLock> h(&failing); });
    EXPECT_NO_THROW({ util::AutoReadLock<RecordingLock> h(&failing); });
    EXPECT_EQ("LUru", failing.calls);
    // An early release reports the failure to its caller.
    util::AutoLock<RecordingLock> held(&failing);
    EXPECT_THROW(held.unlock(), std::runtime_error);
    // The holder gives up its claim even though unlock threw, so its destructor does not try a
    // second release.
    EXPECT_FALSE(held.isHeld());
}

TEST(AutoLockTest, ReadHolderOverRealLocks) {
    util::AtomicReadWriteLock atomic;
    {
        util::AutoReadLock<util::AtomicReadWriteLock> reader(&atomic, true);
        // 2 stands for one reader in the lock's state and 1, further down, for a writer.
        EXPECT_EQ(2u, atomic.getState());
        reader.unlock();
        EXPECT_EQ(0u, atomic.getState());
        reader.lock();
        EXPECT_EQ(2u, atomic.getState());
    }
    EXPECT_EQ(0u, atomic.getState());
    {
        util::AutoLock<util::AtomicReadWriteLock> writer(&atomic, true);
        EXPECT_EQ(1u, atomic.getState());
    }
    EXPECT_EQ(0u, atomic.getState());

    // Declared before the lock that is built from it, so the pool is destroyed after that lock.
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "AutoLockTest");
    util::ReadWriteLock rw(pool, "rw");
    {
        util::AutoReadLock<util::ReadWriteLock> first(&rw);
        util::AutoReadLock<util::ReadWriteLock> second(&rw);  // readers share
    }
    {
        // Taken on the same thread, so a read hold left over from the block above would keep this
        // from succeeding.
        util::AutoLock<util::ReadWriteLock> writer(&rw);  // all readers released
    }
    util::AutoReadLock<util::ReadWriteLock> again(&rw);
    EXPECT_TRUE(again.isHeld());
}

}  // namespace
