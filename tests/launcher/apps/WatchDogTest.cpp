// ctest-labels: threads
// The watchdog over TCP with a real child process and a clock of the test's own: every reading
// of the clock (one per pass of the watchdog's loop) moves it on by 5 seconds, so time-outs come
// after a known number of passes whatever the machine's speed.
#include "launcher/apps/WatchDog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "launcher/apps/ZAgentLauncher.h"
#include "support/base/Eventually.h"
#include "support/base/LogCapture.h"
#include "util/AprProcess.h"
#include "util/AprPool.h"

namespace {

using apps::WatchDog;
using testsupport::eventually;

// Drives the watchdog through time-outs, commands and clock jumps without waiting for them in real
// time. WatchedChild joins a shell child, a WatchDog and a SteppingClock; the watchdog's readings
// move the clock while the test waits with eventually() and measures in simulated seconds. A test
// plays the child's side of the connection by sending letters or pings over its own socket.
// Because the test thread notices an exit a little late, measured times can be too long but not
// too short, so upper limits leave some room.
constexpr int64_t STEP = 5 * WatchDog::MICROS;

// Shared by the thread that reads the time and the test thread that queries it or sets a jump,
// which is why the fields are atomic.
class SteppingClock {
public:
    int64_t read() {
        // Counts before computing, so the first reading is 1000005 seconds and the second 1000010.
        int64_t calls = ++calls_;
        int64_t time = 1000000 * WatchDog::MICROS + calls * STEP;
        // The jump stays in effect for the later readings; it is a lasting shift of the clock and
        // not a single wrong value.
        return calls > jumpAfter_.load() ? time + jump_.load() : time;
    }
    // Does not advance the clock and leaves a jump out: 12 readings are 60 seconds, whatever jump
    // was set.
    int64_t seconds() const { return calls_.load() * STEP / WatchDog::MICROS; }
    void jumpAfterNextRead(int64_t micros) {
        // The size is stored before the threshold, so a reader that sees the new threshold finds
        // the matching size. After 2 readings the threshold becomes 3: the third is still normal
        // and the fourth is shifted.
        jump_.store(micros);
        jumpAfter_.store(calls_.load() + 1);
    }

private:
    std::atomic<int64_t> calls_{0};
    std::atomic<int64_t> jump_{0};
    std::atomic<int64_t> jumpAfter_{INT64_MAX};
};

// Connects to the loopback address and returns a descriptor the caller must close, or -1 if the
// connection is refused.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed assertion; otherwise SIGPIPE
// would end the test program.
void send(int fd, const char* text) { ASSERT_GT(::send(fd, text, std::strlen(text), MSG_NOSIGNAL), 0); }

class WatchedChild {
public:
    // The child runs script under /bin/sh.
    WatchedChild(const char* script, int32_t timeout, int32_t grace)
        : watchDog_(nullptr, "127.0.0.1", 50000, 65535, timeout, grace, [this] { return clock_.read(); }) {
        const char* arguments[] = {"/bin/sh", "-c", script, nullptr};
        EXPECT_EQ(APR_SUCCESS, process_.start("/bin/sh", arguments, nullptr));
        EXPECT_TRUE(watchDog_.start());
        // Taken right before the watch begins, since the clock may already have moved after
        // start().
        startSeconds_ = clock_.seconds();
        watchDog_.watch(&process_);
    }
    // SIGKILL also ends a child that ignores SIGTERM. The exit is awaited here unless end() has
    // seen it, so the process is over before the members are destroyed.
    ~WatchedChild() {
        process_.sendSignal(SIGKILL);
        if (!ended_) process_.waitForExit();
        if (client_ >= 0) ::close(client_);
    }
    void connect() {
        client_ = connectTo(watchDog_.getPort());
        ASSERT_GE(client_, 0);
    }
    int client() const { return client_; }
    // The child's exit code, once it ended within bound; -1 otherwise.
    int32_t end(std::chrono::seconds bound = std::chrono::seconds(60)) {
        if (!eventually([&] { return process_.waitForExitWithin(100); }, bound)) return -1;
        ended_ = true;
        // Read after the exit was noticed, so passes made in between are included.
        endSeconds_ = clock_.seconds() - startSeconds_;
        return process_.getExitCode();
    }
    bool alive() { return !process_.waitForExitWithin(0); }
    // Simulated seconds from the start of the watch to the child's end.
    int64_t endSeconds() const { return endSeconds_; }
    int64_t seconds() const { return clock_.seconds() - startSeconds_; }
    WatchDog& watchDog() { return watchDog_; }
    SteppingClock& clock() { return clock_; }

private:
    util::AprPool pool_{static_cast<apr_pool_t*>(nullptr), "WatchDogTest_pool"};
    util::AprProcess process_{nullptr, pool_.getPool()};
    // Has to be declared before watchDog_, whose callback reads it: members are destroyed in
    // reverse order, so the clock outlives its reader.
    SteppingClock clock_;
    WatchDog watchDog_;
    int client_ = -1;
    bool ended_ = false;
    int64_t startSeconds_ = 0;
    int64_t endSeconds_ = 0;
};

// exec replaces the shell by sleep, so the signal hits the sleeping process itself and the exit
// code shows that signal.
const char* const SLEEPER = "exec sleep 120";
const int32_t SIGTERM_END = 128 + SIGTERM;

// No connection by 30 seconds earns one further wait, so the stop comes at 60; below 90 rules out
// a third one. The grace time of 300 is far off, so the end must come from SIGTERM.
TEST(WatchDog, ChildThatNeverConnectsGetsOneMoreTimeoutThenTheShutdown) {
    WatchedChild child(SLEEPER, 30, 300);
    EXPECT_EQ(SIGTERM_END, child.end());
    EXPECT_GE(child.endSeconds(), 60);
    EXPECT_LT(child.endSeconds(), 90);
    EXPECT_TRUE(child.watchDog().childEnded());
}

// A connected child gets no second wait: the end has to fall between one time-out (30) and two
// (60).
TEST(WatchDog, SilentConnectedChildIsAskedToStopAfterTheTimeout) {
    WatchedChild child(SLEEPER, 30, 300);
    child.connect();
    EXPECT_EQ(SIGTERM_END, child.end());
    EXPECT_GE(child.endSeconds(), 30);
    EXPECT_LT(child.endSeconds(), 60);
}

// The time-out of 300 can't be what ends the child before 300, so an earlier end is the work of
// the command.
TEST(WatchDog, RestartCommandStopsTheChildAtTheNextPass) {
    WatchedChild child(SLEEPER, 300, 300);
    child.connect();
    send(child.client(), "R");
    EXPECT_EQ(SIGTERM_END, child.end());
    EXPECT_LT(child.endSeconds(), 300);
    EXPECT_TRUE(child.watchDog().childEnded());
}

TEST(WatchDog, PingsAndDisabledPingsKeepTheChildAlive) {
    WatchedChild child(SLEEPER, 30, 300);
    child.connect();
    // Pings every 20 ms for 60 simulated seconds: twice the time-out.
    while (child.seconds() < 60) {
        send(child.client(), "ping");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(child.alive());
    // "D": silence no longer counts.
    send(child.client(), "D");
    // 40 seconds past the ping loop, and so longer than the time-out of 30: without the "D" the
    // child would have been stopped by now.
    ASSERT_TRUE(eventually([&] { return child.seconds() >= 100; }, std::chrono::seconds(120)));
    EXPECT_TRUE(child.alive());
    EXPECT_FALSE(child.watchDog().restartInitiated());
    // "E": it counts again.
    send(child.client(), "E");
    int64_t enabled = child.seconds();
    EXPECT_EQ(SIGTERM_END, child.end());
    // The limit is 25 and not 30 because the watchdog may act on the "E" one 5-second pass before
    // the test reads the clock.
    EXPECT_GE(child.endSeconds() - enabled, 25);
}

TEST(WatchDog, ChildThatIgnoresTheShutdownIsKilledAfterTheGraceTime) {
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell does not
    // react to SIGTERM either.
    WatchedChild child("trap '' TERM; exec sleep 120", 30, 10);
    EXPECT_EQ(128 + SIGKILL, child.end());
    // Not connected: waited out once (30), shutdown asked (60), killed after the grace (70).
    EXPECT_GE(child.endSeconds(), 70);
    EXPECT_TRUE(child.watchDog().childEnded());
}

TEST(WatchDog, ClockJumpResetsTheLastPing) {
    WatchedChild child(SLEEPER, 30, 300);
    child.connect();
    ASSERT_TRUE(eventually([&] { return child.seconds() >= 10; }));
    // One hour is 120 times the time-out, so a last ping kept from before the jump would look long
    // overdue.
    child.clock().jumpAfterNextRead(3600 * WatchDog::MICROS);
    int64_t jumped = child.seconds();
    EXPECT_EQ(SIGTERM_END, child.end());
    // Without the reset, the hour would have ended the child at the first pass after the jump.
    EXPECT_GE(child.endSeconds() - jumped, 30);
}

TEST(WatchDog, SocketReconnectTestReopensThePortEveryFifthPing) {
    const char* argv[] = {"qvzagentlauncher", "-q", nullptr};
    apps::ZAgentLauncher app(2, argv);
    // Set before the watchdog is built with this app. The value is empty; the setting just has to
    // be present.
    app.getConfiguration().setValue(apputil::ConfValue("testsocketreconnect", "", 1), false);
    testsupport::LogCapture capture;
    SteppingClock clock;
    WatchDog watchDog(&app, "127.0.0.1", 50000, 65535, 300, 300, [&clock] { return clock.read(); }, capture.get());
    ASSERT_TRUE(watchDog.start());
    int port = watchDog.getPort();
    int client = connectTo(port);
    ASSERT_GE(client, 0);
    for (int ping = 1; ping <= 5; ++ping) {
        // Distinct texts: the log folds repeated lines.
        send(client, ("ping" + std::to_string(ping)).c_str());
        // Waiting for the log line before the next send keeps two pings from arriving in one read,
        // which would spoil the count up to five.
        ASSERT_TRUE(eventually([&] { return capture.countLines("Ping received: ping") == ping; })) << ping;
    }
    EXPECT_TRUE(eventually([&] { return capture.contains("WatchDog successfully reopened listening port " + std::to_string(port)); }));
    EXPECT_TRUE(capture.contains("Testing socket re-connect by assuming socket error 720998:"));
    ::close(client);
    // The reopened port takes the child's next connection.
    int again = connectTo(port);
    ASSERT_GE(again, 0);
    // Two lines are expected: one for the first client and one for the connection after the
    // reopening, both on the unchanged port.
    EXPECT_TRUE(eventually([&] { return capture.countLines("New connection on port " + std::to_string(port)) == 2; }));
    ::close(again);
    EXPECT_FALSE(watchDog.openFailed());
}

TEST(WatchDog, RangeWithEveryPortTakenFailsToOpen) {
    // Two listening sockets on consecutive ports.
    int first = -1, second = -1, port = 0;
    // The system picks the first port and the one after it must be free too, which can't be known
    // beforehand, so the search tries up to 50 times. The previous first socket is closed at the
    // start of a new try.
    for (int attempt = 0; attempt < 50 && second < 0; ++attempt) {
        if (first >= 0) ::close(first);
        first = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(where);
        ASSERT_EQ(0, ::bind(first, reinterpret_cast<sockaddr*>(&where), sizeof(where)));
        ::getsockname(first, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
        // 65535 has no following port, so another one is drawn.
        if (port >= 65535) continue;
        second = ::socket(AF_INET, SOCK_STREAM, 0);
        where.sin_port = htons(static_cast<uint16_t>(port + 1));
        if (::bind(second, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
            ::close(second);
            second = -1;
        }
    }
    ASSERT_GE(second, 0);
    ::listen(first, 1);
    ::listen(second, 1);
    WatchDog watchDog(nullptr, "127.0.0.1", port, port + 1, 30, 300);
    EXPECT_FALSE(watchDog.start());
    EXPECT_TRUE(watchDog.openFailed());
    ::close(first);
    ::close(second);
    // The same range works once both sockets are closed, which shows that the taken ports caused
    // the failure. The search begins at the lower end, hence the first port is expected.
    WatchDog free(nullptr, "127.0.0.1", port, port + 1, 30, 300);
    EXPECT_TRUE(free.start());
    EXPECT_EQ(port, free.getPort());
}

}  // namespace
