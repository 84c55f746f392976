/*
 * Brings a launcher process up: finds where the program lives, reads its options, settles log
 * level, ini file and log file, and reports messages through one log. The constructor builds pool,
 * log and settings store and publishes the object. initialize then scans the options, parses them,
 * applies the log level and chooses the files; the last two steps read what parsing stored. The
 * log file is set up late: error, warning and log call printBanner first, which does nothing until
 * a log file name is known.
 */
#include "launcher/apputil/ConsoleApp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "util/BuildInfo.h"
#include "util/ExecutablePath.h"
#include "util/Exceptions.h"

namespace apputil {

namespace {

// Null before construction and after destruction; a later instance replaces an earlier one.
std::atomic<ConsoleApp*> processApp{nullptr};
std::atomic<util::Log*> processLog{nullptr};

// The index of a name is its level number: setLogLevel turns "warning" into 5, so the order must
// agree with the constants of util::Log.
const char* const LEVEL_NAMES[] = {"finest", "finer",  "fine", "config", "info",
                                   "warning", "severe", "debug", "none"};

// Empty when the path cannot be determined. Called without a pool, getExecutablePath hands over a
// buffer that has to be released with free.
util::String runningProgram() {
    char* path = nullptr;
    apr_size_t length = 0;
    if (util::getExecutablePath(nullptr, &path, &length) != APR_SUCCESS) return util::String();
    util::String result(path, static_cast<int32_t>(length));
    std::free(path);
    return result;
}

// Only an all-lower or all-upper suffix counts: "tool.EXE" becomes "tool", "tool.Exe" stays as it
// is.
util::String withoutExe(const util::String& path) {
    if (path.endsWith(".exe") || path.endsWith(".EXE")) return path.substring(0, path.length() - 4);
    return path;
}

bool pathExists(const util::String& path) {
    apr_finfo_t info;
    util::AprPool pool(static_cast<apr_pool_t*>(nullptr), "ConsoleApp_stat_pool");
    return apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS;
}

}  // namespace

ConsoleApp::ConsoleApp(const char* name, int argc, const char* const* argv) {
    util::initializeApr();
    pool_ = std::make_unique<util::AprPool>(static_cast<apr_pool_t*>(nullptr), "ConsoleApp_pool");
    name_ = util::String(name);
    commandLine_ = std::make_unique<CommandLine>();
    if (argc >= 1 && argv != nullptr) findExecutablePath(argc, argv);
    log_ = std::make_unique<util::Log>(pool_->getPool());
    log_->setConsoleLevel(logLevel_);
    log_->setOrigin(util::Log::ORIGIN_NATIVE);
    configuration_ = std::make_unique<AppConfig>(log_.get());
    shortVersion_.format("%d.%d", util::BuildInfo::getMajorVersion(), util::BuildInfo::getMinorVersion());
    // Published last, when the log and the settings store that other threads reach through these
    // pointers already exist.
    processLog.store(log_.get());
    processApp.store(this);
}

ConsoleApp::~ConsoleApp() {
    // compare_exchange_strong overwrites its expected value on a mismatch, hence the local copies.
    // If a newer instance has registered itself, it stays registered.
    ConsoleApp* self = this;
    processApp.compare_exchange_strong(self, nullptr);
    util::Log* own = log_.get();
    processLog.compare_exchange_strong(own, nullptr);
    // The store was given a pointer to the log, and the log was made from the pool, so each goes
    // before what it depends on.
    configuration_.reset();
    commandLine_.reset();
    log_.reset();
    pool_.reset();
    // runtime_ terminates the portable runtime last.
}

// A non-empty outerlauncher value replaces the running program as the source of directory, base
// name and default ini name. The arguments go through a local parser, so commandLine_ stays empty
// until initialize.
void ConsoleApp::findExecutablePath(int argc, const char* const* argv) {
    CommandLine arguments;
    arguments.parse(argc, argv);
    const ConfValue* outer = arguments.find("outerlauncher");
    if (outer != nullptr && !outer->getValue().isEmpty()) {
        setExecutablePath(outer->getValue());
    } else {
        setExecutablePath(runningProgram());
        refreshExecutablePath();
    }
}

// For "/opt/app/tool.exe" the last slash is at 8: the directory is "/opt/app" and the base name
// "tool". Without a slash the index is -1, so the whole text is the name and the directory is ".".
void ConsoleApp::setExecutablePath(const util::String& path) {
    executablePath_ = path;
    int32_t slash = executablePath_.lastIndexOf('/');
    executableDirectory_ = slash > 0 ? executablePath_.substring(0, slash) : util::String(".");
    baseName_ = withoutExe(executablePath_.substring(slash + 1));
    modulePath_ = runningProgram();
}

// Leaves baseName_ and modulePath_ as they were. An undeterminable path still overwrites
// executablePath_ with an empty text and gives false.
bool ConsoleApp::refreshExecutablePath() {
    util::String path = runningProgram();
    executablePath_ = path;
    int32_t slash = path.lastIndexOf('/');
    executableDirectory_ = slash > 0 ? path.substring(0, slash) : util::String(".");
    return !path.isEmpty() && pathExists(path);
}

bool ConsoleApp::initialize(int argc, const char* const* argv) {
    // After a successful start, a further call takes over only a loglevel entry; files and flags
    // set by the other options stay.
    if (initialized_ != 0) {
        CommandLine arguments;
        arguments.parse(argc, argv);
        const ConfValue* level = arguments.find("loglevel");
        if (level != nullptr) {
            commandLine_->addValue(*level);
            applyLogLevel();
        }
        return true;
    }
    // initialized_ is set only at the very end, so a call after a failed one comes through here
    // again and must not inherit these flags.
    quiet_ = false;
    console_ = false;
    versionRequested_ = false;
    helpRequested_ = false;
    if (baseName_.isEmpty()) setExecutablePath(runningProgram());
    // A raw scan ahead of the parser, so help and version work even beside arguments that
    // parseCommandLine would reject. Matching is exact and case-sensitive.
    for (int i = 0; i < argc; ++i) {
        util::String argument(argv[i]);
        if (argument.equals("-?") || argument.equals("/?") || argument.equals("-h") ||
            argument.equals("--help")) {
            helpRequested_ = true;
        } else if (argument.equals("---?")) {
            helpRequested_ = true;
            showHidden_ = true;
        } else if (argument.equals("-v")) {
            versionRequested_ = true;
        } else if (argument.equals("-q") || argument.equals("--launcher.suppressErrors")) {
            quiet_ = true;
        } else if (argument.equals("-console")) {
            console_ = true;
        }
    }
    if (helpRequested_ || versionRequested_) {
        if (commandLine_->findParameter("console") != nullptr) {
            console_ = true;
            allocateConsole();
        }
        // Quiet mode turns off any console output, the banner too.
        if (!quiet_) {
            std::fputs(getBanner().c_str(), stdout);
            std::fflush(stdout);
        }
        // failed_ is not touched here, which lets a caller tell a request for help or version from
        // a bad argument.
        return false;
    }
    if (console_) allocateConsole();
    if (quiet_) {
        // Silences the console only. setLogLevel tests quiet_ as well, otherwise a loglevel option
        // would turn the console on again.
        log_->setConsoleLevel(util::Log::NONE);
    } else {
        std::fputs(getBanner().c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    if (!parseCommandLine(argc, argv)) {
        helpRequested_ = true;
        setFailed(1);
        return false;
    }
    if (!applyLogLevel()) {
        setFailed(1);
        return false;
    }
    // An OutOfRangeException while the names are derived becomes a reported error and a failed
    // start instead of leaving initialize.
    try {
        chooseFiles(argc, argv);
    } catch (const util::OutOfRangeException& e) {
        error("Error during initialization phase: %s. Application: %s. Configuration: %s", e.what(),
              executablePath_.c_str(), configurationFile_.c_str());
        setFailed(1);
        return false;
    }
    initialized_ = 1;
    return true;
}

// Needs the parsed command line and the executable path. A relative ini value is taken from the
// executable's directory, not the working directory: with the program in "/opt/app", "conf/my.ini"
// gives "/opt/app/conf/my.ini".
void ConsoleApp::chooseFiles(int argc, const char* const* argv) {
    const ConfValue* ini = commandLine_->find("ini");
    util::String value = ini != nullptr ? ini->getValue() : util::String();
    // Values under three characters count as absent, which also guarantees that positions 0 and 1
    // exist for the absolute path test below.
    if (ini == nullptr || value.length() < 3) {
        configurationFile_ = withoutExe(executablePath_) + ".ini";
    } else if (value.equals("ignore")) {
        configurationFile_ = value;
    } else if (value.charAt(0) == '/' || value.charAt(0) == '\\' || value.charAt(1) == ':') {
        configurationFile_ = value;
    } else {
        configurationFile_ = executableDirectory_ + "/" + value;
    }
    // The log name comes from the name the program was called by, not from executablePath_.
    // Lower-casing first makes the prefix and suffix tests ignore case: "/opt/app/QvTool.exe"
    // becomes "tool", then "Tool", and the log is log/tool/Tool.log under the executable's
    // directory.
    util::String program(argc > 0 && argv != nullptr ? argv[0] : "");
    util::String shortName = program.substring(program.lastIndexOf('/') + 1);
    shortName.toLowerCase();
    if (shortName.startsWith("qv")) shortName = shortName.substring(2);
    if (shortName.endsWith(".exe")) shortName = shortName.substring(0, shortName.length() - 4);
    util::String lower = shortName;
    if (!shortName.isEmpty()) {
        char first = shortName.charAt(0);
        if (first >= 'a' && first <= 'z') {
            shortName = util::String(&first, 1).toUpperCase() + shortName.substring(1);
        }
    }
    shortName_ = shortName;
    logFile_ = executableDirectory_ + "/log/" + lower + "/" + shortName_ + ".log";
}

bool ConsoleApp::parseCommandLine(int argc, const char* const* argv) {
    bool parsed = commandLine_->parse(argc, argv);
    // A successful parse can still leave a text; it is then a warning and the start goes on.
    const util::String& text = commandLine_->getErrorText();
    if (!text.isEmpty()) {
        if (parsed) {
            warning("%s", text.c_str());
        } else {
            error("%s", text.c_str());
        }
    }
    return parsed;
}

// The first entry found decides, even with an empty value: an empty loglevel keeps the current
// level and does not fall back to l.
bool ConsoleApp::applyLogLevel() {
    const ConfValue* entry = commandLine_->find("loglevel");
    if (entry == nullptr) entry = commandLine_->find("l");
    if (entry == nullptr) entry = configuration_->find("loglevel");
    if (entry == nullptr || entry->getValue().isEmpty()) return true;
    util::String value = entry->getValue();
    log(util::Log::INFO, "Setting log level %s ...", value.c_str());
    return setLogLevel(value.c_str());
}

bool ConsoleApp::setLogLevel(const char* text) {
    util::String value(text);
    int32_t level = -1;
    // isNumber accepts an empty text, so that is excluded first. Digits are never looked up as
    // names: "5" is level 5, "9" is out of range and rejected, and "-1" fails as an unknown name.
    if (!value.isEmpty() && isNumber(value.c_str(), '\0')) {
        int32_t number = 0;
        if (util::String::parseInt(value.c_str(), number) && number >= 0 && number <= 8) level = number;
    } else {
        for (int32_t i = 0; i < 9; ++i) {
            if (value.equals(LEVEL_NAMES[i])) level = i;
        }
    }
    // The old level stays in force; the help flag makes shouldPrintUsage true unless quiet.
    if (level < 0) {
        error("Invalid loglevel specified: %s", value.c_str());
        helpRequested_ = true;
        return false;
    }
    logLevel_ = level;
    if (!quiet_) log_->setConsoleLevel(level);
    log_->setFileLevel(level);
    log(util::Log::INFO, "Log level set %s(%d)", value.c_str(), level);
    return true;
}

// A command line value is copied into the store, while an entry already in the store keeps its
// value and only has section and format corrected. With neither and a null default, nothing is
// stored and the result is still true.
bool ConsoleApp::mergeSetting(const char* key, int32_t section, const char* defaultValue,
                              char prefix, char separator) {
    auto store = [&](const util::String& value) {
        ConfValue entry(key, value.c_str(), section, nullptr, prefix, separator);
        return configuration_->setValue(entry, false);
    };
    ConfValue* fromCommandLine = commandLine_->find(key);
    if (fromCommandLine != nullptr) {
        fromCommandLine->setSection(section);
        return store(fromCommandLine->getValue());
    }
    ConfValue* fromFile = configuration_->find(key);
    if (fromFile != nullptr) {
        fromFile->setSection(section);
        if (prefix != 0 || separator != 0) fromFile->setFormat(prefix, separator);
        return true;
    }
    if (defaultValue != nullptr) store(util::String(defaultValue));
    return true;
}

const util::String& ConsoleApp::getUsage() { return commandLine_->usage(showHidden_); }

const util::String& ConsoleApp::getNoticeLine() {
    if (noticeLine_.isEmpty()) {
        noticeLine_.format("%s, %s", util::BuildInfo::getLegalNotice(), util::BuildInfo::getVendorName());
    }
    return noticeLine_;
}

// Built once and kept, so a later setName does not change it; printBanner reads name_ directly and
// does show the new name.
const util::String& ConsoleApp::getBanner() {
    if (banner_.isEmpty()) {
        banner_.format("%s\nVersion: %s - built %s\n%s\n", name_.c_str(), getVersion(),
                       util::BuildInfo::getBuildDate(), getNoticeLine().c_str());
    }
    return banner_;
}

const char* ConsoleApp::getVersion() const { return util::BuildInfo::getVersionString(); }

void ConsoleApp::printBanner(const char* product) {
    // The empty test must come first: without a file name the flag stays clear and a later call
    // can still write the banner. The exchange lets a single thread pass.
    if (logFile_.isEmpty() || bannerWritten_.exchange(true)) return;
    log_->setFile(false, logFile_, LOG_FILE_SIZE, true, true);
    // Keeps these lines off the console while they go to the file.
    log_->setConsoleLevel(util::Log::NONE);
    // The banner reaches the file whatever the level, so a failure leaves it there.
    if (log_->getFileLevel() > util::Log::INFO) log_->setFileLevel(util::Log::INFO);
    util::String separator;
    separator.fill('-', 77);
    log_->logText(util::Log::INFO, separator);
    // If the file did not open, file logging is turned off, and the last line of this method keeps
    // it off.
    if (!log_->isOpen()) {
        log_->setFileLevel(util::Log::NONE);
        log_->logText(util::Log::WARNING, "File logging disabled");
    }
    log_->log(util::Log::INFO, " %s, %s", name_.c_str(), getNoticeLine().c_str());
    log_->logText(util::Log::INFO, separator);
    log_->log(util::Log::INFO, "%s version: %s - built %s", product, getVersion(),
              util::BuildInfo::getBuildDate());
    if (!quiet_) log_->setConsoleLevel(logLevel_);
    log_->setFileLevel(log_->isOpen() ? logLevel_ : util::Log::NONE);
}

// Formatting ends before last is replaced, so an argument may point into the previous message. The
// result points into last and holds only until the next message of the same kind, which is kept
// even if the log filters it out.
const char* ConsoleApp::report(int32_t level, util::String& last, const char* format, va_list args) {
    char text[MESSAGE_SIZE];
    util::String::vformatInto(text, sizeof(text), format, args);
    last = util::String(text);
    printBanner(PRODUCT);
    log_->logText(level, last);
    return last.c_str();
}

const char* ConsoleApp::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = report(util::Log::SEVERE, lastError_, format, args);
    va_end(args);
    return text;
}

const char* ConsoleApp::warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = report(util::Log::WARNING, lastWarning_, format, args);
    va_end(args);
    return text;
}

void ConsoleApp::log(int32_t level, const char* format, ...) {
    // A filtered message costs no formatting and does not trigger the banner or the log file.
    if (!log_->isLoggable(level)) return;
    printBanner(PRODUCT);
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    util::String::vformatInto(text, sizeof(text), format, args);
    va_end(args);
    log_->logText(level, text);
}

// An empty text passes and null does not. The extra character may occur anywhere and repeatedly:
// with '.', both "1.5" and "1..5" pass.
bool ConsoleApp::isNumber(const char* text, char extra) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!((*p >= '0' && *p <= '9') || (extra != '\0' && *p == extra))) return false;
    }
    return true;
}

ConsoleApp* ConsoleApp::getInstance() { return processApp.load(); }

util::Log* ConsoleApp::getLog() { return processLog.load(); }

}  // namespace apputil
