// The generic native launcher: a console program or service that starts one child program,
// supervises it and restarts it by its exit code. Three roles: the outer launcher starts and
// restarts an inner launcher (a copy of itself); the inner launcher (-outerlauncher given) starts
// the child once and ends with a launcher code; the legacy launcher (-legacylauncher) does both.
//
// Threads: configuration and the run loops run on the main thread (under the service dispatcher,
// on its service thread). The console control handler and the service stop reach the running
// flag and the current child's process id, both atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "launcher/apputil/WindowsService.h"
#include "util/AprProcess.h"
#include "util/String.h"
#include "util/Version.h"

namespace apps {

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
    bool writePidFile();
    void deletePidFile();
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
    // The launcher code of an inner launcher for the child's exit code.
    int32_t handleChildExit(int32_t childCode, bool killed);
    // Whether a legacy launcher starts the child again.
    bool handleLegacyExit(int32_t childCode, bool killed);
    // Whether the outer launcher starts another inner launcher.
    bool handleInnerExit(int32_t code);

    // Sends the shutdown command to the process; without a pipe, SIGINT. Whether either went.
    bool requestChildShutdown(int32_t processId);
    void installConsoleHandler();

    int32_t getKind() const { return kind_; }
    int32_t getRestartCount() const { return restartCount_; }
    void setRestartCount(int32_t count) { restartCount_ = count; }
    int32_t getExitCode() const { return exitCode_; }
    void setExitCode(int32_t code) { exitCode_ = code; }
    void setLastStartTime(int64_t micros) { lastStartTime_ = micros; }
    bool isRunningFlag() const { return running_.load(); }
    const util::String& getExecutable() const { return executable_; }
    const util::String& getInnerLauncherPath() const { return innerLauncherPath_; }
    const util::String& getPidFilePath() const { return pidFilePath_; }
    const util::String& getLogDirectory() const { return logDirectory_; }
    int32_t getWatchdogTimeout() const { return watchdogTimeout_; }
    int32_t getGraceTimeout() const { return graceTimeout_; }
    int32_t getLowerPort() const { return lowerPort_; }
    int32_t getUpperPort() const { return upperPort_; }
    bool isJavaMode() const { return javaMode_; }
    // Child exit codes of a child ended by a signal, in the terms of the exit-code table:
    // SIGINT as the Ctrl-C status, every other signal as 128 plus its number.
    static int32_t childExitCode(const util::AprProcess& process, int32_t waited);
    // The major version of a java.version text: the first number above 1, else the second
    // (1.8.0_181 gives 8, 11.0.2 gives 11); 0 when neither parses.
    static int32_t javaMajorVersion(const util::String& version);
    // Keys that are arguments of the Java virtual machine: D..., X..., ea..., agentlib...,
    // agentpath..., -add-opens, -add-modules.
    static bool isJavaVmOption(const util::String& key);
    int32_t getJavaMajorVersion() const { return javaMajorVersion_; }
    bool is64BitJava() const { return java64Bit_; }
    // The rendered child arguments after the executable (valid after buildChildArguments).
    const std::vector<util::String>& childArgumentTexts() const { return argumentTexts_; }

    // The process-wide launcher (the console control handler's way in), or null.
    static LauncherApp* instance();

    // How long a child may leave the shutdown command unanswered before it gets SIGTERM.
    static constexpr int32_t SHUTDOWN_COMMAND_WAIT_SECONDS = 10;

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

    bool handleServiceCommand();
    void setupUpdates();
    void logUpdates();
    void findLauncherInUpdate();
    void applyActiveUpdate();
    void applyLegacyUpdate();
    // The clean file of the application kind; none (false) for kinds without one.
    bool hasCleanFile();
    bool deleteCleanFile();
    bool setupLogFile(const char* directory);
    bool setupBaseDir();
    bool selectExecutable();
    bool applyWatchdogOptions();
    // The Java start path: version probe through the properties jar, the startup jar, the OSGi
    // configuration area, the listen options and the virtual-machine arguments.
    bool detectJavaVersion(const util::String& vm);
    bool selectStartupJar();
    bool findStartupJar(const util::String& directory, const char* prefix, util::String& path);
    bool setupOsgiConfiguration();
    bool applyListenOptions();
    bool applyJavaVmArguments();
    bool applyTestOptions();
    bool copyPassThroughOptions();
    util::String iniFilePath();
    void cleanOsgiCache();
    void cleanPluginsCache();
    // The restart rule after an unexpected end or a watchdog kill: RESTART, or the failure code
    // 1 without restartonfailure or once the limit is reached.
    int32_t applyRestartRule();

private:
    void appendArgument(apputil::ConfValue& entry);
    const char* cleanFileName() const;
    void logLauncherExitCode(const char* role, int32_t code);
    bool checkInteractive();
    // The child's exit code once it ended. A program child (not an inner launcher) that still
    // runs SHUTDOWN_COMMAND_WAIT_SECONDS after a shutdown command was sent to it gets SIGTERM
    // once: its FIFO takes the byte whether or not the child reads it.
    int32_t waitForChild(bool programChild);
    // Sends the shutdown command to the current child when it holds its pipe open; a success
    // starts the wait above.
    bool sendChildShutdown(int32_t processId);
    static bool consoleControlHandler(int32_t event);

    int32_t kind_;
    std::atomic<bool> running_{true};
    std::unique_ptr<util::AprProcess> child_;
    std::atomic<int32_t> currentPid_{0};
    // apps::steadyMillis() of the first shutdown command sent to the current child, 0 for none.
    std::atomic<int64_t> shutdownSentMillis_{0};
    int32_t restartCount_ = 0;
    int32_t startCount_ = 0;
    int32_t exitCode_ = 0;
    util::String executable_;
    std::vector<util::String> argumentTexts_;
    std::vector<const char*> argumentVector_;
    bool userHomeMode_ = false;
    int32_t lowerPort_ = 50000;
    int32_t upperPort_ = 65535;
    int32_t watchdogTimeout_ = 0;
    int32_t graceTimeout_ = 300;
    int64_t lastStartTime_ = 0;
    bool interactiveAllowed_ = true;
    util::String pidFilePath_;
    util::String logDirectory_;
    int32_t javaMajorVersion_ = 0;
    bool javaMode_ = true;
    bool java64Bit_ = false;
    util::String innerLauncherPath_;
    std::vector<util::String> processArguments_;
    util::String ownPath_;
    util::Version ownVersion_;
    util::String instanceName_;
    util::String emptyText_;
    int argc_;
    const char* const* argv_;
};

}  // namespace apps
