#include "launcher/apps/LauncherApp.h"

#include <apr_time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "launcher/apps/LauncherThreads.h"
#include "launcher/apps/OutputRelay.h"
#include "launcher/apps/Updates.h"
#include "launcher/apps/WatchDog.h"
#include "launcher/apputil/DirTools.h"
#include "launcher/apputil/Parameter.h"
#include "launcher/apputil/ShutdownPipe.h"
#include "platform/ConsoleControl.h"
#include "platform/LauncherSystem.h"
#include "util/BuildInfo.h"

namespace apps {

using apputil::ConfValue;
using apputil::Parameter;
using apputil::ShutdownPipe;
using util::Log;

namespace {

const char* const RESTART_LIMIT_TEXT =
    "Restart counter exceeded the maximum of 3 restarts in sequence (time delay between restarts less than 60 "
    "seconds)";

bool isAbsolute(const util::String& path) {
    return path.length() >= 2 && (path.charAt(0) == '/' || path.charAt(0) == '\\' || path.charAt(1) == ':');
}

bool allDigits(const util::String& text) { return !text.isEmpty() && apputil::ConsoleApp::isNumber(text.c_str(), 0); }

// A number of at most nine digits (callers check the range), or -1.
int32_t digitsValue(const util::String& text) {
    if (!allDigits(text) || text.length() > 9) return -1;
    int32_t value = 0;
    return util::String::parseInt(text.c_str(), value) ? value : -1;
}

int32_t logLevelOf(int32_t eventType) {
    switch (eventType) {
        case LauncherApp::EVENT_SUCCESS: return Log::FINE;
        case LauncherApp::EVENT_ERROR: return Log::SEVERE;
        case LauncherApp::EVENT_WARNING: return Log::WARNING;
        default: return Log::INFO;
    }
}

util::String temporaryDirectory() {
    const char* value = std::getenv("TMPDIR");
    util::String directory(value != nullptr && value[0] != '\0' ? value : "/tmp");
    while (directory.length() > 1 && directory.endsWith("/")) directory = directory.substring(0, directory.length() - 1);
    return directory;
}

}  // namespace

LauncherApp::LauncherApp(int32_t kind, const char* name, int argc, const char* const* argv)
    : apputil::WindowsService(name, argc, argv), kind_(kind), argc_(argc), argv_(argv) {
    setServiceMode(false);
    child_ = std::make_unique<util::AprProcess>(&getAppLog(), nullptr);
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
    getConfiguration().addMultiValueKey("-add-opens");
    getConfiguration().addMultiValueKey("-add-modules");
}

LauncherApp::~LauncherApp() {
    if (isServiceMode() && !getLastError().isEmpty() && exitCode_ == 1) {
        reportEvent(EVENT_ERROR, EVENT_FATAL, getLastError().c_str(), false);
    }
    if (!isQuiet() && userHomeMode_ && !getLastError().isEmpty()) {
        std::fprintf(stderr, "Starting %s failed\n%s\n", getName().c_str(), getLastError().c_str());
    }
    platform::console::removeControlHandler();
}

LauncherApp* LauncherApp::instance() { return dynamic_cast<LauncherApp*>(apputil::ConsoleApp::getInstance()); }

int64_t LauncherApp::now() { return apr_time_now(); }

void LauncherApp::defineParameters() {
    apputil::CommandLine& c = getCommandLine();
    util::String iniHelp;
    iniHelp.format("ini file to use, default is %s.ini\nA value of 'ignore' will skip reading the ini file.",
                   getBaseName().c_str());
    const char* outerHelp = "Used by the outer launcher for bootstrapping the inner launcher.\nCommand line argument only.";
    const char* multiHelp = "Can be specified multiple times.\nCommand line arguments only.";
    c.addParameter(new Parameter("basedir", "Set working directory for application", " <dir>", nullptr));
    c.addParameter(new Parameter("logdir", "Override default log directory (command line argument only)", " <dir>", nullptr));
    auto* libdir = new Parameter("libdir",
                                 "Path to tools/lib directory, either absolute or relative\nto 'basedir' (default: ../tools/lib)",
                                 " <path>", nullptr);
    libdir->setHidden(true);
    c.addParameter(libdir);
    c.addParameter(new Parameter("ini", iniHelp.c_str(), " <config>", nullptr));
    c.addParameter(new Parameter("timeout",
                                 "Timeout value for watchdog feature, 0 turns the watchdog off.\nDefault value: 180, valid "
                                 "value range [30..86400] sec",
                                 " <sec>", nullptr));
    c.addParameter(new Parameter("watchdogaddress", "IP address to be used for watchdog feature", " 127.0.0.1", nullptr));
    c.addParameter(new Parameter("portrange",
                                 "Port range to be used by watchdog feature\nBy default a port within range 50000:65535 is used",
                                 " <n>[:<m>]", nullptr));
    c.addParameter(new Parameter("vm", "The Java VM to be used for launching the application", " <javaVM>", nullptr));
    c.addParameter(new Parameter("startup",
                                 "The startup jar to execute. The default is to find the\nplugins/org.eclipse.equinox.launcher "
                                 "jar with the highest\nversion number.",
                                 " <startup.jar>", nullptr));
    c.addParameter(new Parameter("ea",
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
    c.addParameter(new Parameter("exec",
                                 "Name/path of executable for launching an arbitrary application\n(used instead of -vm, "
                                 "bypasses some Java/OSGi related checks)",
                                 " <executable>", nullptr));
    c.addParameter(new Parameter("gracetimeout",
                                 "Timeout in seconds the native watchdog will wait for graceful\nshutdown of launched "
                                 "application. Default value is 300s.",
                                 nullptr));
    c.addParameter(new Parameter("restartonfailure",
                                 "Perform a restart if VM terminates unexpectedly\n(usually set in the ini file)", nullptr));
    c.addParameter(new Parameter("maxXmx",
                                 "Allows to specify a maximum heap space allowed to be used by\nthe VM. If -Xmx is set to a "
                                 "higher value, it will be reduced\nto this limit. Default limit is \"14G\"",
                                 "=<size>k|M|G", nullptr));
    c.addParameter(new Parameter("l", "Abbreviation for -loglevel", nullptr));
    c.addParameter(new Parameter("-launcher.suppressErrors", "Suppress any error output that requires user interaction", nullptr));
    c.addParameter(new Parameter("nodump", "Suppress stack trace generation before terminating application", nullptr));
    c.addParameter(new Parameter("noping",
                                 "Suppress pings being sent from application to native launcher\ncausing native launcher to "
                                 "restart the application",
                                 nullptr));
    c.addParameter(new Parameter("noshutdown",
                                 "Suppress sending the shutdown command, causing native launcher\nto kill the application",
                                 nullptr));
    c.addParameter(new Parameter("norestart",
                                 "Do not restart, even if 'restartonfailure' is set (option used\nfor testing purposes only)",
                                 nullptr));
    c.addParameter(new Parameter("testsocketreconnect", "Test watchdog socket reconnect every 5 ping events", nullptr));
    c.addParameter(new Parameter("testRestartDelay",
                                 "Test option for delayed restart, delay restart by n seconds\n(for testing purposes only)",
                                 "=<n>", nullptr));
    c.addParameter(new Parameter("legacylauncher",
                                 "Run the launcher in legacy mode. Bootstrapping is disabled.\nCommand line argument only.",
                                 nullptr));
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

const char* LauncherApp::defaultValue(const char* /*name*/) { return nullptr; }

bool LauncherApp::addOpenFilesOption() { return applyOption("openfiles", ConfValue::APPLICATION); }

bool LauncherApp::applyOption(const char* name, int32_t type, const char* defaultText, char prefix, char separator) {
    return mergeSetting(name, type, defaultText, prefix, separator);
}

const util::String& LauncherApp::setting(const char* key) {
    const ConfValue* entry = getConfiguration().find(key);
    return entry != nullptr ? entry->getValue() : emptyText_;
}

bool LauncherApp::hasSetting(const char* key) { return getConfiguration().contains(key); }

void LauncherApp::addSetting(const char* key, const char* value, int32_t type, char prefix, char separator) {
    ConfValue entry(key, value, type, nullptr, prefix, separator);
    getConfiguration().setValue(entry, false);
}

bool LauncherApp::fail(const char* format, ...) {
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    util::String::vformatInto(text, sizeof(text), format, args);
    va_end(args);
    error("%s", text);
    exitCode_ = 1;
    return false;
}

bool LauncherApp::isLegacy() const {
    return const_cast<LauncherApp*>(this)->getCommandLine().has("legacylauncher");
}

bool LauncherApp::isInner() const {
    return !isLegacy() && const_cast<LauncherApp*>(this)->getCommandLine().has("outerlauncher");
}

const char* LauncherApp::modeName() const {
    if (isLegacy()) return "legacy - no bootstrapping";
    return isInner() ? "inner launcher" : "outer launcher";
}

const util::String& LauncherApp::instanceDirectory() { return setting("InstanceDirectory"); }

int32_t LauncherApp::pipeId() {
    int32_t id = 0;
    return util::String::parseInt(setting("pipeid").c_str(), id) ? id : 0;
}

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
    for (int i = 1; i < argc && argv != nullptr; ++i) processArguments_.emplace_back(argv[i]);
    innerLauncherPath_ = ownPath_;
    if (!initialize(argc, argv)) {
        exitCode_ = getFailed();
        return false;
    }
    const ConfValue* instance = getCommandLine().find("instance");
    if (instance != nullptr) {
        instanceName_ = instance->getValue();
        instanceName_.toLowerCase();
    }
    for (const char* key : {"outerlauncher", "outerlauncherversion", "restartcount", "pipeid", "legacylauncher"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return fail("Failed to store option %s", key);
    }
    // The log file before the first line is written; the ini file may move it (below).
    setupLogFile(nullptr);
    const ConfValue* restartCount = getCommandLine().find("restartcount");
    if (restartCount != nullptr) {
        int32_t count = 0;
        util::String::parseInt(restartCount->getValue().c_str(), count);
        restartCount_ = count;
        if (count < 0) {
            log(Log::INFO, "Initialize restart count with 0 and fake EC_RESTART_NEW");
            restartCount_ = 0;
            exitCode_ = CHILD_RESTART_NEW;
        }
        log(Log::INFO, "Restart count is %d", restartCount_);
    }
    if (isInner()) addSetting("Dcom.quorvanel.launcher.physical", ownPath_.c_str(), ConfValue::VM_ARGUMENTS);
    if (handleServiceCommand()) return false;
    const ConfValue* server = getCommandLine().find("server");
    if (kind_ != 3 && server != nullptr && !server->getValue().isEmpty()) {
        return fail("Java VM option -server must not have a value (unexpected value: %s)", server->getValue().c_str());
    }
    util::String ini = iniFilePath();
    if (ini.isEmpty()) return fail("No configuration file");
    if (!getConfiguration().readFromFile(ini.c_str(), true)) {
        setupLogFile(nullptr);
        const util::String& text = getConfiguration().getErrorText();
        return fail("%s", text.isEmpty() ? "Failed to read configuration file" : text.c_str());
    }
    if (!setupLogFile(nullptr)) return false;
    if (!configure()) {
        exitCode_ = 1;
        return false;
    }
    const util::String& baseDir = setting("BasedirAbsolute");
    if (!apputil::DirTools::exists(baseDir.c_str())) return fail("Base directory (basedir) does  not exist: %s", baseDir.c_str());
    const util::String& instanceDir = instanceDirectory();
    apr_status_t status = apputil::DirTools::mkdir(instanceDir.c_str());
    if (status != APR_SUCCESS) {
        char reason[256];
        fail("Failed to create instance directory (%s): %s", instanceDir.c_str(),
             apr_strerror(status, reason, sizeof(reason)));
        exitCode_ = static_cast<int32_t>(status);
        return false;
    }
    child_->setWorkingDirectory(baseDir.c_str());
    if (!afterConfigure()) return false;
    finalizeArguments();
    return true;
}

util::String LauncherApp::iniFilePath() { return getConfigurationFile(); }

bool LauncherApp::handleServiceCommand() {
    setServiceMode(false);
    const ConfValue* command = getCommandLine().find("service");
    if (command == nullptr) command = getCommandLine().find("s");
    if (command == nullptr || isInner()) return false;
    for (const char* key : {"servicename", "servicedescription"}) {
        if (!hasSetting(key)) applyOption(key, ConfValue::APPLICATION);
    }
    if (!setting("servicedescription").isEmpty()) setDescription(setting("servicedescription").c_str());
    setServiceName(instanceName_.c_str());
    if (!setting("servicename").isEmpty()) overrideServiceName(setting("servicename").c_str());
    const util::String value = command->getValue();
    const char* name = getServiceName().c_str();
    if (value.isEmpty()) {
        setServiceMode(true);
        return false;
    }
    if (value.equals("install")) {
        if (allowServiceInstall()) {
            util::TypedLinkedList<ConfValue> extra;
            for (ConfValue* entry = getCommandLine().first(); entry != nullptr; entry = getCommandLine().next()) {
                const util::String& key = entry->getKey();
                if (key.equals("instance") || key.equals("service") || key.equals("s") || key.equals("servicename")) continue;
                extra.add(*entry);
            }
            if (install(extra)) std::printf("Service \"%s\" installed successfully.\n", name);
        } else {
            setFailed(1);
        }
    } else if (value.equals("uninstall")) {
        if (uninstall(nullptr)) std::printf("Service \"%s\" uninstalled.\n", name);
    } else if (value.equals("uninstallall")) {
        uninstallAll();
    } else if (value.equals("start")) {
        std::vector<util::String> texts;
        for (ConfValue* entry = getCommandLine().first(); entry != nullptr; entry = getCommandLine().next()) {
            if (entry->getKey().equals("service") || entry->getKey().equals("s")) continue;
            texts.push_back(util::String("-") + entry->getKey());
            if (!entry->getValue().isEmpty()) texts.push_back(entry->getValue());
        }
        std::vector<const char*> arguments;
        for (const util::String& text : texts) arguments.push_back(text.c_str());
        std::printf("The \"%s\" service is starting...\n", name);
        if (start(static_cast<int>(arguments.size()), arguments.data())) {
            std::printf("The \"%s\" service was started successfully.\n", name);
        }
    } else if (value.equals("stop")) {
        if (stop(nullptr)) std::printf("The \"%s\" service was stopped successfully.\n", name);
    } else if (value.equals("list")) {
        list();
    } else if (value.equals("listall")) {
        listAll();
    } else {
        fail("Unkown service command detected: %s", value.c_str());
        setFailed(1);
    }
    std::fflush(stdout);
    exitCode_ = getFailed();
    return true;
}

bool LauncherApp::setupLogFile(const char* directory) {
    applyOption("logdir", ConfValue::APPLICATION);
    util::String logDir = setting("logdir");
    if (!logDir.isEmpty()) {
        if (!isAbsolute(logDir)) logDir = getExecutableDirectory() + "/" + logDir;
        if (!logDir.endsWith("/") && !logDir.endsWith("\\")) logDir.append("/");
    } else {
        util::String base = directory != nullptr ? util::String(directory) : getExecutableDirectory();
        util::String name = kind_ == 2 ? util::String("server") : getShortName();
        name.toLowerCase();
        logDir = base + "/log/" + name + "/";
        if (!instanceName_.isEmpty()) {
            logDir.append(instanceName_).append("/");
        } else if (kind_ == 3) {
            logDir.append(getName()).append("/");
        }
    }
    logDirectory_ = logDir;
    util::String file = logDir;
    if (isInner()) file.append("Inner");
    file.append(getShortName()).append("Launcher.log");
    bool moved = !getLogFile().equals(file);
    setLogFile(file);
    addSetting("LogFile", file.c_str(), ConfValue::INTERNAL);
    if (moved && isBannerWritten()) getAppLog().setFile(false, file, LOG_FILE_SIZE, true, true);
    applyOption("loglevel", ConfValue::APPLICATION);
    if (!setting("loglevel").isEmpty() && !setLogLevel(setting("loglevel").c_str())) {
        exitCode_ = 1;
        return false;
    }
    return true;
}

bool LauncherApp::setupBaseDir() {
    if (!applyOption("basedir", ConfValue::APPLICATION, defaultValue("basedir"))) return false;
    const util::String& value = setting("basedir");
    // An absolute basedir stands for itself; only a relative one is below the program.
    util::String absolute = isAbsolute(value) ? value : getExecutableDirectory() + "/" + value;
    addSetting("BasedirAbsolute", absolute.c_str(), ConfValue::INTERNAL);
    if (!applyOption("libdir", ConfValue::APPLICATION)) return false;
    util::String instanceDir = absolute;
    if (!instanceName_.isEmpty()) instanceDir.append("/instances/").append(instanceName_);
    addSetting("InstanceDirectory", instanceDir.c_str(), ConfValue::INTERNAL);
    return true;
}

bool LauncherApp::selectExecutable() {
    if (!applyOption("exec", ConfValue::APPLICATION)) return false;
    if (!setting("exec").isEmpty()) {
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
        if (!apputil::DirTools::exists(candidate.c_str())) {
            return fail("JAVA_HOME not initialized properly, executable does not exist: %s", candidate.c_str());
        }
        addSetting("vm", candidate.c_str(), ConfValue::APPLICATION);
    }
    if (setting("vm").isEmpty()) {
        return fail("Could not find Java VM for execution, use -vm argument or set %s properly.", "JAVA_HOME");
    }
    executable_ = setting("vm");
    detectJavaVersion(executable_);
    return true;
}

bool LauncherApp::configure() {
    if (instanceName_.isEmpty() && hasSetting("instance")) {
        instanceName_ = setting("instance");
        instanceName_.toLowerCase();
    }
    if (!setupBaseDir()) return false;
    setupUpdates();
    if (!applyOption("frontend", PASS_THROUGH)) return false;
    if (kind_ == 1 && hasSetting("frontend")) kind_ = 2;
    if (!applyOption("pidfile", ConfValue::APPLICATION) || !applyOption("interactive", ConfValue::APPLICATION)) {
        return false;
    }
    if (hasSetting("interactive")) interactiveAllowed_ = true;
    if (isOuter()) return true;
    if (!applyOption("portoffset", ConfValue::APPLICATION)) return false;
    if (!selectExecutable()) return false;
    if (javaMode_ && (!selectStartupJar() || !setupOsgiConfiguration())) return false;
    if (!applyListenOptions()) return false;
    for (const char* key : {"restartonfailure", "osgicleanonrestart", "testRestartDelay"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return false;
    }
    const util::String& delay = setting("testRestartDelay");
    if (hasSetting("testRestartDelay") && !delay.isEmpty() && !allDigits(delay)) {
        return fail("Invalid value for '%s', argument value must be numeric: %s", "testRestartDelay", delay.c_str());
    }
    if (!applyOption("client", ConfValue::VM_ARGUMENTS)) return false;
    const ConfValue* server = getCommandLine().find("server");
    if (server != nullptr) {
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
    if (javaMode_ && !applyJavaVmArguments()) return false;
    if (!limitHeap() || !afterHeapLimit()) return false;
    addSetting("Dcom.quorvanel.launcher.version", ownVersion_.toString().c_str(), ConfValue::VM_ARGUMENTS);
    addSetting("Dcom.quorvanel.outer.launcher.version", outerVersion().toString().c_str(), ConfValue::VM_ARGUMENTS);
    return true;
}

bool LauncherApp::applyWatchdogOptions() {
    applyOption("watchdogaddress", ConfValue::APPLICATION);
    if (!setting("watchdogaddress").isEmpty()) {
        addSetting("Dcom.quorvanel.diagnostics.WatchDogAddress", setting("watchdogaddress").c_str(), ConfValue::VM_ARGUMENTS);
    } else {
        addSetting("watchdogaddress", "127.0.0.1", ConfValue::APPLICATION);
    }
    applyOption("portrange", ConfValue::APPLICATION);
    const util::String range = setting("portrange");
    if (!range.isEmpty()) {
        int32_t colon = range.indexOf(':');
        util::String lower = colon >= 0 ? range.substring(0, colon) : range;
        int32_t low = digitsValue(lower);
        if (!ConsoleApp::isNumber(range.c_str(), ':') || low < 1000 || low > 65535 ||
            (colon >= 0 && range.indexOf(':', colon + 1) >= 0)) {
            return fail("Invalid value for watchdog portrange specified: %s", range.c_str());
        }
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
        if (!(seconds == 0 || seconds == 17 || (seconds >= 30 && seconds <= 86400))) {
            return fail("Invalid value for watchdog timeout specified: %s", text.c_str());
        }
        watchdogTimeout_ = seconds;
    }
    addSetting("Dcom.quorvanel.diagnostics.WatchDogTimeout", util::String::valueOf(watchdogTimeout_).c_str(),
               ConfValue::VM_ARGUMENTS);
    applyOption("gracetimeout", ConfValue::APPLICATION);
    if (hasSetting("gracetimeout")) {
        const util::String text = setting("gracetimeout");
        int32_t seconds = digitsValue(text);
        if (seconds < 0 || seconds > 86400) return fail("Invalid value for gracetimeout specified: %s", text.c_str());
        graceTimeout_ = seconds;
    }
    return true;
}

bool LauncherApp::applyTestOptions() {
    for (const char* key : {"nodump", "noshutdown", "noping", "norestart", "testsocketreconnect"}) {
        if (!applyOption(key, ConfValue::APPLICATION)) return false;
    }
    if (hasSetting("noping")) addSetting("Dcom.quorvanel.diagnostics.WatchdogTestFlag", "1", ConfValue::VM_ARGUMENTS);
    return true;
}

bool LauncherApp::copyPassThroughOptions() {
    for (ConfValue* entry = getCommandLine().first(); entry != nullptr; entry = getCommandLine().next()) {
        if (entry->getSection() == PASS_THROUGH) getConfiguration().setValue(*entry, false);
    }
    return true;
}

bool LauncherApp::reinitialize() {
    util::String ini = iniFilePath();
    if (!getConfiguration().readFromFile(ini.c_str(), true)) {
        const util::String& text = getConfiguration().getErrorText();
        return fail("%s", text.isEmpty() ? "Failed to read configuration file" : text.c_str());
    }
    if (!configure()) return false;
    child_->setWorkingDirectory(setting("BasedirAbsolute").c_str());
    return true;
}

void LauncherApp::appendArgument(ConfValue& entry) {
    util::String text;
    if (entry.getPrefix() != 0) text.append(entry.getPrefix());
    text.append(entry.getKey());
    if (!entry.getValue().isEmpty()) {
        if (entry.getSeparator() != 0) {
            text.append(entry.getSeparator()).append(entry.getValue());
            argumentTexts_.push_back(text);
        } else {
            argumentTexts_.push_back(text);
            argumentTexts_.push_back(entry.getValue());
        }
    } else {
        argumentTexts_.push_back(text);
    }
}

const char* const* LauncherApp::buildChildArguments() {
    argumentTexts_.clear();
    argumentVector_.clear();
    argumentTexts_.push_back(executable_);
    apputil::AppConfig& config = getConfiguration();
    if (javaMode_) {
        for (ConfValue* e = config.firstInSection(ConfValue::VM_ARGUMENTS); e != nullptr;
             e = config.nextInSection(ConfValue::VM_ARGUMENTS)) {
            if (e->getKey().equals("installplugin") && startCount_ > 0) continue;
            appendArgument(*e);
        }
        ConfValue* jar = config.find("jar");
        if (jar != nullptr) {
            argumentTexts_.push_back(util::String("-jar"));
            argumentTexts_.push_back(jar->getValue());
        }
        for (ConfValue* e = config.firstInSection(ConfValue::JAVA_APPLICATION); e != nullptr;
             e = config.nextInSection(ConfValue::JAVA_APPLICATION)) {
            if (!e->getKey().equals("jar")) appendArgument(*e);
        }
    }
    for (int32_t type : {PASS_THROUGH, CHILD_ARGUMENT}) {
        for (ConfValue* e = config.firstInSection(type); e != nullptr; e = config.nextInSection(type)) appendArgument(*e);
    }
    for (const util::String& text : argumentTexts_) argumentVector_.push_back(text.c_str());
    argumentVector_.push_back(nullptr);
    return argumentVector_.data();
}

void LauncherApp::logArguments() {
    for (size_t i = 0; i < argumentTexts_.size(); ++i) log(Log::FINEST, "  %s", argumentTexts_[i].c_str());
}

bool LauncherApp::writePidFile() {
    pidFilePath_.clear();
    if (userHomeMode_) return false;
    util::String path = setting("pidfile");
    if (path.isEmpty()) {
        util::String directory = temporaryDirectory();
        if (!apputil::DirTools::exists(directory.c_str())) return false;
        path = directory + "/" + getBaseName();
        if (!instanceName_.isEmpty()) path.append(".").append(instanceName_);
        path.append(".pid");
    }
    util::String text;
    text.format("%d\n", platform::launcher::currentProcessId());
    // Not through a link: the temporary directory is shared with other accounts.
    if (!platform::launcher::writeFileNoFollow(path.c_str(), text.c_str())) {
        log(Log::FINE, "Failed to create pid file: %s", path.c_str());
        return false;
    }
    pidFilePath_ = path;
    return true;
}

void LauncherApp::deletePidFile() {
    if (!pidFilePath_.isEmpty()) platform::launcher::removeFile(pidFilePath_.c_str());
}

void LauncherApp::reportEvent(int32_t type, int32_t eventId, const char* text, bool logIt) {
    if (text != nullptr && logIt) log(logLevelOf(type), "%s", text);
    if (!isServiceMode()) return;
    if (text == nullptr) {
        WindowsService::reportEvent(type, eventId, getServiceName().c_str());
        return;
    }
    util::String full(text);
    full.append("\nFor detailed diagnosis please refer to the log files located at: <file:///")
        .append(logDirectory_)
        .append(">");
    WindowsService::reportEvent(type, eventId, getServiceName().c_str(), full.c_str());
}

void LauncherApp::logInnerSummary() {
    log(Log::INFO, "Launcher configuration summary for %s:", getName().c_str());
    log(Log::INFO, "  Mode: %s", modeName());
    log(Log::INFO, "  Logical Launcher: %s", getExecutablePath().c_str());
    log(Log::INFO, "  Physical Launcher: %s", ownPath_.c_str());
    if (javaMode_) {
        log(Log::INFO, "  Java VM:  %s", executable_.c_str());
        if (javaMajorVersion_ > 0) {
            log(Log::INFO, "  Java version: %s%s", setting("java.version").c_str(), java64Bit_ ? " 64-Bit" : " 32-Bit");
        } else {
            log(Log::WARNING, "  Java version could not be detected!");
        }
        if (hasSetting("jar")) log(Log::INFO, "  Startup jar: %s", setting("jar").c_str());
    } else {
        log(Log::INFO, "  Executable: %s", executable_.c_str());
    }
    log(Log::INFO, "  Working directory:  %s", setting("BasedirAbsolute").c_str());
    log(Log::INFO, "  Configuration file: %s", getConfigurationFile().c_str());
    if (!pidFilePath_.isEmpty()) log(Log::INFO, "  Pid file: %s", pidFilePath_.c_str());
    if (watchdogTimeout_ != 0) {
        log(Log::INFO, "  Native watchdog enabled, port: %d, timeout: %d sec (timeout for graceful shutdown: %d sec)",
            lowerPort_, watchdogTimeout_, graceTimeout_);
    } else {
        log(Log::INFO, "  Native watchdog feature turned off");
    }
    if (getAppLog().isLoggable(Log::FINEST)) {
        getConfiguration().logSettings(&getAppLog(), ConfValue::APPLICATION);
        log(Log::FINEST, "  Command line arguments:");
        for (size_t i = 1; i < argumentTexts_.size(); ++i) log(Log::FINEST, "    %s", argumentTexts_[i].c_str());
        getConfiguration().logSettings(&getAppLog(), ConfValue::INTERNAL);
    }
    if (getAppLog().isLoggable(Log::CONFIG)) {
        util::String line("Command line:");
        for (size_t i = 1; i < argumentTexts_.size(); ++i) {
            bool quote = argumentTexts_[i].indexOf(' ') >= 0;
            line.append(quote ? " \"" : " ").append(argumentTexts_[i]).append(quote ? "\"" : "");
        }
        log(Log::CONFIG, "%s", line.c_str());
    }
}

void LauncherApp::logOuterSummary() {
    log(Log::INFO, "Launcher configuration summary for %s:", getName().c_str());
    log(Log::INFO, "  Mode: %s", modeName());
    log(Log::INFO, "  Launcher: %s", getExecutablePath().c_str());
    log(Log::INFO, "  Configuration file: %s", getConfigurationFile().c_str());
    if (!pidFilePath_.isEmpty()) log(Log::INFO, "  Pid file: %s", pidFilePath_.c_str());
    log(Log::INFO, "  Native watchdog will not be started by outer launcher. Check inner launcher log file.");
}

void LauncherApp::cleanOsgiCache() {
    if (userHomeMode_) return;
    const util::String& cache = setting("OSGIConfigCache");
    if (cache.isEmpty()) return;
    log(Log::INFO, "Cleaning OSGI cache: %s", cache.c_str());
    apputil::DirTools::removeTree(cache.c_str());
}

void LauncherApp::cleanPluginsCache() {
    const util::String& directory = instanceDirectory();
    if (directory.isEmpty()) return;
    util::String plugins = directory + "/conf/sensors/plugins";
    log(Log::FINE, "Cleaning collector plugins cache: %s", plugins.c_str());
    if (apputil::DirTools::exists(plugins.c_str())) apputil::DirTools::removeTree(plugins.c_str());
}

// ---------------------------------------------------------------------------------------------
// Updates and clean files.

void LauncherApp::setupUpdates() {
    if (isLegacy()) {
        applyLegacyUpdate();
        return;
    }
    logUpdates();
    if (isInner()) {
        applyActiveUpdate();
    } else {
        findLauncherInUpdate();
    }
}

void LauncherApp::logUpdates() {
    UpdateList list(instanceDirectory());
    list.scan();
    list.log(&getAppLog());
}

void LauncherApp::findLauncherInUpdate() {
    innerLauncherPath_ = ownPath_;
    util::String fileName = ownPath_.substring(ownPath_.lastIndexOf('/') + 1);
    UpdateManager updates(instanceDirectory(), ownVersion_, getBaseName(), fileName);
    if (!updates.hasActiveUpdate()) return;
    log(Log::INFO, "newest active update is %s", updates.newestActiveUpdate().version().toString().c_str());
    if (!updates.hasLauncher()) {
        log(Log::INFO, "No launcher found in update.");
        return;
    }
    if (!isTrustedPath(updates.updatesDirectory(), updates.launcherPath(), &getAppLog())) return;
    innerLauncherPath_ = updates.launcherPath();
    log(Log::INFO, "Launcher found in update: %s", innerLauncherPath_.c_str());
}

void LauncherApp::applyActiveUpdate() {
    UpdateManager updates(instanceDirectory(), outerVersion(), getBaseName(), util::String());
    if (!updates.hasActiveUpdate()) return;
    util::String version = updates.newestActiveUpdate().version().toString();
    log(Log::INFO, "newest active update is %s", version.c_str());
    addSetting("Dcom.quorvanel.launcher.active.update", version.c_str(), ConfValue::VM_ARGUMENTS);
    if (!updates.hasUpdateIni()) return;
    UpdateIni ini;
    if (!ini.load(updates.updateIniPath(), &getAppLog())) return;
    // An ini that changes the program to start is only taken from a place no other account can write.
    if (ini.touches("exec") && !isTrustedPath(updates.updatesDirectory(), updates.updateIniPath(), &getAppLog())) return;
    ini.apply(getConfiguration(), &getAppLog());
}

void LauncherApp::applyLegacyUpdate() {
    UpdateList list(instanceDirectory());
    list.scan();
    list.log(&getAppLog());
    util::Version own;
    if (!parseVersion(util::String(getVersion()), own)) {
        log(Log::SEVERE, "cannot determine the version from version info '%s'", getVersion());
        return;
    }
    UpdateManager updates(instanceDirectory(), own, getBaseName(), util::String());
    if (!updates.hasActiveUpdate()) return;
    util::String version = updates.newestActiveUpdate().version().toString();
    log(Log::INFO, "newest active update is %s", version.c_str());
    addSetting("Dcom.quorvanel.launcher.active.update", version.c_str(), ConfValue::VM_ARGUMENTS);
    if (!updates.hasUpdateIni()) return;
    util::String path = updates.updateIniPath();
    apputil::AppConfig probe(nullptr);
    if (probe.readFromFile(path.c_str(), true) && probe.contains("exec") &&
        !isTrustedPath(updates.updatesDirectory(), path, &getAppLog())) {
        return;
    }
    log(Log::INFO, "merging entries from ini file %s", path.c_str());
    getConfiguration().readFromFile(path.c_str(), true);
}

const char* LauncherApp::cleanFileName() const {
    switch (kind_) {
        case 1:
        case 3: return ".clean";
        case 2: return ".frontend.clean";
        case 4: return ".analysis.clean";
        default: return nullptr;
    }
}

bool LauncherApp::hasCleanFile() {
    const char* name = cleanFileName();
    return name != nullptr && CleanFile(instanceDirectory(), &getAppLog()).exists(name);
}

bool LauncherApp::deleteCleanFile() {
    const char* name = cleanFileName();
    return name != nullptr && CleanFile(instanceDirectory(), &getAppLog()).remove(name);
}

// ---------------------------------------------------------------------------------------------
// Run loops and the exit-code protocol.

int LauncherApp::run() {
    if (isLegacy()) {
        exitCode_ = runLegacy();
    } else if (isOuter()) {
        exitCode_ = runOuter();
    } else {
        exitCode_ = runInner();
    }
    return exitCode_;
}

void LauncherApp::logLauncherExitCode(const char* role, int32_t code) {
    switch (code) {
        case RESTART: log(Log::INFO, "%s exit code: RESTART(%d)", role, code); break;
        case START: log(Log::INFO, "%s exit code: START(%d)", role, code); break;
        case START_CLEAN: log(Log::INFO, "%s exit code: START_CLEAN(%d)", role, code); break;
        case TERMINATE: log(Log::INFO, "%s exit code: TERMINATE(%d)", role, code); break;
        default: log(Log::INFO, "%s exit code: %d", role, code); break;
    }
}

bool LauncherApp::checkInteractive() {
    if (isServiceMode() || interactiveAllowed_) return true;
    return fail("\"%s\" cannot be started interactively. Please use the Service Control Manager (Control "
                "Panel/Administrative Tools/Services) to start this service.",
                getServiceName().c_str());
}

int32_t LauncherApp::childExitCode(const util::AprProcess& process, int32_t waited) {
    if (process.endedBySignal() && waited == 128 + platform::launcher::SIGNAL_INTERRUPT) return util::AprProcess::STATUS_CONTROL_C_EXIT;
    return waited;
}

bool LauncherApp::consoleControlHandler(int32_t event) {
    LauncherApp* app = instance();
    if (app == nullptr) return false;
    switch (event) {
        case platform::console::CTRL_C: app->log(Log::FINE, "Ctrl-C event received"); return true;
        case platform::console::CTRL_BREAK: app->log(Log::INFO, "Ctrl-Break event received"); return true;
        case platform::console::CLOSE: {
            app->log(Log::INFO, "Ctrl-Close event (%d) received", event);
            int32_t pid = app->currentPid_.load();
            if (pid > 0) app->sendChildShutdown(pid);
            return false;
        }
        default: return false;
    }
}

void LauncherApp::installConsoleHandler() {
    if (platform::console::setControlHandler(&LauncherApp::consoleControlHandler) != 0) {
        log(Log::WARNING, "Could not set control handler");
    }
}

void LauncherApp::onStop() {
    running_.store(false);
    int32_t pid = currentPid_.load();
    if (pid > 0 && !sendChildShutdown(pid)) {
        child_->sendSignal(platform::launcher::SIGNAL_TERMINATE);
        log(Log::WARNING, "Process %d terminated", pid);
    }
    WindowsService::onStop();
}

bool LauncherApp::requestChildShutdown(int32_t processId) {
    if (ShutdownPipe::sendShutdown(processId)) return true;
    // The console's Ctrl-C, sent to the child alone.
    return platform::launcher::sendSignal(processId, platform::launcher::SIGNAL_INTERRUPT);
}

bool LauncherApp::sendChildShutdown(int32_t processId) {
    if (!ShutdownPipe::sendShutdownIfRead(processId)) return false;
    int64_t none = 0;
    shutdownSentMillis_.compare_exchange_strong(none, steadyMillis());
    return true;
}

int32_t LauncherApp::waitForChild(bool programChild) {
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
            log(Log::WARNING, "Terminating process %d", child_->getPid());
            child_->sendSignal(platform::launcher::SIGNAL_TERMINATE);
        }
    }
    return child_->getExitCode();
}

bool LauncherApp::handleInnerExit(int32_t code) {
    exitCode_ = code;
    logLauncherExitCode("Inner Launcher", code);
    if (!running_.load()) {
        exitCode_ = 0;
        return false;
    }
    switch (code) {
        case RESTART: ++restartCount_; return true;
        case START:
        case START_CLEAN: restartCount_ = 0; return true;
        case TERMINATE: exitCode_ = 0; return false;
        default: log(Log::SEVERE, "Terminating on inner launcher exit code: %d\n", code); return false;
    }
}

int32_t LauncherApp::runOuter() {
    if (!checkInteractive()) return 1;
    printBanner(PRODUCT);
    writePidFile();
    if (isServiceMode()) getAppLog().setConsoleLevel(Log::NONE);
    logOuterSummary();
    int32_t lastCode = 0;
    try {
        while (running_.load()) {
            int32_t pipe = static_cast<int32_t>(now() % 2147483647);
            ShutdownPipe::create(pipe);
            int32_t handedCount = lastCode == START_CLEAN ? -1 : restartCount_;
            std::vector<util::String> texts;
            texts.push_back(innerLauncherPath_);
            texts.push_back(util::String("-outerlauncher=") + getExecutablePath());
            texts.push_back(util::String("-outerlauncherversion=") + ownVersion_.toString());
            texts.push_back(util::String("-restartcount=") + util::String::valueOf(handedCount));
            texts.push_back(util::String("-pipeid=") + util::String::valueOf(pipe));
            for (const util::String& argument : processArguments_) texts.push_back(argument);
            std::vector<const char*> arguments;
            for (const util::String& text : texts) arguments.push_back(text.c_str());
            arguments.push_back(nullptr);
            log(Log::INFO, "Starting inner launcher %s", innerLauncherPath_.c_str());
            for (size_t i = 1; i + 1 < arguments.size(); ++i) log(Log::FINEST, "  %s", arguments[i]);
            if (child_->start(innerLauncherPath_.c_str(), arguments.data(), nullptr) != APR_SUCCESS) {
                fail("%s \"%s\" - %s", child_->getErrorMessage().c_str(), innerLauncherPath_.c_str(),
                     child_->getErrorDetail().c_str());
                reportEvent(EVENT_ERROR, EVENT_START_FAILED, nullptr, false);
                exitCode_ = 4;
                break;
            }
            currentPid_.store(child_->getPid());
            reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
            installConsoleHandler();
            int32_t code = waitForChild(false);
            currentPid_.store(0);
            ++startCount_;
            lastCode = code;
            if (!handleInnerExit(code) || !reinitialize()) break;
        }
    } catch (const std::exception& e) {
        fail("%s failed to startup for lack of system resources (%s)", getName().c_str(), e.what());
        reportEvent(EVENT_ERROR, EVENT_NO_RESOURCES, nullptr, false);
        exitCode_ = 2;
    }
    if (exitCode_ == 15) {
        log(Log::WARNING, "%s terminated with exit code 15 - exit code 0 expected!", getName().c_str());
        reportEvent(EVENT_WARNING, EVENT_UNEXPECTED_END, nullptr, false);
        exitCode_ = 0;
    } else {
        log(Log::INFO, "%s terminated", getName().c_str());
    }
    deletePidFile();
    logLauncherExitCode("Launcher", exitCode_);
    return exitCode_;
}

int32_t LauncherApp::applyRestartRule() {
    if (!hasSetting("restartonfailure")) {
        log(Log::WARNING, "Option 'restartonfailure' not set, thus terminating application");
        reportEvent(EVENT_WARNING, EVENT_NO_RESTART, nullptr, false);
        // The child failed and stays down: the outer launcher ends with a failure, not with
        // the orderly end's 0.
        return 1;
    }
    int64_t seconds = (now() - lastStartTime_) / 1000000;
    if (seconds > QUICK_RESTART_SECONDS || restartCount_ < MAX_QUICK_RESTARTS) {
        log(Log::INFO, "Restarting %s...", getName().c_str());
        return RESTART;
    }
    log(Log::SEVERE, "%s", RESTART_LIMIT_TEXT);
    reportEvent(EVENT_ERROR, EVENT_RESTART_LIMIT, nullptr, false);
    onFatalError(RESTART_LIMIT_TEXT, exitCode_);
    // Giving up is a failure of the whole chain: the outer launcher ends with this code.
    return 1;
}

int32_t LauncherApp::handleChildExit(int32_t childCode, bool killed) {
    exitCode_ = childCode;
    log(Log::INFO, "Handle process exit code: %d", childCode);
    if (!running_.load()) return TERMINATE;
    if (hasSetting("norestart")) {
        log(Log::WARNING, "Test option 'norestart' is set, therefore terminating application");
        return TERMINATE;
    }
    int32_t code = childCode == 0 && killed ? 143 : childCode;
    switch (code) {
        case 0: return TERMINATE;
        case CHILD_RESTART_CLEAN_PLUGINS: cleanPluginsCache(); [[fallthrough]];
        case CHILD_RESTART:
        case CHILD_RESTART_NEW: reportEvent(EVENT_INFORMATION, EVENT_RESTART_REQUESTED, nullptr, false); return START_CLEAN;
        case CHILD_SOCKET_ERROR:
            reportEvent(EVENT_ERROR, EVENT_FATAL, "Socket communication error or address already in use.", true);
            return TERMINATE;
        case CHILD_STARTUP_ERROR:
            reportEvent(EVENT_ERROR, EVENT_FATAL, "Irrecoverable start-up error; shutting down", true);
            return TERMINATE;
        default: break;
    }
    bool outside = code == 15 || code == 130 || code == 143 || code == util::AprProcess::STATUS_CONTROL_C_EXIT;
    if (outside && !killed) return TERMINATE;
    if (killed) {
        log(Log::SEVERE, "Process was terminated by native watchdog");
        reportEvent(EVENT_ERROR, EVENT_KILLED_BY_WATCHDOG, nullptr, false);
        if (childCode != 0) onFatalError("Server was terminated by native launcher", childCode);
    } else {
        log(Log::SEVERE, "Process terminated unexpectedly!");
        reportEvent(EVENT_ERROR, EVENT_UNEXPECTED_END, nullptr, false);
        onFatalError("Server terminated unexpectedly", childCode);
    }
    return applyRestartRule();
}

int32_t LauncherApp::runInner() {
    if (javaMode_ && javaMajorVersion_ > 0 && javaMajorVersion_ < 7) {
        logInnerSummary();
        fail("Java version %s is not supported. It is required to upgrade to Java 1.%d!", setting("java.version").c_str(), 7);
        reportEvent(EVENT_ERROR, EVENT_FATAL, getLastError().c_str(), false);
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
        if (!hasSetting("restartonfailure")) return TERMINATE;
        if (restartCount_ <= 2) return RESTART;
        log(Log::SEVERE, "%s", RESTART_LIMIT_TEXT);
        return TERMINATE;
    }
    int32_t code = TERMINATE;
    try {
        OutputRelay relay(this, child_.get(), true, true);
        std::unique_ptr<WatchDog> watchDog;
        if (watchdogTimeout_ >= 1) {
            watchDog = std::make_unique<WatchDog>(this, setting("watchdogaddress").c_str(), lowerPort_, upperPort_,
                                                  watchdogTimeout_, graceTimeout_);
            if (!watchDog->start()) {
                ShutdownPipe::close(outerPipe);
                return TERMINATE;
            }
            if (javaMode_ && !hasSetting("nodump")) watchDog->setJavaStackDump(executable_);
            lowerPort_ = watchDog->getPort();
            addSetting("Dcom.quorvanel.diagnostics.WatchDogPort", util::String::valueOf(lowerPort_).c_str(),
                       ConfValue::VM_ARGUMENTS);
        }
        if (hasCleanFile()) {
            cleanOsgiCache();
            deleteCleanFile();
        } else if (restartCount_ >= 1) {
            log(Log::INFO, "Enforce cleaning of OSGI cache because restart count is %d", restartCount_);
            cleanOsgiCache();
        }
        const char* const* arguments = buildChildArguments();
        logInnerSummary();
        if (child_->start(executable_.c_str(), arguments, nullptr) != APR_SUCCESS) {
            fail("%s \"%s\" - %s", child_->getErrorMessage().c_str(), executable_.c_str(),
                 child_->getErrorDetail().c_str());
            reportEvent(EVENT_ERROR, EVENT_START_FAILED, nullptr, false);
            ShutdownPipe::close(outerPipe);
            return TERMINATE;
        }
        relay.start(nullptr);
        if (watchDog) watchDog->setOutputRelay(&relay);
        int32_t pid = child_->getPid();
        shutdownSentMillis_.store(0);
        currentPid_.store(pid);
        ShutdownPipe::create(pid);
        reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
        installConsoleHandler();
        LauncherMonitor monitor(outerPipe, ShutdownRequester(pid, child_.get(), &shutdownSentMillis_));
        monitor.start();
        if (watchDog) watchDog->watch(child_.get());
        lastStartTime_ = now();
        int32_t childCode = childExitCode(*child_, waitForChild(true));
        currentPid_.store(0);
        bool killed = false;
        if (watchDog) killed = watchDog->childEnded();
        relay.stop();
        code = handleChildExit(childCode, killed);
        if (monitor.gotShutdownCommand()) code = TERMINATE;
        monitor.stop();
        monitor.join();
        if ((code == RESTART || code == START) && !setting("testRestartDelay").isEmpty()) {
            int32_t delay = digitsValue(setting("testRestartDelay"));
            log(Log::INFO, "Test option '%s' is set: delaying restart by %d seconds...", "testRestartDelay", delay);
            if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(delay));
        }
    } catch (const std::exception& e) {
        fail("%s failed to startup for lack of system resources (%s)", getName().c_str(), e.what());
        reportEvent(EVENT_ERROR, EVENT_NO_RESOURCES, nullptr, false);
        code = TERMINATE;
    }
    ShutdownPipe::close(outerPipe);
    if (code == 15) {
        log(Log::WARNING, "%s terminated with exit code 15 - exit code 0 expected!", getName().c_str());
        reportEvent(EVENT_WARNING, EVENT_UNEXPECTED_END, nullptr, false);
        code = TERMINATE;
    } else {
        log(Log::INFO, "%s terminated", getName().c_str());
    }
    logLauncherExitCode("Launcher", code);
    return code;
}

bool LauncherApp::handleLegacyExit(int32_t childCode, bool killed) {
    exitCode_ = childCode;
    log(Log::FINEST, "Handle process exit code: %d", childCode);
    if (!running_.load()) return false;
    if (hasSetting("norestart")) {
        log(Log::WARNING, "Test option 'norestart' is set, therefore terminating application");
        return false;
    }
    int32_t code = childCode == 0 && killed ? 143 : childCode;
    switch (code) {
        case 0: return false;
        case CHILD_RESTART_CLEAN_PLUGINS: cleanPluginsCache(); [[fallthrough]];
        case CHILD_RESTART:
        case CHILD_RESTART_NEW:
            restartCount_ = 0;
            log(Log::INFO, "Restarting %s...", getName().c_str());
            reportEvent(EVENT_INFORMATION, EVENT_RESTART_REQUESTED, nullptr, false);
            return true;
        case CHILD_SOCKET_ERROR:
            reportEvent(EVENT_ERROR, EVENT_FATAL, "Socket communication error or address already in use.", true);
            return false;
        case CHILD_STARTUP_ERROR:
            reportEvent(EVENT_ERROR, EVENT_FATAL, "Irrecoverable start-up error; shutting down", true);
            return false;
        default: break;
    }
    bool outside = code == 15 || code == 130 || code == 143 || code == util::AprProcess::STATUS_CONTROL_C_EXIT;
    if (outside && !killed) return false;
    if (killed) {
        log(Log::SEVERE, "Process was terminated by native watchdog");
        reportEvent(EVENT_ERROR, EVENT_KILLED_BY_WATCHDOG, nullptr, false);
        if (childCode != 0) onFatalError("Server was terminated by native launcher", childCode);
    } else {
        log(Log::SEVERE, "Process terminated unexpectedly!");
        reportEvent(EVENT_ERROR, EVENT_UNEXPECTED_END, nullptr, false);
        onFatalError("Server terminated unexpectedly", childCode);
    }
    if (!hasSetting("restartonfailure")) {
        log(Log::WARNING, "Option 'restartonfailure' not set, thus terminating application");
        reportEvent(EVENT_WARNING, EVENT_NO_RESTART, nullptr, false);
        // A failed child that stays down is a failure (a watchdog's kill may have left it 0).
        exitCode_ = 1;
        return false;
    }
    int64_t seconds = (now() - lastStartTime_) / 1000000;
    restartCount_ = seconds <= QUICK_RESTART_SECONDS ? restartCount_ + 1 : 1;
    if (restartCount_ < MAX_QUICK_RESTARTS + 1) {
        log(Log::INFO, "Restarting %s...", getName().c_str());
        return true;
    }
    log(Log::SEVERE, "%s", RESTART_LIMIT_TEXT);
    reportEvent(EVENT_ERROR, EVENT_RESTART_LIMIT, nullptr, false);
    onFatalError(RESTART_LIMIT_TEXT, childCode);
    // Giving up ends the launcher with a failure.
    exitCode_ = 1;
    return false;
}

int32_t LauncherApp::runLegacy() {
    if (javaMode_ && javaMajorVersion_ > 0 && javaMajorVersion_ < 7) {
        buildChildArguments();
        fail("Java version %s is not supported. It is required to upgrade to Java 1.%d!", setting("java.version").c_str(), 7);
        reportEvent(EVENT_ERROR, EVENT_FATAL, getLastError().c_str(), false);
        return 4;
    }
    if (!checkInteractive()) return 1;
    printBanner(PRODUCT);
    writePidFile();
    if (isServiceMode()) getAppLog().setConsoleLevel(Log::NONE);
    try {
        OutputRelay relay(this, child_.get(), true, true);
        while (running_.load()) {
            std::unique_ptr<WatchDog> watchDog;
            if (watchdogTimeout_ >= 1) {
                watchDog = std::make_unique<WatchDog>(this, setting("watchdogaddress").c_str(), lowerPort_, upperPort_,
                                                      watchdogTimeout_, graceTimeout_);
                if (!watchDog->start()) {
                    exitCode_ = 3;
                    break;
                }
                if (javaMode_ && !hasSetting("nodump")) watchDog->setJavaStackDump(executable_);
                addSetting("Dcom.quorvanel.diagnostics.WatchDogPort", util::String::valueOf(watchDog->getPort()).c_str(),
                           ConfValue::VM_ARGUMENTS);
            }
            cleanOsgiCache();
            const char* const* arguments = buildChildArguments();
            logInnerSummary();
            if (child_->start(executable_.c_str(), arguments, nullptr) != APR_SUCCESS) {
                fail("%s \"%s\" - %s", child_->getErrorMessage().c_str(), executable_.c_str(),
                     child_->getErrorDetail().c_str());
                reportEvent(EVENT_ERROR, EVENT_START_FAILED, nullptr, false);
                exitCode_ = 4;
                break;
            }
            relay.start(nullptr);
            if (watchDog) watchDog->setOutputRelay(&relay);
            int32_t pid = child_->getPid();
            shutdownSentMillis_.store(0);
            currentPid_.store(pid);
            ShutdownPipe::create(pid);
            reportEvent(EVENT_SUCCESS, EVENT_STARTED, nullptr, false);
            installConsoleHandler();
            if (watchDog) watchDog->watch(child_.get());
            lastStartTime_ = now();
            int32_t childCode = childExitCode(*child_, waitForChild(true));
            currentPid_.store(0);
            bool killed = watchDog ? watchDog->childEnded() : false;
            relay.stop();
            ++startCount_;
            bool again = handleLegacyExit(childCode, killed);
            if (!again || !reinitialize()) break;
            if (!setting("testRestartDelay").isEmpty()) {
                int32_t delay = digitsValue(setting("testRestartDelay"));
                log(Log::INFO, "Test option '%s' is set: delaying restart by %d seconds...", "testRestartDelay", delay);
                if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(delay));
            }
        }
    } catch (const std::exception& e) {
        fail("%s failed to startup for lack of system resources (%s)", getName().c_str(), e.what());
        reportEvent(EVENT_ERROR, EVENT_NO_RESOURCES, nullptr, false);
        exitCode_ = 2;
    }
    if (exitCode_ == 15) {
        log(Log::WARNING, "%s terminated with exit code 15 - exit code 0 expected!", getName().c_str());
        reportEvent(EVENT_WARNING, EVENT_UNEXPECTED_END, nullptr, false);
        exitCode_ = 0;
    } else {
        log(Log::INFO, "%s terminated", getName().c_str());
    }
    deletePidFile();
    logLauncherExitCode("Launcher", exitCode_);
    return exitCode_;
}

}  // namespace apps
