// The interprocess lock: statuses and debug lines of acquire, a second process contending for the
// same name, a holder killed with SIGKILL (its lock counts as abandoned and is acquired), and the
// system object's name and mode.
#include "util/ProcessLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/NamedMutex.h"
#include "support/base/LogCapture.h"

namespace {

using util::ProcessLock;
using util::WinProcessMutex;

// Exercises the named lock within one process, between processes and through the shared memory
// object behind it. Names carry the process id, so that parallel runs do not contend with each
// other, and the fixture removes the object of each name it gave out. Contention comes from
// Holder, which forks a child that takes the lock and then waits, so the tests can observe a busy
// lock, kill its owner and try again.
std::string uniqueName(const char* what) {
    return std::string("/tmp/qvlocktest/") + what + "." + std::to_string(getpid()) + "/lib.so.lck";
}

// A child process that holds the lock until it is killed or told to release it.
class Holder {
public:
    // Two pipes connect the processes: ready carries the child's answer, 'y' or 'n', and release_
    // keeps the child waiting. The constructor returns after that answer, so held() is final from
    // then on. It stays false when a pipe or the fork fails.
    explicit Holder(const std::string& name) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Without this the child would itself hold a write end of the pipe it reads from, and
            // the parent's close could never bring it the end of file.
            close(release_[1]);
            ProcessLock lock = WinProcessMutex::create(util::String(name.c_str()));
            char byte = lock.tryLock() ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            // Blocks until the parent closes its end or kills the child. End of file gives 0,
            // which counts as the release; only a negative result is an error.
            if (read(release_[0], &byte, 1) < 0) _exit(4);
            // _exit runs no destructors or exit handlers, so the test framework state copied by
            // fork is not torn down a second time.
            _exit(0);  // the lock goes with the process
        }
        // With the parent's write end closed, a child that dies before it answers gives end of
        // file here instead of a read that never returns.
        close(ready[1]);
        close(release_[0]);
        char byte = 0;
        held_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    ~Holder() {
        // killNow sets pid_ to -1, which skips a second close and wait. The check matters for kill
        // too: a pid of -1 addresses every process the caller may signal.
        if (pid_ > 0) {
            close(release_[1]);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }
    // Needs a running child, which the test makes sure of by asserting held() first. Waiting for
    // the child means that it has ended by the time this returns.
    void killNow() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(release_[1]);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

class ProcessLockTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The forced failure is set through a static function rather than on one lock, so it is
        // cleared here whatever the test left behind.
        platform::NamedMutex::setOpenFailure(0);
        for (const std::string& name : names_) platform::NamedMutex::remove(name);
    }
    // Records the name before the test uses it, so TearDown removes the object even if the test
    // stops early.
    std::string name(const char* what) {
        names_.push_back(uniqueName(what));
        return names_.back();
    }
    std::vector<std::string> names_;
};

TEST_F(ProcessLockTest, AcquireStatusesAndLines) {
    struct Case {
        const char* name;
        bool withMutex;
        int openFailure;
        int32_t tries;
        int32_t status;
        const char* line;
    } cases[] = {
        {"held", true, 0, 10, 0, "Interprocess lock successfully armed. (lock: "},
        {"no mutex", false, 0, 10, ProcessLock::STATUS_NO_LOCK,
         "Interprocess lock failed to be created - lock not active! (lock: , time-stamp: "},
        {"system error", true, EACCES, 10, ProcessLock::SYSTEM_ERROR_OFFSET + EACCES,
         "Interprocess lock failed with error - lock not active! Error: Permission denied (13) (lock: "},
        {"no try", true, 0, 0, ProcessLock::STATUS_BUSY,
         "Interprocess lock failed to be acquired 0 times - lock not active! (lock: "},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        // Forced before the lock is made and cleared at the end of the round, so that the other
        // cases open normally.
        platform::NamedMutex::setOpenFailure(c.openFailure);
        // The rounds share one name. This works because each lock is destroyed at the end of its
        // round, before the next one is made.
        ProcessLock lock = c.withMutex ? WinProcessMutex::create(util::String(name("statuses").c_str())) : ProcessLock();
        EXPECT_EQ(c.status, lock.acquire(c.tries, 1000, log.get())) << c.name;
        EXPECT_EQ(c.status == 0, lock.isLocked()) << c.name;
        EXPECT_TRUE(log.contains("Try to acquire interprocess lock for ")) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        // The last error is the bare code, 13 for EACCES, while the status adds
        // SYSTEM_ERROR_OFFSET to it. A lock without a mutex reports -1.
        EXPECT_EQ(c.withMutex ? (c.openFailure != 0 ? c.openFailure : 0) : -1, lock.getLastError()) << c.name;
        platform::NamedMutex::setOpenFailure(0);
    }
}

TEST_F(ProcessLockTest, SecondProcessIsBusyOnEveryTry) {
    const std::string lockName = name("contended");
    Holder holder(lockName);
    ASSERT_TRUE(holder.held());
    testsupport::LogCapture log;
    ProcessLock lock = WinProcessMutex::create(util::String(lockName.c_str()));
    // The pause is given in microseconds: 500000 appears as 0.500s in the log. The busy line is
    // written for the third and last try as well.
    EXPECT_EQ(ProcessLock::STATUS_BUSY, lock.acquire(3, 500000, log.get()));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.isBusy());
    // A busy lock is an expected outcome and not a system error, so no code is left behind.
    EXPECT_EQ(0, lock.getLastError());
    EXPECT_EQ(3, log.countLines("Interprocess lock busy ("));
    EXPECT_TRUE(log.contains("Interprocess lock busy (3. try). Try again in 0.500s... (lock: " + lockName));
    EXPECT_TRUE(log.contains("Interprocess lock failed to be acquired 3 times - lock not active!"));
}

TEST_F(ProcessLockTest, KilledHolderLeavesTheLockAcquirable) {
    const std::string lockName = name("abandoned");
    Holder holder(lockName);
    ASSERT_TRUE(holder.held());
    ProcessLock lock = WinProcessMutex::create(util::String(lockName.c_str()));
    EXPECT_FALSE(lock.tryLock());
    EXPECT_TRUE(lock.isBusy());
    holder.killNow();
    // One try has to be enough, since the holder has already been reaped. The null log shows that
    // acquire works without one.
    EXPECT_EQ(0, lock.acquire(1, 1000, nullptr));
    EXPECT_TRUE(lock.isLocked());
    // Held: further attempts succeed at once; a release frees it for the next owner.
    EXPECT_TRUE(lock.tryLock());
    EXPECT_TRUE(lock.getMutex()->unlock());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.getMutex()->unlock());  // unlocking an unlocked mutex changes nothing
    ProcessLock next = WinProcessMutex::create(util::String(lockName.c_str()));
    EXPECT_TRUE(next.tryLock());
}

TEST_F(ProcessLockTest, DestroyingTheHandleReleasesTheLock) {
    const std::string lockName = name("handle");
    {
        ProcessLock first = WinProcessMutex::create(util::String(lockName.c_str()));
        // The handle goes out of scope while it is locked and without an unlock, so only its
        // destructor can free the lock for the child below.
        ASSERT_TRUE(first.getMutex()->lock());
    }
    Holder holder(lockName);
    EXPECT_TRUE(holder.held());
}

TEST_F(ProcessLockTest, SegmentNameAndMode) {
    // Slashes and the blank turn into underscores behind a fixed prefix, while letters, digits,
    // dots and hyphens stay.
    EXPECT_EQ("/qvlock._tmp_a_b_lib-1.so.lck", platform::NamedMutex::segmentName("/tmp/a b/lib-1.so.lck"));
    // The two names share their first 400 characters, so merely cutting them to the allowed length
    // would make them equal and two unrelated locks would collide.
    const std::string longA(400, 'a');
    const std::string longB = longA + "b";
    const std::string a = platform::NamedMutex::segmentName(longA);
    const std::string b = platform::NamedMutex::segmentName(longB);
    EXPECT_LE(a.size(), 250u);
    EXPECT_NE(a, b);

    const std::string lockName = name("mode");
    ProcessLock lock = WinProcessMutex::create(util::String(lockName.c_str()));
    ASSERT_TRUE(lock.tryLock());
    struct stat info;
    // Linux shows shared memory objects as files under /dev/shm. The segment name begins with a
    // slash, so none is added.
    ASSERT_EQ(0, stat(("/dev/shm" + platform::NamedMutex::segmentName(lockName)).c_str(), &info));
    EXPECT_EQ(static_cast<mode_t>(platform::NamedMutex::SEGMENT_MODE), info.st_mode & 07777);
}

// A segment left with a wider mode (an earlier install's 0664 or 0666) is narrowed when it is
// the account's own; another account's is refused. The tests run as root: the other account's
// segment is made by handing it to another user id.
TEST_F(ProcessLockTest, ASegmentLeftWiderIsNarrowedOrRefused) {
    // A foreign segment opens only when other users have no rights on it: 0660 and 0600 pass, 0604
    // is refused for a single read bit. The account's own segments end at 0660, even from the
    // narrower 0600, and a foreign one keeps its mode in either case.
    struct Case {
        const char* name;
        mode_t left;
        bool foreign;
        bool opens;
        mode_t after;
    } cases[] = {
        {"own 0666", 0666, false, true, 0660},     {"own 0664", 0664, false, true, 0660},
        {"own 0600", 0600, false, true, 0660},     {"foreign 0666", 0666, true, false, 0666},
        {"foreign 0604", 0604, true, false, 0604}, {"foreign 0660", 0660, true, true, 0660},
        {"foreign 0600", 0600, true, true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lockName = name(c.name);
        const std::string segment = "/dev/shm" + platform::NamedMutex::segmentName(lockName);
        {
            // An earlier holder made and initialised it.
            ProcessLock first = WinProcessMutex::create(util::String(lockName.c_str()));
            ASSERT_TRUE(first.tryLock());
            // Unlocked and closed before the mode changes, so a refusal below can come only from
            // the segment's mode and owner, not from contention.
            ASSERT_TRUE(first.getMutex()->unlock());
        }
        ASSERT_EQ(0, chmod(segment.c_str(), c.left));
        if (c.foreign) {
            ASSERT_EQ(0, chown(segment.c_str(), 65534, 65534));
        }
        ProcessLock lock = WinProcessMutex::create(util::String(lockName.c_str()));
        EXPECT_EQ(c.opens, lock.tryLock());
        if (!c.opens) {
            // The refusal is reported as a system error and not as busy, so a caller can tell it
            // from a lock that another process holds.
            EXPECT_EQ(ProcessLock::SYSTEM_ERROR_OFFSET + platform::NamedMutex::ERROR_UNSAFE_MODE,
                      lock.acquire(1, 0, nullptr));
        }
        struct stat info;
        ASSERT_EQ(0, stat(segment.c_str(), &info));
        EXPECT_EQ(c.after, info.st_mode & 07777);
    }
}

TEST(SystemErrorTextTest, Texts) {
    EXPECT_STREQ("No error", util::getSystemErrorText(0).c_str());
    EXPECT_STREQ("Permission denied", util::getSystemErrorText(EACCES).c_str());
}

}  // namespace
