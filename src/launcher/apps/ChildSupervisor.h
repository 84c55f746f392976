// The current child process of a launcher: its start, the wait for its end, and the shutdown
// command that asks it to stop. The child gets SIGTERM when the launcher dies.
//
// Threads: the launcher's main thread starts and waits; the console control handler and the
// service stop read the current process id and send the shutdown command (both atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/AprProcess.h"

namespace apps {

class LauncherApp;

class ChildSupervisor {
public:
    // How long a child may leave the shutdown command unanswered before it gets SIGTERM.
    static constexpr int32_t SHUTDOWN_COMMAND_WAIT_SECONDS = 10;

    explicit ChildSupervisor(LauncherApp& app);

    util::AprProcess& process() { return *child_; }
    // After a successful start of a program child: its process id is current, its shutdown pipe
    // made. The process id.
    int32_t programStarted();
    // After a successful start of an inner launcher: its process id is current.
    void launcherStarted();
    // The child's exit code once it ended. A program child (not an inner launcher) that still
    // runs SHUTDOWN_COMMAND_WAIT_SECONDS after a shutdown command was sent to it gets SIGTERM
    // once: its FIFO takes the byte whether or not the child reads it.
    int32_t waitForChild(bool programChild);
    // The current child's process id, 0 for none.
    int32_t currentPid() const { return currentPid_.load(); }
    // Sends the shutdown command to the current child when it holds its pipe open; a success
    // starts the wait above.
    bool sendChildShutdown(int32_t processId);
    // The shutdown command to the current child, else SIGTERM (the service stop).
    void stopChild();
    // The first shutdown command's time, for the monitor of the outer launcher's pipe.
    std::atomic<int64_t>* shutdownSentMillis() { return &shutdownSentMillis_; }

    // Sends the shutdown command to the process; without a pipe, SIGINT. Whether either went.
    static bool requestChildShutdown(int32_t processId);
    // Child exit codes of a child ended by a signal, in the terms of the exit-code table:
    // SIGINT as the Ctrl-C status, every other signal as 128 plus its number.
    static int32_t childExitCode(const util::AprProcess& process, int32_t waited);

private:
    int32_t awaitExit(bool programChild);

    LauncherApp& app_;
    std::unique_ptr<util::AprProcess> child_;
    std::atomic<int32_t> currentPid_{0};
    // apps::steadyMillis() of the first shutdown command sent to the current child, 0 for none.
    std::atomic<int64_t> shutdownSentMillis_{0};
};

}  // namespace apps
