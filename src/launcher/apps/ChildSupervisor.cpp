#include "launcher/apps/ChildSupervisor.h"

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/LauncherThreads.h"
#include "launcher/apputil/ShutdownPipe.h"
#include "platform/LauncherSystem.h"

namespace apps {

using apputil::ShutdownPipe;
using util::Log;

ChildSupervisor::ChildSupervisor(LauncherApp& app)
    : app_(app), child_(std::make_unique<util::AprProcess>(&app.getAppLog(), nullptr)) {
    // No child outlives its launcher: a launcher killed outright takes its child down with it.
    child_->endWithParent();
}

int32_t ChildSupervisor::programStarted() {
    int32_t pid = child_->getPid();
    shutdownSentMillis_.store(0);
    currentPid_.store(pid);
    ShutdownPipe::create(pid);
    return pid;
}

void ChildSupervisor::launcherStarted() { currentPid_.store(child_->getPid()); }

int32_t ChildSupervisor::childExitCode(const util::AprProcess& process, int32_t waited) {
    if (process.endedBySignal() && waited == 128 + platform::launcher::SIGNAL_INTERRUPT)
        return util::AprProcess::STATUS_CONTROL_C_EXIT;
    return waited;
}

void ChildSupervisor::stopChild() {
    int32_t pid = currentPid_.load();
    if (pid > 0 && !sendChildShutdown(pid)) {
        child_->sendSignal(platform::launcher::SIGNAL_TERMINATE);
        app_.log(Log::WARNING, "Process %d terminated", pid);
    }
}

bool ChildSupervisor::requestChildShutdown(int32_t processId) {
    if (ShutdownPipe::sendShutdown(processId)) return true;
    // The console's Ctrl-C, sent to the child alone.
    return platform::launcher::sendSignal(processId, platform::launcher::SIGNAL_INTERRUPT);
}

bool ChildSupervisor::sendChildShutdown(int32_t processId) {
    if (!ShutdownPipe::sendShutdownIfRead(processId)) return false;
    int64_t none = 0;
    shutdownSentMillis_.compare_exchange_strong(none, steadyMillis());
    return true;
}

int32_t ChildSupervisor::waitForChild(bool programChild) {
    int32_t code = awaitExit(programChild);
    currentPid_.store(0);
    return code;
}

int32_t ChildSupervisor::awaitExit(bool programChild) {
    bool terminated = false;
    // Polled rather than blocked in the wait, so that signal handlers of every kind of build run
    // while the child lives.
    while (child_->getPid() != 0) {
        if (child_->waitForExitWithin(500)) return child_->getExitCode();
        // A wait that fails (rather than finds the child running) is left to the blocking wait.
        apr_status_t status = child_->getStatus();
        if (status != APR_CHILD_NOTDONE && status != APR_SUCCESS) return child_->waitForExit();
        const int64_t sent = shutdownSentMillis_.load();
        if (programChild && !terminated && sent != 0 &&
            steadyMillis() - sent >= int64_t{SHUTDOWN_COMMAND_WAIT_SECONDS} * 1000) {
            // The child does not listen on its pipe: it is asked the way a console would ask it.
            terminated = true;
            app_.log(Log::WARNING, "Terminating process %d", child_->getPid());
            child_->sendSignal(platform::launcher::SIGNAL_TERMINATE);
        }
    }
    return child_->getExitCode();
}

}  // namespace apps
