// Base class of the launcher programs: their pool, log, command line and settings store, where
// the program lives and what it is called, the options every launcher understands (-?, ---?,
// -v, -q, -console, -loglevel, -l, -ini, -outerlauncher), the start banner in the log and error
// and warning reporting that keeps the last message.
//
// One instance per process: the constructor registers it and its log process-wide, and the
// service dispatcher's threads (WindowsService) reach the application only through getInstance.
// The framework runs on the main thread; the log serialises its own writes.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "launcher/apputil/AppConfig.h"
#include "launcher/apputil/CommandLine.h"
#include "util/Apr.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/String.h"

namespace apputil {

class ConsoleApp {
public:
    static constexpr uint64_t LOG_FILE_SIZE = 10485760;
    static constexpr int32_t MESSAGE_SIZE = 4096;
    static constexpr const char* PRODUCT = "Native Launcher";

    // Throws std::bad_alloc when the pool cannot be made.
    ConsoleApp(const char* name, int argc, const char* const* argv);
    virtual ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    // Recognises the framework options, parses the arguments, applies the log level, chooses
    // the ini file and the log file. False when the program should end (help, version, a bad
    // argument or log level: then the failed flag is set).
    virtual bool initialize(int argc, const char* const* argv);
    virtual int run() = 0;
    virtual bool isConsole() { return true; }

    bool parseCommandLine(int argc, const char* const* argv);
    // -loglevel, else -l, else the configuration key loglevel.
    bool applyLogLevel();
    // A level number 0..8 or one of finest, finer, fine, config, info, warning, severe, debug,
    // none.
    bool setLogLevel(const char* text);
    // Command line over configuration file over default; fixes section and text form.
    bool mergeSetting(const char* key, int32_t section, const char* defaultValue, char prefix,
                      char separator);

    const util::String& getUsage();
    const util::String& getBanner();
    const util::String& getNoticeLine();
    // Sets the log file (with the process id) on first use and writes the banner there.
    void printBanner(const char* product);
    const char* error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // This platform gives every process its standard streams: nothing to attach.
    void allocateConsole() {}
    bool refreshExecutablePath();
    void setConsoleTitle(const char* /*text*/) {}
    void setDescription(const char* text) { description_ = util::String(text); }
    // For programs that learn their name after construction (the launcher host, by its file name).
    void setName(const char* name) { name_ = util::String(name); }
    // For programs that choose their log file after initialize (before or after the banner).
    void setLogFile(const util::String& path) { logFile_ = path; }
    bool isBannerWritten() const { return bannerWritten_.load(); }
    bool setFailed(int32_t value) {
        failed_ = value;
        return value == 0;
    }
    void setHelpRequested(bool flag) { helpRequested_ = flag; }
    void setQuiet(bool flag) { quiet_ = flag; }
    bool shouldPrintUsage() const { return helpRequested_ && !quiet_; }

    int32_t getFailed() const { return failed_; }
    const util::String& getShortVersion() const { return shortVersion_; }
    const util::String& getName() const { return name_; }
    const util::String& getExecutablePath() const { return executablePath_; }
    const util::String& getExecutableDirectory() const { return executableDirectory_; }
    const util::String& getBaseName() const { return baseName_; }
    const util::String& getShortName() const { return shortName_; }
    const util::String& getModulePath() const { return modulePath_; }
    const util::String& getConfigurationFile() const { return configurationFile_; }
    const util::String& getLogFile() const { return logFile_; }
    const util::String& getDescription() const { return description_; }
    const char* getVersion() const;
    int32_t getLogLevel() const { return logLevel_; }
    bool isQuiet() const { return quiet_; }
    bool isConsoleRequested() const { return console_; }
    bool isVersionRequested() const { return versionRequested_; }
    bool isHelpRequested() const { return helpRequested_; }
    bool isInitialized() const { return initialized_ != 0; }
    const util::String& getLastError() const { return lastError_; }
    const util::String& getLastWarning() const { return lastWarning_; }
    CommandLine& getCommandLine() { return *commandLine_; }
    AppConfig& getConfiguration() { return *configuration_; }
    util::Log& getAppLog() { return *log_; }

    static bool isNumber(const char* text, char extra);

    static ConsoleApp* getInstance();
    static util::Log* getLog();

protected:
    // Executable path, directory and base name from path; module path from the running program.
    void setExecutablePath(const util::String& path);

private:
    // Stores the formatted text in last, writes the banner, logs the text.
    const char* report(int32_t level, util::String& last, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    void findExecutablePath(int argc, const char* const* argv);
    void chooseFiles(int argc, const char* const* argv);

    util::AprInitializer runtime_;
    std::unique_ptr<util::AprPool> pool_;
    int32_t initialized_ = 0;
    util::String modulePath_;
    util::String name_;
    util::String executablePath_;
    util::String executableDirectory_;
    util::String baseName_;
    util::String shortName_;
    util::String configurationFile_;
    util::String logFile_;
    util::String description_;
    int32_t logLevel_ = util::Log::INFO;
    std::atomic<bool> bannerWritten_{false};  // the service threads may write the banner
    std::unique_ptr<util::Log> log_;
    std::unique_ptr<CommandLine> commandLine_;
    std::unique_ptr<AppConfig> configuration_;
    int32_t failed_ = 0;
    util::String shortVersion_;
    util::String banner_;
    util::String noticeLine_;
    bool quiet_ = false;
    bool console_ = false;
    bool versionRequested_ = false;
    bool helpRequested_ = false;
    bool showHidden_ = false;
    util::String lastError_;
    util::String lastWarning_;
};

}  // namespace apputil
