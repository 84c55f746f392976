// The exit-code protocol: what an inner or legacy launcher does with the child's exit code, what
// the outer launcher does with the inner launcher's, and the restart rule after a crash.
//
// Threads: the launcher's main thread; the running flag it reads is the one the stop sets.
#pragma once

#include <cstdint>

namespace apps {

class LauncherApp;

class ExitCodeProtocol {
public:
    static constexpr const char* RESTART_LIMIT_TEXT =
        "Restart counter exceeded the maximum of 3 restarts in sequence (time delay between restarts less than 60 "
        "seconds)";

    explicit ExitCodeProtocol(LauncherApp& app) : app_(app) {}

    // The launcher code of an inner launcher for the child's exit code.
    int32_t handleChildExit(int32_t childCode, bool killed);
    // Whether a legacy launcher starts the child again.
    bool handleLegacyExit(int32_t childCode, bool killed);
    // Whether the outer launcher starts another inner launcher. One ended by a signal (killed)
    // left its child to end with it and is restarted by the restart rule.
    bool handleInnerExit(int32_t code, bool bySignal = false);
    // "<role> exit code: ..." with the launcher code's name.
    void logLauncherExitCode(const char* role, int32_t code);

private:
    // What a child's end asks for, before the restart rule.
    enum class ChildEnd { STOP, RESTART_REQUESTED, FAILED };

    // Records the code, handles the requests, reports the crash; logLevel for the first line.
    ChildEnd classifyChildExit(int32_t childCode, bool killed, int32_t logLevel);
    // The restart rule after an unexpected end or a watchdog kill: RESTART, or the failure code
    // 1 without restartonfailure or once the limit is reached.
    int32_t applyRestartRule();

    LauncherApp& app_;
};

}  // namespace apps
