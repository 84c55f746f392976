// The generic native launcher: a console program or service that starts one child program,
// supervises it and restarts it by its exit code. Three roles: the outer launcher starts and
// restarts an inner launcher (a copy of itself); the inner launcher (-outerlauncher given) starts
// the child once and ends with a launcher code; the legacy launcher (-legacylauncher) does both.
//
// The launcher composes one object per concern: the child process (ChildSupervisor), its
// argument vector (ChildArguments), the exit-code protocol (ExitCodeProtocol), the files
// (LauncherFiles), the updates (LauncherUpdates), the service commands (ServiceCommands) and the
// Java start path (JavaStart); itself it keeps the options, the configuration and the run loops.
//
// Threads: configuration and the run loops run on the main thread (under the service dispatcher,
// on its service thread). The console control handler and the service stop reach the running
// flag and the current child's process id, both atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "launcher/apps/ChildArguments.h"
#include "launcher/apps/ChildSupervisor.h"
#include "launcher/apps/ExitCodeProtocol.h"
#include "launcher/apps/JavaStart.h"
#include "launcher/apps/LauncherFiles.h"
#include "launcher/apps/LauncherUpdates.h"
#include "launcher/apps/ServiceCommands.h"
#include "launcher/apputil/WindowsService.h"
#include "util/AprProcess.h"
#include "util/String.h"
#include "util/Version.h"

namespace apps {

class WatchDog;

class LauncherApp : public apputil::WindowsService {
public:
    // Launcher codes: exit codes of an inner launcher.
    static constexpr int32_t RESTART = 28;
    static constexpr int32_t START = 29;
    static constexpr int32_t START_CLEAN = 30;
    static constexpr int32_t TERMINATE = 31;
    // Exit codes of the child.
    static constexpr int32_t CHILD_RESTART = 23;
    static constexpr int32_t CHILD_RESTART_NEW = 24;
    static constexpr int32_t CHILD_RESTART_CLEAN_PLUGINS = 25;
    static constexpr int32_t CHILD_SOCKET_ERROR = 26;
    static constexpr int32_t CHILD_STARTUP_ERROR = 27;
    // Event types and ids of the event log.
    static constexpr int32_t EVENT_SUCCESS = 0;
    static constexpr int32_t EVENT_ERROR = 1;
    static constexpr int32_t EVENT_WARNING = 2;
    static constexpr int32_t EVENT_INFORMATION = 4;
    static constexpr int32_t EVENT_STARTED = 1001;
    static constexpr int32_t EVENT_RESTART_REQUESTED = 1004;
    static constexpr int32_t EVENT_KILLED_BY_WATCHDOG = 1005;
    static constexpr int32_t EVENT_UNEXPECTED_END = 1006;
    static constexpr int32_t EVENT_RESTART_LIMIT = 1007;
    static constexpr int32_t EVENT_NO_RESTART = 1008;
    static constexpr int32_t EVENT_NO_RESOURCES = 1009;
    static constexpr int32_t EVENT_START_FAILED = 1010;
    static constexpr int32_t EVENT_NOT_RESPONDING = 1011;
    static constexpr int32_t EVENT_KILLED = 1013;
    static constexpr int32_t EVENT_FATAL = 1014;
    static constexpr int32_t MAX_QUICK_RESTARTS = 3;
    static constexpr int64_t QUICK_RESTART_SECONDS = 60;
    // Entry types beyond those of apputil::ConfValue.
    static constexpr int32_t CHILD_ARGUMENT = 4;
    static constexpr int32_t PASS_THROUGH = 5;

    LauncherApp(int32_t kind, const char* name, int argc, const char* const* argv);
    ~LauncherApp() override;

    // init, then the run loop (or the service dispatcher), then the usage text when asked for.
    // The exit code.
    int execute();

    virtual bool init(int argc, const char* const* argv);
    int run() override;
    bool isInteractive() { return !isServiceMode(); }
    void onStop() override;
    virtual bool configure();
    virtual bool afterConfigure() { return true; }
    virtual void defineParameters();
    virtual bool allowServiceInstall() { return true; }
    virtual void finalizeArguments() {}
    virtual void onFatalError(const char* /*message*/, int32_t /*exitCode*/) {}
    virtual bool addOpenFilesOption();
    virtual bool limitHeap();
    virtual bool afterHeapLimit() { return true; }
    virtual bool beforeJavaSettings() { return true; }
    virtual bool afterJavaSettings() { return true; }
    // Default of an option: none.
    virtual const char* defaultValue(const char* name);

    bool reinitialize();
    // executable, then every entry of types 5 and 4 (and in Java mode 2 and 3) rendered; ends
    // with a null element. Valid until the next call.
    const char* const* buildChildArguments();
    void logArguments();
    bool writePidFile() { return files_.writePidFile(); }
    void deletePidFile() { files_.deletePidFile(); }
    // Logs the text (when given and log is set) and, in service mode, writes the event log.
    virtual void reportEvent(int32_t type, int32_t eventId, const char* text, bool log);
    void logInnerSummary();
    void logOuterSummary();

    bool isLegacy() const;
    bool isInner() const;
    bool isOuter() const { return !isLegacy() && !isInner(); }
    const char* modeName() const;
    const util::String& instanceDirectory();
    int32_t pipeId();
    const util::Version& ownVersion() const { return ownVersion_; }
    util::Version outerVersion();

    int32_t runOuter();
    int32_t runInner();
    int32_t runLegacy();
    // The exit-code protocol (ExitCodeProtocol).
    int32_t handleChildExit(int32_t childCode, bool killed) { return exitCodes_.handleChildExit(childCode, killed); }
    bool handleLegacyExit(int32_t childCode, bool killed) { return exitCodes_.handleLegacyExit(childCode, killed); }
    bool handleInnerExit(int32_t code) { return exitCodes_.handleInnerExit(code); }

    // Sends the shutdown command to the process; without a pipe, SIGINT. Whether either went.
    bool requestChildShutdown(int32_t processId) { return ChildSupervisor::requestChildShutdown(processId); }
    void installConsoleHandler();

    int32_t getKind() const { return kind_; }
    int32_t getRestartCount() const { return restartCount_; }
    void setRestartCount(int32_t count) { restartCount_ = count; }
    int32_t getExitCode() const { return exitCode_; }
    void setExitCode(int32_t code) { exitCode_ = code; }
    void setLastStartTime(int64_t micros) { lastStartTime_ = micros; }
    bool isRunningFlag() const { return running_.load(); }
    const util::String& getExecutable() const { return executable_; }
    const util::String& getInnerLauncherPath() const { return updates_.innerLauncherPath(); }
    const util::String& getPidFilePath() const { return files_.pidFilePath(); }
    const util::String& getLogDirectory() const { return files_.logDirectory(); }
    int32_t getWatchdogTimeout() const { return watchdogTimeout_; }
    int32_t getGraceTimeout() const { return graceTimeout_; }
    int32_t getLowerPort() const { return lowerPort_; }
    int32_t getUpperPort() const { return upperPort_; }
    bool isJavaMode() const { return javaMode_; }
    static int32_t childExitCode(const util::AprProcess& process, int32_t waited) {
        return ChildSupervisor::childExitCode(process, waited);
    }
    static int32_t javaMajorVersion(const util::String& version) { return JavaStart::javaMajorVersion(version); }
    static bool isJavaVmOption(const util::String& key) { return JavaStart::isJavaVmOption(key); }
    int32_t getJavaMajorVersion() const { return java_.majorVersion(); }
    bool is64BitJava() const { return java_.is64Bit(); }
    // The rendered child arguments, the executable first (valid after buildChildArguments).
    const std::vector<util::String>& childArgumentTexts() const { return arguments_.texts(); }
    // A path that starts at a root or a drive; a text of digits only.
    static bool isAbsolutePath(const util::String& path);
    static bool isDigits(const util::String& text);

    // The process-wide launcher (the console control handler's way in), or null.
    static LauncherApp* instance();

    static constexpr int32_t SHUTDOWN_COMMAND_WAIT_SECONDS = ChildSupervisor::SHUTDOWN_COMMAND_WAIT_SECONDS;

protected:
    // Microseconds of the wall clock; the restart rule's clock.
    virtual int64_t now();
    // Command line over configuration over default (apputil::ConsoleApp::mergeSetting).
    bool applyOption(const char* name, int32_t type, const char* defaultValue = nullptr, char prefix = 0,
                     char separator = 0);
    // The value of a configuration entry, empty when missing.
    const util::String& setting(const char* key);
    bool hasSetting(const char* key);
    void addSetting(const char* key, const char* value, int32_t type, char prefix = 0, char separator = 0);
    void setWatchdogTimeout(int32_t seconds) { watchdogTimeout_ = seconds; }
    // A fail: the stored error text, logged severe; exit code 1 unless the caller sets another.
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool setupBaseDir();
    bool selectExecutable();
    bool applyWatchdogOptions();
    bool applyTestOptions();
    bool copyPassThroughOptions();
    util::String iniFilePath();

private:
    friend class ChildSupervisor;
    friend class ExitCodeProtocol;
    friend class JavaStart;
    friend class LauncherFiles;
    friend class LauncherUpdates;
    friend class ServiceCommands;

    static bool consoleControlHandler(int32_t event);
    // The watchdog of one child start, when the timeout asks for one; null (and started false)
    // when it does not start.
    std::unique_ptr<WatchDog> startWatchDog(bool& started);
    // Starts the child program; a failure is a fail with event 1010.
    bool startChild(const util::String& program, const char* const* arguments);
    // A Java child below Java 7 is not started: a fail with event 1014.
    bool isUnsupportedJava() const;
    void reportUnsupportedJava();
    // A run that failed for lack of resources: a fail with event 1009.
    void reportNoResources(const std::exception& e);
    // The code a run ends with, logged: 15 (a child that should have ended with 0) becomes
    // orderlyCode with event 1006.
    int32_t endedWith(int32_t code, int32_t orderlyCode);
    // The end of an outer or legacy run: its exit code (endedWith), the pid file removed, the
    // code logged.
    int32_t finishRun();
    // The restart delay of the test option testRestartDelay.
    void delayRestartForTest();

    int32_t kind_;
    std::atomic<bool> running_{true};
    int32_t restartCount_ = 0;
    int32_t startCount_ = 0;
    int32_t exitCode_ = 0;
    util::String executable_;
    bool userHomeMode_ = false;
    int32_t lowerPort_ = 50000;
    int32_t upperPort_ = 65535;
    int32_t watchdogTimeout_ = 0;
    int32_t graceTimeout_ = 300;
    int64_t lastStartTime_ = 0;
    bool interactiveAllowed_ = true;
    bool javaMode_ = true;
    std::vector<util::String> processArguments_;
    util::String ownPath_;
    util::Version ownVersion_;
    util::String instanceName_;
    util::String emptyText_;
    ChildSupervisor supervisor_{*this};
    ChildArguments arguments_;
    ExitCodeProtocol exitCodes_{*this};
    LauncherFiles files_{*this};
    LauncherUpdates updates_{*this};
    ServiceCommands service_{*this};
    JavaStart java_{*this};
    int argc_;
    const char* const* argv_;
};

}  // namespace apps
