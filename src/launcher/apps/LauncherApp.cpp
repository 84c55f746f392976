/*
 * Runs an application as a supervised child process, in one of three roles chosen by the command
 * line. The outer launcher starts inner launchers in a loop and hands them a restart count and a
 * pipe id; an inner launcher starts one child and answers with its own exit code; a legacy
 * launcher does both jobs in one process. Before that, init reads the ini file and configure turns
 * options into settings, from which the child's arguments are built. The loops call reinitialize
 * before another start, and a stop clears running_ so that no further round begins.
 */
#include "launcher/apps/LauncherApp.h"

#include <apr_time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "launcher/apps/LauncherThreads.h"
#include "launcher/apps/OutputRelay.h"
#include "launcher/apps/WatchDog.h"
#include "launcher/apputil/DirTools.h"
#include "launcher/apputil/Parameter.h"
#include "launcher/apputil/ShutdownPipe.h"
#include "platform/ConsoleControl.h"
#include "util/BuildInfo.h"

namespace apps {

using apputil::ConfValue;
using apputil::Parameter;
using apputil::ShutdownPipe;
using util::Log;

namespace {

// A number of at most nine digits (callers check the range), or -1.
int32_t digitsValue(const util::String& text) {
    // Nine digits fit an int32_t, as 999999999 is below 2147483647, while ten might not. The -1
    // lies outside the range accepted by the callers, so their range check also catches text that
    // is no number.
    if (!LauncherApp::isDigits(text) || text.length() > 9) return -1;
    int32_t value = 0;
    return util::String::parseInt(text.c_str(), value) ? value : -1;
}

int32_t logLevelOf(int32_t eventType) {
    switch (eventType) {
        case LauncherApp::EVENT_SUCCESS:
            return Log::FINE;
        case LauncherApp::EVENT_ERROR:
            return Log::SEVERE;
        case LauncherApp::EVENT_WARNING:
            return Log::WARNING;
        default:
            return Log::INFO;
    }
}

}  // namespace

// A slash or backslash in front, or a colon in second place as in C:/app, makes a path absolute.
// setupBaseDir puts anything else below the executable's directory.
bool LauncherApp::isAbsolutePath(const util::String& path) {
    return path.length() >= 2 && (path.charAt(0) == '/' || path.charAt(0) == '\\' || path.charAt(1) == ':');
}

bool LauncherApp::isDigits(const util::String& text) {
    return !text.isEmpty() && apputil::ConsoleApp::isNumber(text.c_str(), 0);
}

// Registers the options known before the command line is parsed. The application's own follow in
// defineParameters.
LauncherApp::LauncherApp(int32_t kind, const char* name, int argc, const char* const* argv)
    : apputil::WindowsService(name, argc, argv), kind_(kind), argc_(argc), argv_(argv) {
    setServiceMode(false);
    apputil::CommandLine& commandLine = getCommandLine();
    commandLine.addParameter(new Parameter("?, -h, --help", "Print this help message", nullptr));
    commandLine.addParameter(new Parameter("v", "Display version information", nullptr));
    auto* hiddenHelp = new Parameter("--?", "Show help for hidden parameters, too.", nullptr);
    hiddenHelp->setHidden(true);
    commandLine.addParameter(hiddenHelp);
    auto* quiet = new Parameter("q", "Quiet mode, turn off any console output", nullptr);
    quiet->setHidden(true);
    commandLine.addParameter(quiet);
    commandLine.addParameter(new Parameter("loglevel",
                                           "Set loglevel, valid values are: [0..8] or\n"
                                           "[finest|finer|fine|config|info|warning|severe|debug|none]\n"
                                           "Default setting: 4 (info)",
                                           " [0..8]", nullptr));
    // These two options may be repeated, as their help says, so they are registered before any
    // setting is stored.
    getConfiguration().addMultiValueKey("-add-opens");
    getConfiguration().addMultiValueKey("-add-modules");
}

// Last chance to report a failure that ended the launcher. The event is limited to exit code 1,
// the code that fail sets; the stderr text is for user-home mode and is left out in quiet mode.
LauncherApp::~LauncherApp() {
    if (isServiceMode() && !getLastError().isEmpty() && exitCode_ == 1) {
        reportEvent(EVENT_ERROR, EVENT_FATAL, getLastError().c_str(), false);
    }
    if (!isQuiet() && userHomeMode_ && !getLastError().isEmpty()) {
        std::fprintf(stderr, "Starting %s failed\n%s\n", getName().c_str(), getLastError().c_str());
    }
    // The handler finds the launcher through instance(), so it is removed before this object is
    // gone.
    platform::console::removeControlHandler();
}

// The cast gives null when there is no application object or it is of another type, which
// consoleControlHandler checks.
LauncherApp* LauncherApp::instance() { return dynamic_cast<LauncherApp*>(apputil::ConsoleApp::getInstance()); }

// APR counts in microseconds since 1970, so values derived from this must be scaled before they
// are used as seconds.
int64_t LauncherApp::now() { return apr_time_now(); }

void LauncherApp::defineParameters() {
    apputil::CommandLine& c = getCommandLine();
    util::String iniHelp;
    iniHelp.format("ini file to use, default is %s.ini\nA value of 'ignore' will skip reading the ini file.",
                   getBaseName().c_str());
    const char* outerHelp =
        "Used by the outer launcher for bootstrapping the inner launcher.\nCommand line argument only.";
    const char* multiHelp = "Can be specified multiple times.\nCommand line arguments only.";
    c.addParameter(new Parameter("basedir", "Set working directory for application", " <dir>", nullptr));
    c.addParameter(
        new Parameter("logdir", "Override default log directory (command line argument only)", " <dir>", nullptr));
    auto* libdir = new Parameter(
        "libdir", "Path to tools/lib directory, either absolute or relative\nto 'basedir' (default: ../tools/lib)",
        " <path>", nullptr);
    libdir->setHidden(true);
    c.addParameter(libdir);
    c.addParameter(new Parameter("ini", iniHelp.c_str(), " <config>", nullptr));
    c.addParameter(
        new Parameter("timeout",
                      "Timeout value for watchdog feature, 0 turns the watchdog off.\nDefault value: 180, valid "
                      "value range [30..86400] sec",
                      " <sec>", nullptr));
    c.addParameter(
        new Parameter("watchdogaddress", "IP address to be used for watchdog feature", " 127.0.0.1", nullptr));
    c.addParameter(new Parameter(
        "portrange", "Port range to be used by watchdog feature\nBy default a port within range 50000:65535 is used",
        " <n>[:<m>]", nullptr));
    c.addParameter(new Parameter("vm", "The Java VM to be used for launching the application", " <javaVM>", nullptr));
    c.addParameter(
        new Parameter("startup",
                      "The startup jar to execute. The default is to find the\nplugins/org.eclipse.equinox.launcher "
                      "jar with the highest\nversion number.",
                      " <startup.jar>", nullptr));
    c.addParameter(
        new Parameter("ea",
                      "Enable assertions (assertions are disabled by default).\nA <package> or <class> name can be "
                      "specified (cf. Java docs)",
                      "[:<package>\"...\"|:<class>]", nullptr));
    c.addParameter(new Parameter("Dosgi.*", "Set arbitrary OSGI configuration parameters", "=<value>", nullptr));
    c.addParameter(new Parameter("D*", "Set properties for Java application", "=<value>", nullptr));
    c.addParameter(new Parameter("X*", "Set (non standard) options for Java VM", "=<value>", nullptr));
    c.addParameter(new Parameter("agentlib", "Java VM agentlib parameter", ":<libname>[=options]", nullptr));
    c.addParameter(new Parameter("agentpath", "Java VM agentpath parameter", ":<pathname>[=options]", nullptr));
    c.addParameter(new Parameter("analyzer", "Start the quorVanel Memory Analysis Server", nullptr));
    c.addParameter(new Parameter("client", "Select the Java Client VM", nullptr));
    c.addParameter(new Parameter("server", "Select the Java Server VM", nullptr));
    c.addParameter(
        new Parameter("exec",
                      "Name/path of executable for launching an arbitrary application\n(used instead of -vm, "
                      "bypasses some Java/OSGi related checks)",
                      " <executable>", nullptr));
    c.addParameter(new Parameter("gracetimeout",
                                 "Timeout in seconds the native watchdog will wait for graceful\nshutdown of launched "
                                 "application. Default value is 300s.",
                                 nullptr));
    c.addParameter(new Parameter(
        "restartonfailure", "Perform a restart if VM terminates unexpectedly\n(usually set in the ini file)", nullptr));
    c.addParameter(
        new Parameter("maxXmx",
                      "Allows to specify a maximum heap space allowed to be used by\nthe VM. If -Xmx is set to a "
                      "higher value, it will be reduced\nto this limit. Default limit is \"14G\"",
                      "=<size>k|M|G", nullptr));
    c.addParameter(new Parameter("l", "Abbreviation for -loglevel", nullptr));
    c.addParameter(
        new Parameter("-launcher.suppressErrors", "Suppress any error output that requires user interaction", nullptr));
    c.addParameter(new Parameter("nodump", "Suppress stack trace generation before terminating application", nullptr));
    c.addParameter(
        new Parameter("noping",
                      "Suppress pings being sent from application to native launcher\ncausing native launcher to "
                      "restart the application",
                      nullptr));
    c.addParameter(new Parameter(
        "noshutdown", "Suppress sending the shutdown command, causing native launcher\nto kill the application",
        nullptr));
    c.addParameter(new Parameter(
        "norestart", "Do not restart, even if 'restartonfailure' is set (option used\nfor testing purposes only)",
        nullptr));
    c.addParameter(new Parameter("testsocketreconnect", "Test watchdog socket reconnect every 5 ping events", nullptr));
    c.addParameter(new Parameter(
        "testRestartDelay", "Test option for delayed restart, delay restart by n seconds\n(for testing purposes only)",
        "=<n>", nullptr));
    c.addParameter(new Parameter(
        "legacylauncher", "Run the launcher in legacy mode. Bootstrapping is disabled.\nCommand line argument only.",
        nullptr));
    // These four are written by runOuter onto the inner launcher's command line. Renaming one
    // means changing it there, in init and where it is read.
    c.addParameter(new Parameter("outerlauncher", outerHelp, nullptr));
    c.addParameter(new Parameter("outerlauncherversion", outerHelp, nullptr));
    c.addParameter(new Parameter("restartcount", outerHelp, nullptr));
    c.addParameter(new Parameter("pipeid", outerHelp, nullptr));
    c.addParameter(new Parameter("-add-opens", multiHelp, nullptr));
    c.addParameter(new Parameter("-add-modules", multiHelp, nullptr));
    auto* s = new Parameter("s", "Abbreviation for -service", nullptr);
    s->setHidden(true);
    c.addParameter(s);
}

// The result is passed to applyOption as the default text for basedir; null means that there is
// none.
const char* LauncherApp::defaultValue(const char* /*name*/) { return nullptr; }

bool LauncherApp::limitHeap() { return java_.limitHeap(); }

bool LauncherApp::addOpenFilesOption() { return applyOption("openfiles", ConfValue::APPLICATION); }

bool LauncherApp::applyOption(const char* name, int32_t type, const char* defaultText, char prefix, char separator) {
    return mergeSetting(name, type, defaultText, prefix, separator);
}

// A missing key and an empty value look the same here; hasSetting tells them apart. The result is
// a reference, so code that changes the same key and still needs the old text should take a copy
// first.
const util::String& LauncherApp::setting(const char* key) {
    const ConfValue* entry = getConfiguration().find(key);
    return entry != nullptr ? entry->getValue() : emptyText_;
}

bool LauncherApp::hasSetting(const char* key) { return getConfiguration().contains(key); }

void LauncherApp::addSetting(const char* key, const char* value, int32_t type, char prefix, char separator) {
    ConfValue entry(key, value, type, nullptr, prefix, separator);
    getConfiguration().setValue(entry, false);
}

// Returns false so that a caller can write return fail(...). It sets exitCode_ to 1, so a caller
// that wants another code must assign it afterwards, as init does for a directory error.
bool LauncherApp::fail(const char* format, ...) {
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    util::String::vformatInto(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes in as an argument and not as the format, so a percent sign in a path
    // or value is not interpreted.
    error("%s", text);
    exitCode_ = 1;
    return false;
}

bool LauncherApp::isLegacy() const { return const_cast<LauncherApp*>(this)->getCommandLine().has("legacylauncher"); }

// Legacy mode wins if both options are given. Like isLegacy it asks the command line and not the
// merged settings, so an ini entry cannot change the role.
bool LauncherApp::isInner() const {
    return !isLegacy() && const_cast<LauncherApp*>(this)->getCommandLine().has("outerlauncher");
}

const char* LauncherApp::modeName() const {
    if (isLegacy()) return "legacy - no bootstrapping";
    return isInner() ? "inner launcher" : "outer launcher";
}

const util::String& LauncherApp::instanceDirectory() { return setting("InstanceDirectory"); }

// A missing or unreadable id gives 0; runInner then tries to open pipe 0 and handles the failure
// there.
int32_t LauncherApp::pipeId() {
    int32_t id = 0;
    return util::String::parseInt(setting("pipeid").c_str(), id) ? id : 0;
}

// An inner launcher learns this from the argument that runOuter passes. A missing text, or one
// that is not accepted as a four-part version, ends in the fixed fallback, so configure has a
// version to hand to the child in either case.
util::Version LauncherApp::outerVersion() {
    if (isOuter()) return ownVersion_;
    const util::String& text = setting("outerlauncherversion");
    if (!text.isEmpty()) {
        if (util::Version::isVersionString(text.c_str(), 4)) return util::Version(text.c_str());
        log(Log::SEVERE, "Cannot determine outer launcher version from '%s'", text.c_str());
    }
    util::Version fallback("7.2.0.1549");
    log(Log::INFO, "Using %s (EAP1) as default outer launcher version", fallback.toString().c_str());
    return fallback;
}

// Usage is printed even when init returned false, since a request for help ends there. In service
// mode the code from the service layer is used just when the run itself left 0.
int LauncherApp::execute() {
    if (init(argc_, argv_)) {
        if (isServiceMode()) {
            runAsService();
            if (exitCode_ == 0) exitCode_ = getFailed();
        } else {
            run();
        }
    }
    if (shouldPrintUsage()) {
        std::printf("\nUsage: %s [options]\n", getBaseName().c_str());
        std::fputs(getUsage().c_str(), stdout);
        std::fflush(stdout);
    }
    return exitCode_;
}

// The order matters: command-line options come first, because they decide the role, the instance
// and the ini file; then the ini file is read and configure merges both. Directories are checked
// last, when their final paths are known. A false result means that nothing is to be run, which is
// not necessarily an error.
bool LauncherApp::init(int argc, const char* const* argv) {
    const char* versionText = getVersion();
    if (util::Version::isVersionString(versionText, 4)) {
        ownVersion_ = util::Version(versionText);
    } else {
        ownVersion_ = util::Version::fromParts(0, 0, 0, 0);
        log(Log::SEVERE, "cannot determine the version from version info '%s'", versionText);
    }
    ownPath_ = getModulePath();
    processArguments_.clear();
    // The arguments are kept as given, without the program name, because runOuter appends them to
    // the inner launcher's command line.
    for (int i = 1; i < argc && argv != nullptr; ++i) processArguments_.emplace_back(argv[i]);
    updates_.setInnerLauncherPath(ownPath_);
    if (!initialize(argc, argv)) {
        exitCode_ = getFailed();
        return false;
    }
    const ConfValue* instance = getCommandLine().find("instance");
    // The name on the command line is taken before the ini file is read. configure uses the ini's
    // instance just when this one is empty, and both are turned to lower case.
    if (instance != nullptr) {
        instanceName_ = instance->getValue();
        instanceName_.toLowerCase();
    }
    for (const char* key : {"outerlauncher", "outerlauncherversion", "restartcount", "pipeid", "legacylauncher"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return fail("Failed to store option %s", key);
    }
    // The log file before the first line is written; the ini file may move it (below).
    files_.setupLogFile(nullptr);
    const ConfValue* restartCount = getCommandLine().find("restartcount");
    if (restartCount != nullptr) {
        int32_t count = 0;
        util::String::parseInt(restartCount->getValue().c_str(), count);
        restartCount_ = count;
        // runOuter sends -1 after START_CLEAN. It becomes a count of 0, so the restart limit
        // starts afresh, while the faked exit code still tells applyJavaVmArguments that this
        // start follows a restart.
        if (count < 0) {
            log(Log::INFO, "Initialize restart count with 0 and fake EC_RESTART_NEW");
            restartCount_ = 0;
            exitCode_ = CHILD_RESTART_NEW;
        }
        log(Log::INFO, "Restart count is %d", restartCount_);
    }
    // The inner launcher can be a different executable from the one the user started, so its real
    // path is passed to the child separately.
    if (isInner()) addSetting("Dcom.quorvanel.launcher.physical", ownPath_.c_str(), ConfValue::VM_ARGUMENTS);
    // True means that the service part has dealt with the command line, so there is no application
    // to start; exitCode_ is not touched here.
    if (service_.handle()) return false;
    const ConfValue* server = getCommandLine().find("server");
    // Except for kind 3, -server is the plain switch for the server virtual machine and takes no
    // value.
    if (kind_ != 3 && server != nullptr && !server->getValue().isEmpty()) {
        return fail("Java VM option -server must not have a value (unexpected value: %s)", server->getValue().c_str());
    }
    util::String ini = iniFilePath();
    if (ini.isEmpty()) return fail("No configuration file");
    if (!getConfiguration().readFromFile(ini.c_str(), true)) {
        // The log file is set up again before the error is reported, as it would have been after a
        // successful read.
        files_.setupLogFile(nullptr);
        const util::String& text = getConfiguration().getErrorText();
        return fail("%s", text.isEmpty() ? "Failed to read configuration file" : text.c_str());
    }
    if (!files_.setupLogFile(nullptr)) return false;
    if (!configure()) {
        // Some steps of configure return false without going through fail, so the code is set here
        // for them.
        exitCode_ = 1;
        return false;
    }
    const util::String& baseDir = setting("BasedirAbsolute");
    if (!apputil::DirTools::exists(baseDir.c_str()))
        return fail("Base directory (basedir) does  not exist: %s", baseDir.c_str());
    const util::String& instanceDir = instanceDirectory();
    // The base directory has to exist already, but the instance directory is created. Its path may
    // have been moved into the user's home by setupOsgiConfiguration.
    apr_status_t status = apputil::DirTools::mkdir(instanceDir.c_str());
    if (status != APR_SUCCESS) {
        char reason[256];
        fail("Failed to create instance directory (%s): %s", instanceDir.c_str(),
             apr_strerror(status, reason, sizeof(reason)));
        // Replaces the 1 set by fail, so the process ends with the system's own error number.
        exitCode_ = static_cast<int32_t>(status);
        return false;
    }
    supervisor_.process().setWorkingDirectory(baseDir.c_str());
    if (!afterConfigure()) return false;
    finalizeArguments();
    return true;
}

util::String LauncherApp::iniFilePath() { return getConfigurationFile(); }

// With the executable in /opt/q/bin, a basedir of ../server gives /opt/q/bin/../server, and an
// instance named test gets /instances/test below that. Later steps use BasedirAbsolute for the
// plugins, the working directory and the libdir, so this has to come first.
bool LauncherApp::setupBaseDir() {
    if (!applyOption("basedir", ConfValue::APPLICATION, defaultValue("basedir"))) return false;
    const util::String& value = setting("basedir");
    // An absolute basedir stands for itself; only a relative one is below the program.
    util::String absolute = isAbsolutePath(value) ? value : getExecutableDirectory() + "/" + value;
    addSetting("BasedirAbsolute", absolute.c_str(), ConfValue::INTERNAL);
    if (!applyOption("libdir", ConfValue::APPLICATION)) return false;
    util::String instanceDir = absolute;
    if (!instanceName_.isEmpty()) instanceDir.append("/instances/").append(instanceName_);
    addSetting("InstanceDirectory", instanceDir.c_str(), ConfValue::INTERNAL);
    return true;
}

// Looks for the program in a fixed order: exec, vm, a jre directory beside the launcher, then
// JAVA_HOME. Each later source is asked while vm is still empty, and the version is detected for
// the one that was found.
bool LauncherApp::selectExecutable() {
    if (!applyOption("exec", ConfValue::APPLICATION)) return false;
    if (!setting("exec").isEmpty()) {
        // With exec an arbitrary program runs, so the startup jar, the OSGi area, the
        // virtual-machine arguments and the version check are skipped.
        javaMode_ = false;
        executable_ = setting("exec");
        addSetting("vm", executable_.c_str(), ConfValue::APPLICATION);
        return true;
    }
    applyOption("vm", ConfValue::APPLICATION);
    if (setting("vm").isEmpty()) {
        util::String candidate = getExecutableDirectory() + "/jre/bin/java";
        if (apputil::DirTools::exists(candidate.c_str())) addSetting("vm", candidate.c_str(), ConfValue::APPLICATION);
    }
    const char* javaHome = std::getenv("JAVA_HOME");
    if (setting("vm").isEmpty() && javaHome != nullptr && javaHome[0] != '\0') {
        util::String candidate = util::String(javaHome) + "/bin/java";
        // A missing jre directory is passed over silently, but a JAVA_HOME without bin/java is an
        // error, as someone set it on purpose or by mistake and has to know.
        if (!apputil::DirTools::exists(candidate.c_str())) {
            return fail("JAVA_HOME not initialized properly, executable does not exist: %s", candidate.c_str());
        }
        addSetting("vm", candidate.c_str(), ConfValue::APPLICATION);
    }
    if (setting("vm").isEmpty()) {
        return fail("Could not find Java VM for execution, use -vm argument or set %s properly.", "JAVA_HOME");
    }
    executable_ = setting("vm");
    java_.detectJavaVersion(executable_);
    return true;
}

// Runs from init and again from reinitialize before another start. Each step stores its result as
// settings that later steps read, so moving one can leave a later step with an empty value.
bool LauncherApp::configure() {
    if (instanceName_.isEmpty() && hasSetting("instance")) {
        instanceName_ = setting("instance");
        instanceName_.toLowerCase();
    }
    if (!setupBaseDir()) return false;
    updates_.setup();
    if (!applyOption("frontend", PASS_THROUGH)) return false;
    if (kind_ == 1 && hasSetting("frontend")) kind_ = 2;
    if (!applyOption("pidfile", ConfValue::APPLICATION) || !applyOption("interactive", ConfValue::APPLICATION)) {
        return false;
    }
    if (hasSetting("interactive")) interactiveAllowed_ = true;
    // The outer launcher restarts an inner launcher ended by a signal by the same rule.
    if (!applyOption("restartonfailure", ConfValue::APPLICATION)) return false;
    // The outer launcher starts no application itself, so it needs none of the Java settings. Bad
    // values in them are reported by the inner launcher.
    if (isOuter()) return true;
    if (!applyOption("portoffset", ConfValue::APPLICATION)) return false;
    if (!selectExecutable()) return false;
    // javaMode_ is settled by selectExecutable just above, so this test must not move in front of
    // it.
    if (javaMode_ && (!java_.selectStartupJar() || !java_.setupOsgiConfiguration())) return false;
    if (!java_.applyListenOptions()) return false;
    for (const char* key : {"osgicleanonrestart", "testRestartDelay"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return false;
    }
    const util::String& delay = setting("testRestartDelay");
    // An empty value passes here, and delayRestartForTest treats it as no delay.
    if (hasSetting("testRestartDelay") && !delay.isEmpty() && !isDigits(delay)) {
        return fail("Invalid value for '%s', argument value must be numeric: %s", "testRestartDelay", delay.c_str());
    }
    if (!applyOption("client", ConfValue::VM_ARGUMENTS)) return false;
    const ConfValue* server = getCommandLine().find("server");
    if (server != nullptr) {
        // The bare option selects the server virtual machine. With a value it is a different
        // thing, a property for the application; init has let that through for kind 3 alone.
        if (server->getValue().isEmpty()) {
            addSetting("server", "", ConfValue::VM_ARGUMENTS);
        } else {
            addSetting("Dcom.quorvanel.diagnostics.server", server->getValue().c_str(), ConfValue::VM_ARGUMENTS);
        }
    }
    if (!applyWatchdogOptions() || !applyTestOptions()) return false;
    if (javaMode_) {
        addSetting("name", instanceName_.isEmpty() ? getBaseName().c_str() : instanceName_.c_str(),
                   ConfValue::JAVA_APPLICATION, '-', 0);
    }
    if (!applyOption("analyzer", ConfValue::JAVA_APPLICATION)) return false;
    for (const char* key : {"kiosk", "maximize", "reuse"}) {
        if (!applyOption(key, PASS_THROUGH)) return false;
    }
    addSetting("Dcom.quorvanel.restartCount", util::String::valueOf(startCount_).c_str(), ConfValue::VM_ARGUMENTS);
    if (!addOpenFilesOption() || !copyPassThroughOptions()) return false;
    // The arguments from the command line are merged first and the heap limit is applied after
    // that. The other way round, an -Xmx given on the command line would escape the limit.
    if (javaMode_ && !java_.applyJavaVmArguments()) return false;
    if (!limitHeap() || !afterHeapLimit()) return false;
    addSetting("Dcom.quorvanel.launcher.version", ownVersion_.toString().c_str(), ConfValue::VM_ARGUMENTS);
    addSetting("Dcom.quorvanel.outer.launcher.version", outerVersion().toString().c_str(), ConfValue::VM_ARGUMENTS);
    return true;
}

// Checks the address, port range and timeouts, then keeps them in fields for startWatchDog. An
// option that is absent leaves its field as it was.
bool LauncherApp::applyWatchdogOptions() {
    applyOption("watchdogaddress", ConfValue::APPLICATION);
    if (!setting("watchdogaddress").isEmpty()) {
        addSetting("Dcom.quorvanel.diagnostics.WatchDogAddress", setting("watchdogaddress").c_str(),
                   ConfValue::VM_ARGUMENTS);
    } else {
        // The default address is stored for the launcher's own use; the child gets the address
        // property just when one was configured.
        addSetting("watchdogaddress", "127.0.0.1", ConfValue::APPLICATION);
    }
    applyOption("portrange", ConfValue::APPLICATION);
    const util::String range = setting("portrange");
    if (!range.isEmpty()) {
        int32_t colon = range.indexOf(':');
        util::String lower = colon >= 0 ? range.substring(0, colon) : range;
        int32_t low = digitsValue(lower);
        // isNumber lets colons through, so a second one is refused separately. The lower bound
        // must be 1000 to 65535, and text such as :60000 fails because its empty lower part gives
        // -1.
        if (!ConsoleApp::isNumber(range.c_str(), ':') || low < 1000 || low > 65535 ||
            (colon >= 0 && range.indexOf(':', colon + 1) >= 0)) {
            return fail("Invalid value for watchdog portrange specified: %s", range.c_str());
        }
        // A single number leaves the range open to the top: 50000 means 50000 to 65535, and
        // 50000:50100 means just that span. For 50000: the empty upper part gives -1, which is
        // below the lower bound and refused.
        int32_t high = 65535;
        if (colon >= 0) {
            high = digitsValue(range.substring(colon + 1));
            if (high < low || high > 65535) return fail("Invalid upper bound value in portrange: %s", range.c_str());
        }
        lowerPort_ = low;
        upperPort_ = high;
    }
    applyOption("timeout", ConfValue::APPLICATION);
    if (hasSetting("timeout")) {
        const util::String text = setting("timeout");
        int32_t seconds = digitsValue(text);
        // 0 turns the watchdog off. Otherwise the value is 17 or lies between 30 and 86400, so 29
        // is refused.
        if (!(seconds == 0 || seconds == 17 || (seconds >= 30 && seconds <= 86400))) {
            return fail("Invalid value for watchdog timeout specified: %s", text.c_str());
        }
        watchdogTimeout_ = seconds;
    }
    // The child is told the timeout even when it is 0 or the preset, so both sides work with the
    // same number.
    addSetting("Dcom.quorvanel.diagnostics.WatchDogTimeout", util::String::valueOf(watchdogTimeout_).c_str(),
               ConfValue::VM_ARGUMENTS);
    applyOption("gracetimeout", ConfValue::APPLICATION);
    if (hasSetting("gracetimeout")) {
        const util::String text = setting("gracetimeout");
        int32_t seconds = digitsValue(text);
        // Unlike the watchdog timeout, any value from 0 to 86400 is accepted; -1 stands for text
        // that is not a number.
        if (seconds < 0 || seconds > 86400) return fail("Invalid value for gracetimeout specified: %s", text.c_str());
        graceTimeout_ = seconds;
    }
    return true;
}

bool LauncherApp::applyTestOptions() {
    for (const char* key : {"nodump", "noshutdown", "noping", "norestart", "testsocketreconnect"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return false;
    }
    // Pings come from the application, so this option has to reach the child as a property. The
    // others in the list are stored for the launcher.
    if (hasSetting("noping")) addSetting("Dcom.quorvanel.diagnostics.WatchdogTestFlag", "1", ConfValue::VM_ARGUMENTS);
    return true;
}

// Carries over command-line entries marked as pass-through, including those that configure did not
// name itself. The false result does not occur, but the caller tests it like the other steps.
bool LauncherApp::copyPassThroughOptions() {
    for (ConfValue* entry = getCommandLine().first(); entry != nullptr; entry = getCommandLine().next()) {
        if (entry->getSection() == PASS_THROUGH) getConfiguration().setValue(*entry, false);
    }
    return true;
}

// Reads the ini file again so that edits made while the child ran take effect at the next start.
// The command line and the instance name are kept. The checks for the base and instance
// directories belong to init and are not repeated.
bool LauncherApp::reinitialize() {
    util::String ini = iniFilePath();
    if (!getConfiguration().readFromFile(ini.c_str(), true)) {
        const util::String& text = getConfiguration().getErrorText();
        return fail("%s", text.isEmpty() ? "Failed to read configuration file" : text.c_str());
    }
    if (!configure()) return false;
    supervisor_.process().setWorkingDirectory(setting("BasedirAbsolute").c_str());
    return true;
}

// Must be called after startWatchDog, which adds the port to the settings. The returned array
// comes from arguments_, whose texts the summary prints as well, so it is built again for each
// start and not kept across rounds.
const char* const* LauncherApp::buildChildArguments() {
    return arguments_.build(getConfiguration(), executable_, javaMode_, startCount_);
}

void LauncherApp::logArguments() {
    for (const util::String& text : arguments_.texts()) log(Log::FINEST, "  %s", text.c_str());
}

// Callers that have gone through fail pass false for logIt, so the text is not written again.
// Outside service mode the log line is the whole effect. A null text reports the event with just
// the service name.
void LauncherApp::reportEvent(int32_t type, int32_t eventId, const char* text, bool logIt) {
    if (text != nullptr && logIt) log(logLevelOf(type), "%s", text);
    if (!isServiceMode()) return;
    if (text == nullptr) {
        WindowsService::reportEvent(type, eventId, getServiceName().c_str());
        return;
    }
    util::String full(text);
    full.append("\nFor detailed diagnosis please refer to the log files located at: <file:///")
        .append(files_.logDirectory())
        .append(">");
    WindowsService::reportEvent(type, eventId, getServiceName().c_str(), full.c_str());
}

// The argument list comes from the last buildChildArguments call, so runInner and runLegacy build
// it before they print this for a normal start.
void LauncherApp::logInnerSummary() {
    log(Log::INFO, "Launcher configuration summary for %s:", getName().c_str());
    log(Log::INFO, "  Mode: %s", modeName());
    log(Log::INFO, "  Logical Launcher: %s", getExecutablePath().c_str());
    log(Log::INFO, "  Physical Launcher: %s", ownPath_.c_str());
    if (javaMode_) {
        log(Log::INFO, "  Java VM:  %s", executable_.c_str());
        if (java_.majorVersion() > 0) {
            log(Log::INFO, "  Java version: %s%s", setting("java.version").c_str(),
                java_.is64Bit() ? " 64-Bit" : " 32-Bit");
        } else {
            log(Log::WARNING, "  Java version could not be detected!");
        }
        if (hasSetting("jar")) log(Log::INFO, "  Startup jar: %s", setting("jar").c_str());
    } else {
        log(Log::INFO, "  Executable: %s", executable_.c_str());
    }
    log(Log::INFO, "  Working directory:  %s", setting("BasedirAbsolute").c_str());
    log(Log::INFO, "  Configuration file: %s", getConfigurationFile().c_str());
    if (!getPidFilePath().isEmpty()) log(Log::INFO, "  Pid file: %s", getPidFilePath().c_str());
    if (watchdogTimeout_ != 0) {
        // runInner has by now replaced lowerPort_ with the port that the watchdog got, so the line
        // shows the real port there and not the start of the range.
        log(Log::INFO, "  Native watchdog enabled, port: %d, timeout: %d sec (timeout for graceful shutdown: %d sec)",
            lowerPort_, watchdogTimeout_, graceTimeout_);
    } else {
        log(Log::INFO, "  Native watchdog feature turned off");
    }
    if (getAppLog().isLoggable(Log::FINEST)) {
        getConfiguration().logSettings(&getAppLog(), ConfValue::APPLICATION);
        log(Log::FINEST, "  Command line arguments:");
        const std::vector<util::String>& texts = arguments_.texts();
        // Index 0 is the program itself, which has been logged above.
        for (size_t i = 1; i < texts.size(); ++i) log(Log::FINEST, "    %s", texts[i].c_str());
        getConfiguration().logSettings(&getAppLog(), ConfValue::INTERNAL);
    }
    if (getAppLog().isLoggable(Log::CONFIG)) {
        util::String line("Command line:");
        const std::vector<util::String>& texts = arguments_.texts();
        for (size_t i = 1; i < texts.size(); ++i) {
            // Quotes are added for the log line alone; the child receives its arguments as
            // separate strings.
            bool quote = texts[i].indexOf(' ') >= 0;
            line.append(quote ? " \"" : " ").append(texts[i]).append(quote ? "\"" : "");
        }
        log(Log::CONFIG, "%s", line.c_str());
    }
}

void LauncherApp::logOuterSummary() {
    log(Log::INFO, "Launcher configuration summary for %s:", getName().c_str());
    log(Log::INFO, "  Mode: %s", modeName());
    log(Log::INFO, "  Launcher: %s", getExecutablePath().c_str());
    log(Log::INFO, "  Configuration file: %s", getConfigurationFile().c_str());
    if (!getPidFilePath().isEmpty()) log(Log::INFO, "  Pid file: %s", getPidFilePath().c_str());
    log(Log::INFO, "  Native watchdog will not be started by outer launcher. Check inner launcher log file.");
}

// ---------------------------------------------------------------------------------------------
// Run loops and the exit-code protocol.

int LauncherApp::run() {
    // The same program plays the three roles, and the command line decides which. The loops differ
    // in who restarts the child: the legacy and outer launchers do it themselves, while an inner
    // launcher ends and leaves it to the outer one.
    if (isLegacy()) {
        exitCode_ = runLegacy();
    } else if (isOuter()) {
        exitCode_ = runOuter();
    } else {
        exitCode_ = runInner();
    }
    return exitCode_;
}

// A static callback, so it reaches the launcher through instance() and gives up when there is
// none. Ctrl-C and Ctrl-Break are logged and reported as handled.
bool LauncherApp::consoleControlHandler(int32_t event) {
    LauncherApp* app = instance();
    if (app == nullptr) return false;
    switch (event) {
        case platform::console::CTRL_C:
            app->log(Log::FINE, "Ctrl-C event received");
            return true;
        case platform::console::CTRL_BREAK:
            app->log(Log::INFO, "Ctrl-Break event received");
            return true;
        case platform::console::CLOSE: {
            app->log(Log::INFO, "Ctrl-Close event (%d) received", event);
            int32_t pid = app->supervisor_.currentPid();
            // The child is asked to shut down before the close event is passed on with false. A
            // pid of 0 or less means that there is no child to ask.
            if (pid > 0) app->supervisor_.sendChildShutdown(pid);
            return false;
        }
        default:
            return false;
    }
}

void LauncherApp::installConsoleHandler() {
    if (platform::console::setControlHandler(&LauncherApp::consoleControlHandler) != 0) {
        log(Log::WARNING, "Could not set control handler");
    }
}

void LauncherApp::onStop() {
    // The flag is cleared before the child is stopped. Otherwise the loop in runOuter or runLegacy
    // could see the child end while the flag is still set and start a new one.
    running_.store(false);
    supervisor_.stopChild();
    WindowsService::onStop();
}

// On failure exitCode_ is 1 after fail; runOuter and runLegacy replace it with 4, and runInner
// returns TERMINATE instead.
bool LauncherApp::startChild(const util::String& program, const char* const* arguments) {
    util::AprProcess& child = supervisor_.process();
    if (child.start(program.c_str(), arguments, nullptr) == APR_SUCCESS) return true;
    fail("%s \"%s\" - %s", child.getErrorMessage().c_str(), program.c_str(), child.getErrorDetail().c_str());
    reportEvent(EVENT_ERROR, EVENT_START_FAILED, nullptr, false);
    return false;
}

// A null result has two meanings, which started tells apart: true means that the watchdog is
// switched off and the start goes on, false that it could not be started and the launch must end.
std::unique_ptr<WatchDog> LauncherApp::startWatchDog(bool& started) {
    started = true;
    if (watchdogTimeout_ < 1) return nullptr;
    auto watchDog = std::make_unique<WatchDog>(this, setting("watchdogaddress").c_str(), lowerPort_, upperPort_,
                                               watchdogTimeout_, graceTimeout_);
    if (!watchDog->start()) {
        started = false;
        return nullptr;
    }
    if (javaMode_ && !hasSetting("nodump")) watchDog->setJavaStackDump(executable_);
    // The port is known just after the start, since it is picked from a range. It has to be in the
    // settings before buildChildArguments runs, or the child cannot find the watchdog.
    addSetting("Dcom.quorvanel.diagnostics.WatchDogPort", util::String::valueOf(watchDog->getPort()).c_str(),
               ConfValue::VM_ARGUMENTS);
    return watchDog;
}

// A version of 0 means unknown and is let through. Java 1.6 is read as 6 and refused, 1.7 as 7 and
// accepted.
bool LauncherApp::isUnsupportedJava() const {
    return javaMode_ && java_.majorVersion() > 0 && java_.majorVersion() < 7;
}

void LauncherApp::reportUnsupportedJava() {
    fail("Java version %s is not supported. It is required to upgrade to Java 1.%d!", setting("java.version").c_str(),
         7);
    reportEvent(EVENT_ERROR, EVENT_FATAL, getLastError().c_str(), false);
}

void LauncherApp::reportNoResources(const std::exception& e) {
    fail("%s failed to startup for lack of system resources (%s)", getName().c_str(), e.what());
    reportEvent(EVENT_ERROR, EVENT_NO_RESOURCES, nullptr, false);
}

// Shared end of runOuter and runLegacy, the two that write a pid file. runInner has its own
// ending, because its code is a message to the outer launcher.
int32_t LauncherApp::finishRun() {
    exitCode_ = endedWith(exitCode_, 0);
    files_.deletePidFile();
    exitCodes_.logLauncherExitCode("Launcher", exitCode_);
    return exitCode_;
}

// Code 15 is logged as a warning and replaced by the caller's orderly code: 0 for the outer and
// legacy launchers, TERMINATE for an inner one. Other codes pass unchanged.
int32_t LauncherApp::endedWith(int32_t code, int32_t orderlyCode) {
    if (code != 15) {
        log(Log::INFO, "%s terminated", getName().c_str());
        return code;
    }
    log(Log::WARNING, "%s terminated with exit code 15 - exit code 0 expected!", getName().c_str());
    reportEvent(EVENT_WARNING, EVENT_UNEXPECTED_END, nullptr, false);
    return orderlyCode;
}

void LauncherApp::delayRestartForTest() {
    if (setting("testRestartDelay").isEmpty()) return;
    int32_t delay = digitsValue(setting("testRestartDelay"));
    log(Log::INFO, "Test option '%s' is set: delaying restart by %d seconds...", "testRestartDelay", delay);
    // A text of ten or more digits passes the check in configure but reads as -1 here, so there is
    // no wait.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(delay));
}

// Each round creates a pipe, starts an inner launcher and waits for its exit code, which decides
// about the next round. Failing to start one ends with 4, lack of resources with 2.
int32_t LauncherApp::runOuter() {
    if (!service_.checkInteractive()) return 1;
    printBanner(PRODUCT);
    files_.writePidFile();
    if (isServiceMode()) getAppLog().setConsoleLevel(Log::NONE);
    logOuterSummary();
    int32_t lastCode = 0;
    try {
        while (running_.load()) {
            // The remainder keeps the id between 0 and 2147483646, so it fits an int32_t. It comes
            // from the clock, which gives each round a new pipe name.
            int32_t pipe = static_cast<int32_t>(now() % 2147483647);
            // The pipe must exist before the inner launcher starts, because runInner opens it
            // early and treats a failure as a lost outer launcher.
            ShutdownPipe::create(pipe);
            // -1 marks a clean start; init of the next inner launcher turns it back into 0.
            int32_t handedCount = lastCode == START_CLEAN ? -1 : restartCount_;
            std::vector<util::String> texts;
            texts.push_back(getInnerLauncherPath());
            texts.push_back(util::String("-outerlauncher=") + getExecutablePath());
            texts.push_back(util::String("-outerlauncherversion=") + ownVersion_.toString());
            texts.push_back(util::String("-restartcount=") + util::String::valueOf(handedCount));
            texts.push_back(util::String("-pipeid=") + util::String::valueOf(pipe));
            for (const util::String& argument : processArguments_) texts.push_back(argument);
            std::vector<const char*> arguments;
            // Pointers are taken once texts is complete, since growing the vector could move the
            // strings. The null added afterwards ends the list, and the log loop below stops short
            // of it.
            for (const util::String& text : texts) arguments.push_back(text.c_str());
            arguments.push_back(nullptr);
            log(Log::INFO, "Starting inner launcher %s", getInnerLauncherPath().c_str());
            for (size_t i = 1; i + 1 < arguments.size(); ++i) log(Log::FINEST, "  %s", arguments[i]);
            if (!startChild(getInnerLauncherPath(), arguments.data())) {
                exitCode_ = 4;
                break;
            }
            supervisor_.launcherStarted();
            reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
            installConsoleHandler();
            lastStartTime_ = now();
            int32_t code = supervisor_.waitForChild(false);
            ++startCount_;
            lastCode = code;
            // The settings are read again just when another round is wanted, because the second
            // test is not evaluated after a stop.
            if (!exitCodes_.handleInnerExit(code, supervisor_.process().endedBySignal()) || !reinitialize()) break;
        }
    } catch (const std::exception& e) {
        reportNoResources(e);
        exitCode_ = 2;
    }
    return finishRun();
}

// Runs one child and has no loop; a wish for a restart goes to the outer launcher as the exit
// code. The outer launcher also keeps the pid file, so none is written here.
int32_t LauncherApp::runInner() {
    if (isUnsupportedJava()) {
        logInnerSummary();
        reportUnsupportedJava();
        return TERMINATE;
    }
    printBanner(PRODUCT);
    if (isServiceMode()) getAppLog().setConsoleLevel(Log::NONE);
    int32_t id = 0;
    if (!hasSetting("pipeid")) {
        log(Log::SEVERE, "Could not get pipe id");
    } else {
        id = pipeId();
    }
    log(Log::INFO, "Pipe id is %d", id);
    ShutdownPipe::Handle outerPipe = ShutdownPipe::open(id);
    if (!ShutdownPipe::isValid(outerPipe)) {
        // Without the pipe a stop could not be received, so no child is started. With
        // restartonfailure a count of 0, 1 or 2 asks for another try, and 3 reaches the limit.
        if (!hasSetting("restartonfailure")) return TERMINATE;
        if (restartCount_ <= 2) return RESTART;
        log(Log::SEVERE, "%s", ExitCodeProtocol::RESTART_LIMIT_TEXT);
        return TERMINATE;
    }
    int32_t code = TERMINATE;
    try {
        // The relay is declared before the watchdog and so destroyed after it, which keeps the
        // pointer given to setOutputRelay valid for the watchdog's whole life.
        OutputRelay relay(this, &supervisor_.process(), true, true);
        bool watching = false;
        std::unique_ptr<WatchDog> watchDog = startWatchDog(watching);
        if (!watching) {
            ShutdownPipe::close(outerPipe);
            return TERMINATE;
        }
        if (watchDog) lowerPort_ = watchDog->getPort();
        // The file is deleted after the cleaning, so the request holds for one start. Without it,
        // a restart count of 1 or more also clears the cache, in case its content caused the
        // failure.
        if (files_.hasCleanFile()) {
            files_.cleanOsgiCache();
            files_.deleteCleanFile();
        } else if (restartCount_ >= 1) {
            log(Log::INFO, "Enforce cleaning of OSGI cache because restart count is %d", restartCount_);
            files_.cleanOsgiCache();
        }
        const char* const* arguments = buildChildArguments();
        logInnerSummary();
        if (!startChild(executable_, arguments)) {
            ShutdownPipe::close(outerPipe);
            return TERMINATE;
        }
        // The relay starts when the child is running, as it reads that child's output.
        relay.start(nullptr);
        if (watchDog) watchDog->setOutputRelay(&relay);
        int32_t pid = supervisor_.programStarted();
        reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
        installConsoleHandler();
        // The monitor waits on the pipe for the outer launcher's command and needs the child's pid
        // to act on it, so it is created after the start.
        LauncherMonitor monitor(outerPipe,
                                ShutdownRequester(pid, &supervisor_.process(), supervisor_.shutdownSentMillis()));
        monitor.start();
        if (watchDog) watchDog->watch(&supervisor_.process());
        lastStartTime_ = now();
        int32_t childCode = childExitCode(supervisor_.process(), supervisor_.waitForChild(true));
        bool killed = false;
        // The watchdog is told of the end and answers whether it killed the child, which
        // handleChildExit needs to tell a kill from an ordinary exit code.
        if (watchDog) killed = watchDog->childEnded();
        relay.stop();
        code = exitCodes_.handleChildExit(childCode, killed);
        // A shutdown command outweighs whatever the child's exit code asks for. Otherwise a child
        // that ended with a restart code during a stop would be started again.
        if (monitor.gotShutdownCommand()) code = TERMINATE;
        monitor.stop();
        // The monitor uses the pipe, so it has to be finished before the pipe is closed below.
        monitor.join();
        if (code == RESTART || code == START) delayRestartForTest();
    } catch (const std::exception& e) {
        reportNoResources(e);
        code = TERMINATE;
    }
    ShutdownPipe::close(outerPipe);
    code = endedWith(code, TERMINATE);
    exitCodes_.logLauncherExitCode("Launcher", code);
    return code;
}

// Does the work of both other launchers in one process: it starts the child, judges its exit code
// and loops. Its failure codes are 2 for lack of resources, 3 when the watchdog does not start and
// 4 when the child does not.
int32_t LauncherApp::runLegacy() {
    if (isUnsupportedJava()) {
        buildChildArguments();
        reportUnsupportedJava();
        return 4;
    }
    if (!service_.checkInteractive()) return 1;
    printBanner(PRODUCT);
    files_.writePidFile();
    if (isServiceMode()) getAppLog().setConsoleLevel(Log::NONE);
    try {
        // One relay serves the whole loop and is started and stopped in each round, whereas the
        // watchdog is made anew per round and may get another port.
        OutputRelay relay(this, &supervisor_.process(), true, true);
        while (running_.load()) {
            bool watching = false;
            std::unique_ptr<WatchDog> watchDog = startWatchDog(watching);
            if (!watching) {
                exitCode_ = 3;
                break;
            }
            files_.cleanOsgiCache();
            const char* const* arguments = buildChildArguments();
            logInnerSummary();
            if (!startChild(executable_, arguments)) {
                exitCode_ = 4;
                break;
            }
            relay.start(nullptr);
            if (watchDog) watchDog->setOutputRelay(&relay);
            supervisor_.programStarted();
            reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
            installConsoleHandler();
            if (watchDog) watchDog->watch(&supervisor_.process());
            lastStartTime_ = now();
            int32_t childCode = childExitCode(supervisor_.process(), supervisor_.waitForChild(true));
            bool killed = watchDog ? watchDog->childEnded() : false;
            relay.stop();
            ++startCount_;
            bool again = exitCodes_.handleLegacyExit(childCode, killed);
            // The ini file is read before the next round, so the new watchdog and argument list
            // are built from the fresh settings. The test delay comes after that and follows the
            // new value.
            if (!again || !reinitialize()) break;
            delayRestartForTest();
        }
    } catch (const std::exception& e) {
        reportNoResources(e);
        exitCode_ = 2;
    }
    return finishRun();
}

}  // namespace apps
