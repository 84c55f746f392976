// The watchdog of an inner or legacy launcher: a thread with a local TCP port to which the child
// sends short text messages ("R" restart, "D" ping disable, "E" ping enable, anything else a
// ping). When the pings stop for the time-out, it asks the child to shut down; after the grace
// time-out on top, it kills the child. A clock jump of more than 10 seconds resets the last ping.
//
// Threads: the flags and time stamps are shared between the watchdog's thread and the launcher's
// main thread, under "watchdogMutex".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "launcher/apps/LauncherThreads.h"
#include "util/AprProcess.h"
#include "util/Log.h"
#include "util/String.h"

namespace apps {

class LauncherApp;
class OutputRelay;

class WatchDog {
public:
    static constexpr int64_t MICROS = 1000000;
    static constexpr int64_t CLOCK_JUMP_MICROS = 10 * MICROS;
    static constexpr int32_t READ_SIZE = 255;
    // The read error that the test option testsocketreconnect plays every fifth ping.
    static constexpr int TEST_RECONNECT_ERROR = 720998;
    using Clock = std::function<int64_t()>;

    // app may be null (then nothing is reported and the shutdown goes straight to the pipe or
    // SIGTERM); clock null: the wall clock in microseconds; log null: the process log.
    WatchDog(LauncherApp* app, const char* address, int32_t lowerPort, int32_t upperPort, int32_t timeoutSeconds,
             int32_t graceSeconds, Clock clock = nullptr, util::Log* log = nullptr);
    ~WatchDog();
    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;

    // Starts the thread and waits until it listens. False when no port of the range opened.
    bool start();
    bool isRunning();
    bool openFailed() const { return openFailures_.load() > 0; }
    int32_t getPort() const { return port_.load(); }
    // Starts watching the child: flags cleared, last ping now.
    void watch(util::AprProcess* child);
    // The relay whose waiting ends with the child's first connection; kept once set.
    void setOutputRelay(OutputRelay* relay);
    // A Java child: before the shutdown and before the kill, its threads are dumped to the log
    // with the JDK's own tool beside java (jcmd <pid> Thread.print, else jstack -l <pid>).
    void setJavaStackDump(const util::String& javaPath);
    // Pauses; the next read closes the old client. Whether the watchdog asked the child to stop
    // or killed it.
    bool childEnded();
    void stop();
    void join();
    bool restartInitiated();

private:
    void run();
    bool openListener();
    // After a read error: the same port again, at most 60 times a second apart while running.
    bool reopenListener();
    // A read error: client and listener closed, the listener reopened.
    void recoverFromReadError(int error);
    void closeClient();
    // 1 ping, 'R', 'D', 'E', 0 nothing.
    int32_t readClient();
    void checkTimeouts(int64_t current);
    void dumpJavaStack(int32_t pid);
    util::Log* log() const;
    int64_t now() const;

    LauncherApp* app_;
    util::String address_;
    int32_t lowerPort_;
    int32_t upperPort_;
    int64_t timeout_;
    int64_t grace_;
    Clock clock_;
    std::mutex mutex_;  // "watchdogMutex"
    bool running_ = false;
    bool paused_ = true;
    bool stopRequested_ = false;
    bool childEnded_ = false;
    bool restartInitiated_ = false;
    bool killSent_ = false;
    bool connected_ = false;
    bool pingsEnabled_ = true;
    int64_t lastPing_ = 0;
    int64_t lastLoop_ = 0;
    int64_t lastWaitLog_ = 0;
    util::AprProcess* child_ = nullptr;
    OutputRelay* relay_ = nullptr;
    util::String javaBin_;
    util::Log* log_;
    std::atomic<int32_t> port_{0};
    std::atomic<int32_t> openFailures_{0};
    std::atomic<bool> threadDone_{false};
    bool testSocketReconnect_ = false;
    bool noShutdown_ = false;
    int32_t pingCount_ = 0;
    int listener_ = -1;
    int client_ = -1;
    std::unique_ptr<FunctionThread> thread_;
};

}  // namespace apps
