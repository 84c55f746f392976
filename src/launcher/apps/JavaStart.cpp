/*
 * Turns the command line and ini settings into what a Java virtual machine needs to start an OSGi
 * application. Results travel through the settings of the shared LauncherApp, while the detected
 * major version and the 64-bit flag stay in fields here. LauncherApp::configure runs the steps in
 * a fixed order: version detection, startup jar, configuration area, listen options,
 * virtual-machine arguments, heap limit. The order matters, because the platform defaults need the
 * 64-bit flag and the heap limit needs the arguments already merged. A step that refuses its input
 * returns false, which ends the configuration.
 */
#include "launcher/apps/JavaStart.h"

#include <cstdlib>
#include <string>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/LauncherFiles.h"
#include "launcher/apps/OutputRelay.h"
#include "launcher/apputil/CommandLine.h"
#include "launcher/apputil/DirTools.h"
#include "platform/LauncherSystem.h"

namespace apps {

using apputil::ConfValue;
using util::Log;

namespace {

// These names become the jar's arguments, and the answer is read as key=value lines. The version
// and 64-bit tests below use java.version, java.vm.name, os.arch and sun.arch.data.model; whatever
// else the jar prints in that form is stored as a setting too.
const char* const PROPERTY_NAMES[] = {"java.version", "java.vendor", "java.vm.name", "java.vm.version",
                                      "os.name",      "os.arch",     "os.version",   "sun.arch.data.model"};

bool startsWithDriveOrSlash(const util::String& path) {
    return path.startsWith("/") || path.startsWith("\\") || (path.length() >= 2 && path.charAt(1) == ':');
}

}  // namespace

// Just the leading digits of a part count, so 9-ea gives 9 and a plain 17 gives 17. A first part
// of 0 or 1 moves on to the part after the dot: 1.7.0_80 reads 1, then takes 7 from 7.0_80. Empty
// text or a bare 1 gives 0, which stands for an unknown version.
int32_t JavaStart::javaMajorVersion(const util::String& version) {
    int32_t first = 0;
    int32_t dot = version.indexOf('.');
    util::String head = dot >= 0 ? version.substring(0, dot) : version;
    int32_t end = 0;
    while (end < head.length() && head.charAt(end) >= '0' && head.charAt(end) <= '9') ++end;
    if (end == 0 || !util::String::parseInt(head.substring(0, end).c_str(), first)) return 0;
    if (first > 1) return first;
    if (dot < 0) return 0;
    util::String rest = version.substring(dot + 1);
    end = 0;
    while (end < rest.length() && rest.charAt(end) >= '0' && rest.charAt(end) <= '9') ++end;
    int32_t second = 0;
    if (end == 0 || !util::String::parseInt(rest.substring(0, end).c_str(), second)) return 0;
    return second;
}

// Keys are stored without their first dash, so the two keys with a dash left stand for --add-opens
// and --add-modules. The other tests are prefixes, because the key can carry its value: Xmx4g is
// one key, not Xmx with a value.
bool JavaStart::isJavaVmOption(const util::String& key) {
    return key.startsWith("D") || key.startsWith("X") || key.startsWith("ea") || key.startsWith("agentlib") ||
           key.startsWith("agentpath") || key.equals("-add-opens") || key.equals("-add-modules");
}

// Starts the virtual machine once with the properties jar and reads its two output streams. The
// early returns are true, so a failed probe does not stop the launch; the version and the 64-bit
// flag then keep the values they had, which at first are 0 and false.
bool JavaStart::detectJavaVersion(const util::String& vm) {
    util::String libdir = app_.hasSetting("libdir") && !app_.setting("libdir").isEmpty() ? app_.setting("libdir")
                                                                                         : util::String("../tools/lib");
    // A relative libdir counts from the base directory, not from the launcher's current directory.
    // With a base of /opt/app/server the default becomes /opt/app/server/../tools/lib, so
    // setupBaseDir must have stored BasedirAbsolute before this runs.
    if (!startsWithDriveOrSlash(libdir)) libdir = app_.setting("BasedirAbsolute") + "/" + libdir;
    util::String jar = libdir + "/qvproperties.jar";
    if (!apputil::DirTools::exists(jar.c_str())) {
        app_.printBanner(LauncherApp::PRODUCT);
        app_.log(Log::WARNING, "Failed to get Java version: jarfile '%s' is missing", jar.c_str());
        return true;
    }
    Log& appLog = app_.getAppLog();
    int32_t fileLevel = appLog.getFileLevel();
    int32_t consoleLevel = appLog.getConsoleLevel();
    // The probe process logs to the launcher's own log, so both levels are raised to at least
    // WARNING while it runs. A level that is already stricter is left alone.
    if (fileLevel < Log::WARNING) appLog.setFileLevel(Log::WARNING);
    if (consoleLevel < Log::WARNING) appLog.setConsoleLevel(Log::WARNING);
    std::vector<std::string> texts = {vm.c_str()};
    if (app_.hasSetting("d64")) texts.emplace_back("-d64");
    texts.emplace_back("-jar");
    texts.emplace_back(jar.c_str());
    for (const char* name : PROPERTY_NAMES) texts.emplace_back(name);
    std::vector<const char*> arguments;
    // The pointers refer to the strings inside texts, so texts must be complete first: a later
    // insertion could move the strings and leave the pointers dangling. The closing null ends the
    // argument list.
    for (const std::string& text : texts) arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    util::AprProcess probe(&appLog, nullptr);
    probe.setOutputPipes(true, true);
    std::string out;
    std::string err;
    bool started = probe.start(vm.c_str(), arguments.data(), nullptr) == APR_SUCCESS;
    if (started) {
        // Output is read before the wait. In the other order a child that fills a pipe would block
        // on writing while the launcher waits for it to end.
        readPipes(probe.getOutput(), probe.getError(), out, err);
        probe.waitForExit();
    }
    // The levels are restored whether or not the probe started, and before the failure below is
    // logged.
    appLog.setFileLevel(fileLevel);
    appLog.setConsoleLevel(consoleLevel);
    if (!started) {
        app_.log(Log::SEVERE, "Failed to get Java version: %s", probe.getErrorMessage().c_str());
        return true;
    }
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        // A line is cut to 1023 characters, but the next search starts after the real line end, so
        // the cut-off rest is dropped and not read as a new line.
        std::string line = out.substr(start, std::min<size_t>(end - start, 1023));
        start = end + 1;
        size_t equals = line.find('=');
        // Text without an equals sign, or with nothing before it, is no property and is skipped.
        // The first equals sign splits the line, so a value may contain more of them.
        if (equals == std::string::npos || equals == 0) continue;
        util::String key(line.substr(0, equals).c_str());
        util::String value(line.substr(equals + 1).c_str());
        key.trim();
        value.trim();
        app_.addSetting(key.c_str(), value.c_str(), ConfValue::INTERNAL, 0, '=');
    }
    start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == 21)) line.pop_back();
        app_.log(Log::WARNING, "%s", line.c_str());
    }
    // If the jar printed no java.version, the setting reads as empty and the result is 0.
    // isUnsupportedJava ignores 0, so an unknown version is logged but still started.
    javaMajorVersion_ = javaMajorVersion(app_.setting("java.version"));
    app_.log(Log::INFO, "%s=%s ==> Java %d", "java.version", app_.setting("java.version").c_str(), javaMajorVersion_);
    // One of the three signs is enough, since virtual machines differ in what they report. The
    // flag later picks x86_64 or x86 for Dosgi.arch and the bit width in the summary.
    java64Bit_ = app_.setting("java.vm.name").indexOf(util::String("64")) >= 0 ||
                 app_.setting("os.arch").indexOf(util::String("s390x")) >= 0 ||
                 app_.setting("sun.arch.data.model").equals("64");
    if (javaMajorVersion_ == 0) app_.log(Log::WARNING, "Failed to determine Java VM version");
    return true;
}

// Takes the matching name that compares greatest as text, so the order in which the directory is
// listed has no influence. The path is written on success; a missing directory or no match goes
// through fail and leaves it unchanged.
bool JavaStart::findStartupJar(const util::String& directory, const char* prefix, util::String& path) {
    if (!platform::launcher::isDirectory(directory.c_str())) {
        return app_.fail("Failed to find startup jar, plugins directory not found: %s", directory.c_str());
    }
    app_.log(Log::FINEST, "Scanning directory \"%s\" using pattern \"%s*\":", directory.c_str(), prefix);
    std::string best;
    for (const std::string& name : platform::launcher::listDirectory(directory.c_str(), false)) {
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test that does not scan the rest of the name.
        if (name.rfind(prefix, 0) != 0) continue;
        app_.log(Log::FINEST, "* %s", name.c_str());
        if (name > best) best = name;
    }
    app_.log(Log::FINEST, "Scanning directory done: %s", "Success");
    if (best.empty()) return app_.fail("Failed to find startup jar %s* in directory %s", prefix, directory.c_str());
    app_.log(Log::FINEST, "Matching file found: %s", best.c_str());
    path = directory + "/" + best.c_str();
    return true;
}

// The command line is stored first and so wins over a jar from the ini file. The plugins directory
// is searched when neither names a jar.
bool JavaStart::selectStartupJar() {
    const ConfValue* startup = app_.getCommandLine().find("startup");
    if (startup != nullptr) app_.addSetting("jar", startup->getValue().c_str(), ConfValue::JAVA_APPLICATION);
    ConfValue* jar = app_.getConfiguration().find("jar");
    if (jar != nullptr) {
        // An entry from the ini file may sit in another section; it is moved so that it counts as
        // an argument of the Java application.
        jar->setSection(ConfValue::JAVA_APPLICATION);
        return true;
    }
    util::String plugins = app_.setting("BasedirAbsolute") + "/plugins";
    util::String path;
    if (!findStartupJar(plugins, "org.eclipse.equinox.launcher_", path)) return false;
    app_.addSetting("jar", path.c_str(), ConfValue::JAVA_APPLICATION);
    return true;
}

// Settles two forms of the same place: the area passed to the virtual machine, which may be
// relative or start with @user.home, and the resolved path stored as OSGIConfigCache for the
// launcher itself. It also moves the log file and instance directory into the user's home for
// interactive runs.
bool JavaStart::setupOsgiConfiguration() {
    char homeBuffer[4096];
    bool hasHome = apputil::DirTools::getUserProfile(homeBuffer, sizeof(homeBuffer));
    util::String home(hasHome ? homeBuffer : "");
    if (app_.userHomeMode_ && hasHome && !app_.hasSetting("Duser.home"))
        app_.addSetting("Duser.home", home.c_str(), ConfValue::VM_ARGUMENTS);
    util::String area;
    const util::String& interactive = app_.setting("interactive");
    if ((!app_.isServiceMode() && app_.hasSetting("interactive") && !interactive.equals("devmode")) ||
        app_.userHomeMode_) {
        if (!hasHome) return app_.fail("Failed to retrieve the user's home directory!");
        util::String folder;
        folder.format("%s/.Quorvanel/Quorvanel %s", home.c_str(), app_.getShortVersion().c_str());
        if (!app_.files_.setupLogFile(folder.c_str())) return false;
        // In user-home mode the log folder moves but the instance directory from setupBaseDir
        // stays, and area remains empty, so the configured or default area is used further down.
        if (!app_.userHomeMode_) {
            util::String instanceDir = folder + "/" + app_.setting("basedir");
            if (!app_.instanceName_.isEmpty()) instanceDir.append("/instances/").append(app_.instanceName_);
            app_.addSetting("InstanceDirectory", instanceDir.c_str(), ConfValue::INTERNAL);
            apputil::DirTools::mkdir((instanceDir + "/conf").c_str());
            // The placeholder is kept in the argument. For version 7.2, basedir server and no
            // instance this gives @user.home/.Quorvanel/Quorvanel 7.2/server/osgi; with an
            // instance, the osgi part is added by the instance block instead.
            area.format("@user.home/.Quorvanel/Quorvanel %s/%s", app_.getShortVersion().c_str(),
                        app_.setting("basedir").c_str());
            if (app_.instanceName_.isEmpty()) area.append("/osgi");
        }
    }
    if (!app_.instanceName_.isEmpty()) {
        app_.addSetting("Dcom.quorvanel.diagnostics.instance", app_.instanceName_.c_str(), ConfValue::VM_ARGUMENTS);
        util::String configured = app_.setting("Dosgi.configuration.area");
        util::String tail;
        // For an instance named test without a configured area the tail is instances/test/osgi,
        // which keeps the configurations of several instances apart.
        tail.format("instances/%s/%s", app_.instanceName_.c_str(), configured.isEmpty() ? "osgi" : configured.c_str());
        area = area.isEmpty() ? tail : area + "/" + tail;
    }
    if (!area.isEmpty()) {
        app_.addSetting("Dosgi.configuration.area", area.c_str(), ConfValue::VM_ARGUMENTS);
    } else {
        app_.applyOption("Dosgi.configuration.area", ConfValue::VM_ARGUMENTS);
        if (app_.setting("Dosgi.configuration.area").isEmpty()) {
            app_.addSetting("Dosgi.configuration.area", "osgi", ConfValue::VM_ARGUMENTS);
        }
        area = app_.setting("Dosgi.configuration.area");
    }
    util::String cache;
    if (area.startsWith("@user.home")) {
        // The placeholder @user.home is 10 characters long, so the rest keeps its leading slash
        // and joins directly onto the home directory.
        cache = home + area.substring(10);
    } else if (area.startsWith("/")) {
        cache = area;
    } else {
        cache = app_.setting("BasedirAbsolute") + "/" + area;
    }
    app_.addSetting("OSGIConfigCache", cache.c_str(), ConfValue::INTERNAL);
    app_.applyOption("Dosgi.framework.extensions", ConfValue::VM_ARGUMENTS, "com.quorvanel.diagnostics.bootstrap.hook");
    return true;
}

// The options overlap, so conflicting pairs are refused. listenVantoril and listenHttp even write
// the same property, and without the check the later one would silently replace the other.
bool JavaStart::applyListenOptions() {
    for (const char* key : {"listen", "qvangport", "listenVantoril", "listenHttp"})
        app_.applyOption(key, ConfValue::APPLICATION);
    // A bare port gets a leading colon, so 8080 becomes :8080, while host:8080 passes unchanged.
    // qvangport is passed on without the colon and must be digits.
    auto withColon = [](const util::String& value) {
        return LauncherApp::isDigits(value) ? util::String(":") + value : value;
    };
    if (app_.hasSetting("listen")) {
        app_.addSetting("Dcom.quorvanel.diagnostics.listen", withColon(app_.setting("listen")).c_str(),
                        ConfValue::VM_ARGUMENTS);
    }
    bool qvang = app_.hasSetting("qvangport");
    if (qvang) {
        if (!LauncherApp::isDigits(app_.setting("qvangport"))) {
            return app_.fail("Invalid value for '%s', argument value must be numeric: %s", "qvangport",
                             app_.setting("qvangport").c_str());
        }
        app_.addSetting("Dcom.quorvanel.diagnostics.qvangport", app_.setting("qvangport").c_str(),
                        ConfValue::VM_ARGUMENTS);
    }
    bool vantoril = app_.hasSetting("listenVantoril");
    if (vantoril) {
        if (qvang) {
            return app_.fail(
                "Both, qvangport and listenVantoril params are set, please remove one (ideally qvangport, which is "
                "deprecated).");
        }
        app_.addSetting("Dcom.quorvanel.diagnostics.listenHttp", withColon(app_.setting("listenVantoril")).c_str(),
                        ConfValue::VM_ARGUMENTS);
    }
    if (app_.hasSetting("listenHttp")) {
        if (qvang) {
            return app_.fail(
                "Both, qvangport and listenHttp params are set, please remove one (ideally qvangport, which is "
                "deprecated).");
        }
        if (vantoril) {
            return app_.fail(
                "Both, listenVantoril and listenHttp params are set, please remove one (ideally listenVantoril, which "
                "is deprecated).");
        }
        app_.addSetting("Dcom.quorvanel.diagnostics.listenHttp", withColon(app_.setting("listenHttp")).c_str(),
                        ConfValue::VM_ARGUMENTS);
    }
    return true;
}

// Sorts entries into the virtual machine's section, then adds the launcher's own. It must run
// after setupOsgiConfiguration, whose area it preserves, and before limitHeap, which looks for
// -Xmx and -Xms in that section.
bool JavaStart::applyJavaVmArguments() {
    apputil::AppConfig& config = app_.getConfiguration();
    for (ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) {
        const util::String& key = entry->getKey();
        bool property = key.startsWith("Dcom.") || key.startsWith("Djava.") || key.startsWith("Dosgi.") ||
                        key.startsWith("Dorg.osgi.");
        if (property && entry->getSection() != ConfValue::VM_ARGUMENTS) {
            entry->setSection(ConfValue::VM_ARGUMENTS);
            app_.log(Log::WARNING,
                     "Configuration parameter -%s should be a vm argument, it's probably not in the right place in the "
                     "ini file",
                     key.c_str());
        }
    }
    for (ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) {
        if (!entry->getKey().startsWith("XX:HeapDumpPath")) continue;
        util::String value = entry->getValue();
        // @user.home is replaced by the real path here, so @user.home/dumps becomes /home/u/dumps
        // for a user with that home. The entry and the heapDumpPath property then name the same
        // place; without a home directory the text stays as given.
        if (value.startsWith("@user.home")) {
            char home[4096];
            if (apputil::DirTools::getUserProfile(home, sizeof(home))) value = util::String(home) + value.substring(10);
            entry->setValue(value.c_str());
        }
        app_.addSetting("Dcom.quorvanel.diagnostics.heapDumpPath", value.c_str(), ConfValue::VM_ARGUMENTS);
        // Adding a setting changes the list being walked, so the loop ends here and handles the
        // first heap dump entry alone.
        break;
    }
    for (ConfValue* entry = app_.getCommandLine().first(); entry != nullptr; entry = app_.getCommandLine().next()) {
        // The configuration area is left out because setupOsgiConfiguration has already combined
        // it with the home directory or the instance; copying the raw value would undo that.
        if (entry->getKey().equals("Dosgi.configuration.area") || !isJavaVmOption(entry->getKey())) continue;
        ConfValue copy(*entry);
        copy.setSection(ConfValue::VM_ARGUMENTS);
        config.setValue(copy, false);
    }
    if (!app_.beforeJavaSettings()) return false;
    if (apputil::DirTools::exists(app_.getConfigurationFile().c_str())) {
        app_.addSetting("Dcom.quorvanel.diagnostics.server.ini", app_.getConfigurationFile().c_str(),
                        ConfValue::VM_ARGUMENTS);
    }
    const std::pair<const char*, const char*> platform[] = {
        {"Dosgi.os", "linux"}, {"Dosgi.ws", "gtk"}, {"Dosgi.arch", java64Bit_ ? "x86_64" : "x86"}};
    for (const auto& entry : platform) {
        // The command line comes first, then a value already configured, then the default from the
        // table.
        const ConfValue* given = app_.getCommandLine().find(entry.first);
        if (given != nullptr) {
            app_.addSetting(entry.first, given->getValue().c_str(), ConfValue::VM_ARGUMENTS);
        } else if (!app_.hasSetting(entry.first)) {
            app_.addSetting(entry.first, entry.second, ConfValue::VM_ARGUMENTS);
        }
    }
    app_.addSetting("showsplash", "", ConfValue::JAVA_APPLICATION);
    app_.addSetting("launcher", app_.getExecutablePath().c_str(), ConfValue::JAVA_APPLICATION, '-', 0);
    // The exit code still describes the previous run. After a negative restart count init has set
    // CHILD_RESTART_NEW, so a new inner launcher can tell that it follows a restart and ask OSGi
    // to start clean.
    if ((app_.hasSetting("osgicleanonrestart") || app_.userHomeMode_) &&
        (app_.getExitCode() == LauncherApp::CHILD_RESTART || app_.getExitCode() == LauncherApp::CHILD_RESTART_NEW)) {
        app_.addSetting("Dosgi.clean", "true", ConfValue::VM_ARGUMENTS);
    }
    return app_.afterJavaSettings();
}

// The size is part of the key, so the limits are applied by renaming entries. With a limit of 14G,
// Xmx20G becomes Xmx14G, and Xms16G is then above the new maximum and becomes Xms14G. The first
// entry of each kind is the one considered.
bool JavaStart::limitHeap() {
    if (!app_.applyOption("maxXmx", ConfValue::APPLICATION, "14G")) return false;
    const util::String limitText = app_.setting("maxXmx");
    int64_t limit = apputil::parseMemorySize(limitText.c_str());
    // A limit that parses to 0 switches off both checks, including the one of -Xms against -Xmx.
    if (limit == 0) return true;
    apputil::AppConfig& config = app_.getConfiguration();
    int64_t maximum = 0;
    util::String maximumText;
    for (ConfValue* entry = config.firstInSection(ConfValue::VM_ARGUMENTS); entry != nullptr;
         entry = config.nextInSection(ConfValue::VM_ARGUMENTS)) {
        if (!entry->getKey().startsWith("Xmx")) continue;
        util::String size = entry->getKey().substring(3);
        maximum = apputil::parseMemorySize(size.c_str());
        maximumText = size;
        if (maximum > limit) {
            util::String old = entry->getKey();
            entry->setKey((util::String("Xmx") + limitText).c_str());
            app_.log(Log::WARNING, "-%s exceeds maximum memory settings, reducing maximum heap size to: -%s",
                     old.c_str(), entry->getKey().c_str());
            maximum = limit;
            maximumText = limitText;
        }
        break;
    }
    // Without an -Xmx, or with one that parses to 0, there is nothing to compare -Xms with.
    if (maximum == 0) return true;
    for (ConfValue* entry = config.firstInSection(ConfValue::VM_ARGUMENTS); entry != nullptr;
         entry = config.nextInSection(ConfValue::VM_ARGUMENTS)) {
        if (!entry->getKey().startsWith("Xms")) continue;
        if (apputil::parseMemorySize(entry->getKey().substring(3).c_str()) > maximum) {
            util::String old = entry->getKey();
            entry->setKey((util::String("Xms") + maximumText).c_str());
            app_.log(Log::WARNING, "-%s exceeds -Xmx%s, reducing initial heap size to: -%s", old.c_str(),
                     maximumText.c_str(), entry->getKey().c_str());
        }
        break;
    }
    return true;
}

}  // namespace apps
