#include "platform/ProcessWatch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that waits for signals; killed and reaped at the end.
class Sleeper {
public:
    Sleeper() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    ~Sleeper() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Returns once the child is stopped (its stat file says so).
    void stop() {
        kill(pid_, SIGSTOP);
        int status = 0;
        waitpid(pid_, &status, WUNTRACED);
    }
    void resume() {
        kill(pid_, SIGCONT);
        int status = 0;
        waitpid(pid_, &status, WCONTINUED);
    }
    // Returns once the child is a zombie: ended, not reaped.
    void killWithoutReaping() {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

using State = platform::ProcessWatch::State;

// Each change of the process is seen at the next call: stopped, running again, ended (a zombie),
// and reaped.
TEST(ProcessWatchTest, SeesEachChangeOfTheProcessAtTheNextCall) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    platform::ProcessWatch watch;
    EXPECT_EQ(State::RUNNING, watch.check(child.pid()));
    child.stop();
    EXPECT_EQ(State::STOPPED, watch.check(child.pid()));
    child.resume();
    EXPECT_EQ(State::RUNNING, watch.check(child.pid()));
    child.killWithoutReaping();
    EXPECT_EQ(State::GONE, watch.check(child.pid()));
    EXPECT_EQ(State::GONE, watch.check(child.pid()));
    child.reap();
    EXPECT_EQ(State::GONE, watch.check(child.pid()));
}

int openDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

// The stat file stays open between calls until forget closes it; the next call opens it again.
TEST(ProcessWatchTest, ForgetClosesTheFileAndTheNextCallOpensItAgain) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    platform::ProcessWatch watch;
    const int before = openDescriptors();
    EXPECT_EQ(State::RUNNING, watch.check(child.pid()));
    EXPECT_EQ(before + 1, openDescriptors());
    watch.forget();
    EXPECT_EQ(before, openDescriptors());
    child.stop();
    EXPECT_EQ(State::STOPPED, watch.check(child.pid()));
    EXPECT_EQ(before + 1, openDescriptors());
}

TEST(ProcessWatchTest, AnotherPidIsWatchedAnewAndNoPidIsUnknown) {
    Sleeper first;
    Sleeper second;
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    platform::ProcessWatch watch;
    EXPECT_EQ(State::RUNNING, watch.check(first.pid()));
    second.stop();
    EXPECT_EQ(State::STOPPED, watch.check(second.pid()));
    EXPECT_EQ(State::RUNNING, watch.check(first.pid()));
    EXPECT_EQ(State::UNKNOWN, watch.check(0));
    EXPECT_EQ(State::UNKNOWN, watch.check(-5));
    EXPECT_EQ(State::RUNNING, watch.check(getpid()));
}

}  // namespace
