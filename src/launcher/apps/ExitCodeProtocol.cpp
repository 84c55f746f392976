#include "launcher/apps/ExitCodeProtocol.h"

#include "launcher/apps/LauncherApp.h"
#include "util/AprProcess.h"

namespace apps {

using util::Log;

ExitCodeProtocol::ChildEnd ExitCodeProtocol::classifyChildExit(int32_t childCode, bool killed, int32_t logLevel) {
    app_.exitCode_ = childCode;
    app_.log(logLevel, "Handle process exit code: %d", childCode);
    if (!app_.running_.load()) return ChildEnd::STOP;
    if (app_.hasSetting("norestart")) {
        app_.log(Log::WARNING, "Test option 'norestart' is set, therefore terminating application");
        return ChildEnd::STOP;
    }
    int32_t code = childCode == 0 && killed ? 143 : childCode;
    switch (code) {
        case 0:
            return ChildEnd::STOP;
        case LauncherApp::CHILD_RESTART_CLEAN_PLUGINS:
            app_.files_.cleanPluginsCache();
            [[fallthrough]];
        case LauncherApp::CHILD_RESTART:
        case LauncherApp::CHILD_RESTART_NEW:
            return ChildEnd::RESTART_REQUESTED;
        case LauncherApp::CHILD_SOCKET_ERROR:
            app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_FATAL,
                             "Socket communication error or address already in use.", true);
            return ChildEnd::STOP;
        case LauncherApp::CHILD_STARTUP_ERROR:
            app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_FATAL,
                             "Irrecoverable start-up error; shutting down", true);
            return ChildEnd::STOP;
        default:
            break;
    }
    bool outside = code == 15 || code == 130 || code == 143 || code == util::AprProcess::STATUS_CONTROL_C_EXIT;
    if (outside && !killed) return ChildEnd::STOP;
    if (killed) {
        app_.log(Log::SEVERE, "Process was terminated by native watchdog");
        app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_KILLED_BY_WATCHDOG, nullptr, false);
        if (childCode != 0) app_.onFatalError("Server was terminated by native launcher", childCode);
    } else {
        app_.log(Log::SEVERE, "Process terminated unexpectedly!");
        app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_UNEXPECTED_END, nullptr, false);
        app_.onFatalError("Server terminated unexpectedly", childCode);
    }
    return ChildEnd::FAILED;
}

int32_t ExitCodeProtocol::applyRestartRule() {
    if (!app_.hasSetting("restartonfailure")) {
        app_.log(Log::WARNING, "Option 'restartonfailure' not set, thus terminating application");
        app_.reportEvent(LauncherApp::EVENT_WARNING, LauncherApp::EVENT_NO_RESTART, nullptr, false);
        // The child failed and stays down: the outer launcher ends with a failure, not with
        // the orderly end's 0.
        return 1;
    }
    int64_t seconds = (app_.now() - app_.lastStartTime_) / 1000000;
    if (seconds > LauncherApp::QUICK_RESTART_SECONDS || app_.restartCount_ < LauncherApp::MAX_QUICK_RESTARTS) {
        app_.log(Log::INFO, "Restarting %s...", app_.getName().c_str());
        return LauncherApp::RESTART;
    }
    app_.log(Log::SEVERE, "%s", RESTART_LIMIT_TEXT);
    app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_RESTART_LIMIT, nullptr, false);
    app_.onFatalError(RESTART_LIMIT_TEXT, app_.exitCode_);
    // Giving up is a failure of the whole chain: the outer launcher ends with this code.
    return 1;
}

int32_t ExitCodeProtocol::handleChildExit(int32_t childCode, bool killed) {
    switch (classifyChildExit(childCode, killed, Log::INFO)) {
        case ChildEnd::STOP:
            return LauncherApp::TERMINATE;
        case ChildEnd::RESTART_REQUESTED:
            app_.reportEvent(LauncherApp::EVENT_INFORMATION, LauncherApp::EVENT_RESTART_REQUESTED, nullptr, false);
            return LauncherApp::START_CLEAN;
        case ChildEnd::FAILED:
            break;
    }
    return applyRestartRule();
}

bool ExitCodeProtocol::handleLegacyExit(int32_t childCode, bool killed) {
    switch (classifyChildExit(childCode, killed, Log::FINEST)) {
        case ChildEnd::STOP:
            return false;
        case ChildEnd::RESTART_REQUESTED:
            app_.restartCount_ = 0;
            app_.log(Log::INFO, "Restarting %s...", app_.getName().c_str());
            app_.reportEvent(LauncherApp::EVENT_INFORMATION, LauncherApp::EVENT_RESTART_REQUESTED, nullptr, false);
            return true;
        case ChildEnd::FAILED:
            break;
    }
    if (!app_.hasSetting("restartonfailure")) {
        app_.log(Log::WARNING, "Option 'restartonfailure' not set, thus terminating application");
        app_.reportEvent(LauncherApp::EVENT_WARNING, LauncherApp::EVENT_NO_RESTART, nullptr, false);
        // A failed child that stays down is a failure (a watchdog's kill may have left it 0).
        app_.exitCode_ = 1;
        return false;
    }
    int64_t seconds = (app_.now() - app_.lastStartTime_) / 1000000;
    app_.restartCount_ = seconds <= LauncherApp::QUICK_RESTART_SECONDS ? app_.restartCount_ + 1 : 1;
    if (app_.restartCount_ < LauncherApp::MAX_QUICK_RESTARTS + 1) {
        app_.log(Log::INFO, "Restarting %s...", app_.getName().c_str());
        return true;
    }
    app_.log(Log::SEVERE, "%s", RESTART_LIMIT_TEXT);
    app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_RESTART_LIMIT, nullptr, false);
    app_.onFatalError(RESTART_LIMIT_TEXT, childCode);
    // Giving up ends the launcher with a failure.
    app_.exitCode_ = 1;
    return false;
}

bool ExitCodeProtocol::handleInnerExit(int32_t code, bool bySignal) {
    app_.exitCode_ = code;
    logLauncherExitCode("Inner Launcher", code);
    if (!app_.running_.load()) {
        app_.exitCode_ = 0;
        return false;
    }
    if (bySignal) {
        app_.log(Log::SEVERE, "Inner launcher was terminated by a signal (exit code %d)", static_cast<int>(code));
        app_.reportEvent(LauncherApp::EVENT_ERROR, LauncherApp::EVENT_UNEXPECTED_END, nullptr, false);
        const int32_t next = applyRestartRule();
        if (next != LauncherApp::RESTART) {
            app_.exitCode_ = next;
            return false;
        }
        ++app_.restartCount_;
        return true;
    }
    switch (code) {
        case LauncherApp::RESTART:
            ++app_.restartCount_;
            return true;
        case LauncherApp::START:
        case LauncherApp::START_CLEAN:
            app_.restartCount_ = 0;
            return true;
        case LauncherApp::TERMINATE:
            app_.exitCode_ = 0;
            return false;
        default:
            app_.log(Log::SEVERE, "Terminating on inner launcher exit code: %d\n", code);
            return false;
    }
}

void ExitCodeProtocol::logLauncherExitCode(const char* role, int32_t code) {
    const char* name = nullptr;
    switch (code) {
        case LauncherApp::RESTART: name = "RESTART"; break;
        case LauncherApp::START: name = "START"; break;
        case LauncherApp::START_CLEAN: name = "START_CLEAN"; break;
        case LauncherApp::TERMINATE: name = "TERMINATE"; break;
        default: break;
    }
    if (name != nullptr) {
        app_.log(Log::INFO, "%s exit code: %s(%d)", role, name, code);
    } else {
        app_.log(Log::INFO, "%s exit code: %d", role, code);
    }
}

}  // namespace apps
