// The launcher's Java start path: the virtual machine's version through the properties jar, the
// OSGi launcher jar, the configuration area, the listen options, the virtual-machine arguments
// and the heap limit.
#include <cstdlib>
#include <string>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/OutputRelay.h"
#include "launcher/apputil/CommandLine.h"
#include "launcher/apputil/DirTools.h"
#include "platform/LauncherSystem.h"

namespace apps {

using apputil::ConfValue;
using util::Log;

namespace {

const char* const PROPERTY_NAMES[] = {"java.version", "java.vendor", "java.vm.name", "java.vm.version",
                                      "os.name",      "os.arch",     "os.version",   "sun.arch.data.model"};

bool allDigitsText(const util::String& text) {
    return !text.isEmpty() && apputil::ConsoleApp::isNumber(text.c_str(), 0);
}

bool startsWithDriveOrSlash(const util::String& path) {
    return path.startsWith("/") || path.startsWith("\\") || (path.length() >= 2 && path.charAt(1) == ':');
}

}  // namespace

int32_t LauncherApp::javaMajorVersion(const util::String& version) {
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

bool LauncherApp::isJavaVmOption(const util::String& key) {
    return key.startsWith("D") || key.startsWith("X") || key.startsWith("ea") || key.startsWith("agentlib") ||
           key.startsWith("agentpath") || key.equals("-add-opens") || key.equals("-add-modules");
}

bool LauncherApp::detectJavaVersion(const util::String& vm) {
    util::String libdir = hasSetting("libdir") && !setting("libdir").isEmpty() ? setting("libdir") : util::String("../tools/lib");
    if (!startsWithDriveOrSlash(libdir)) libdir = setting("BasedirAbsolute") + "/" + libdir;
    util::String jar = libdir + "/qvproperties.jar";
    if (!apputil::DirTools::exists(jar.c_str())) {
        printBanner(PRODUCT);
        log(Log::WARNING, "Failed to get Java version: jarfile '%s' is missing", jar.c_str());
        return true;
    }
    Log& appLog = getAppLog();
    int32_t fileLevel = appLog.getFileLevel();
    int32_t consoleLevel = appLog.getConsoleLevel();
    if (fileLevel < Log::WARNING) appLog.setFileLevel(Log::WARNING);
    if (consoleLevel < Log::WARNING) appLog.setConsoleLevel(Log::WARNING);
    std::vector<std::string> texts = {vm.c_str()};
    if (hasSetting("d64")) texts.emplace_back("-d64");
    texts.emplace_back("-jar");
    texts.emplace_back(jar.c_str());
    for (const char* name : PROPERTY_NAMES) texts.emplace_back(name);
    std::vector<const char*> arguments;
    for (const std::string& text : texts) arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    util::AprProcess probe(&appLog, nullptr);
    probe.setOutputPipes(true, true);
    std::string out;
    std::string err;
    bool started = probe.start(vm.c_str(), arguments.data(), nullptr) == APR_SUCCESS;
    if (started) {
        readPipes(probe.getOutput(), probe.getError(), out, err);
        probe.waitForExit();
    }
    appLog.setFileLevel(fileLevel);
    appLog.setConsoleLevel(consoleLevel);
    if (!started) {
        log(Log::SEVERE, "Failed to get Java version: %s", probe.getErrorMessage().c_str());
        return true;
    }
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, std::min<size_t>(end - start, 1023));
        start = end + 1;
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        util::String key(line.substr(0, equals).c_str());
        util::String value(line.substr(equals + 1).c_str());
        key.trim();
        value.trim();
        addSetting(key.c_str(), value.c_str(), ConfValue::INTERNAL, 0, '=');
    }
    start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == 21)) line.pop_back();
        log(Log::WARNING, "%s", line.c_str());
    }
    javaMajorVersion_ = javaMajorVersion(setting("java.version"));
    log(Log::INFO, "%s=%s ==> Java %d", "java.version", setting("java.version").c_str(), javaMajorVersion_);
    java64Bit_ = setting("java.vm.name").indexOf(util::String("64")) >= 0 ||
                 setting("os.arch").indexOf(util::String("s390x")) >= 0 || setting("sun.arch.data.model").equals("64");
    if (javaMajorVersion_ == 0) log(Log::WARNING, "Failed to determine Java VM version");
    return true;
}

bool LauncherApp::findStartupJar(const util::String& directory, const char* prefix, util::String& path) {
    if (!platform::launcher::isDirectory(directory.c_str())) {
        return fail("Failed to find startup jar, plugins directory not found: %s", directory.c_str());
    }
    log(Log::FINEST, "Scanning directory \"%s\" using pattern \"%s*\":", directory.c_str(), prefix);
    std::string best;
    for (const std::string& name : platform::launcher::listDirectory(directory.c_str(), false)) {
        if (name.rfind(prefix, 0) != 0) continue;
        log(Log::FINEST, "* %s", name.c_str());
        if (name > best) best = name;
    }
    log(Log::FINEST, "Scanning directory done: %s", "Success");
    if (best.empty()) return fail("Failed to find startup jar %s* in directory %s", prefix, directory.c_str());
    log(Log::FINEST, "Matching file found: %s", best.c_str());
    path = directory + "/" + best.c_str();
    return true;
}

bool LauncherApp::selectStartupJar() {
    const ConfValue* startup = getCommandLine().find("startup");
    if (startup != nullptr) addSetting("jar", startup->getValue().c_str(), ConfValue::JAVA_APPLICATION);
    ConfValue* jar = getConfiguration().find("jar");
    if (jar != nullptr) {
        jar->setSection(ConfValue::JAVA_APPLICATION);
        return true;
    }
    util::String plugins = setting("BasedirAbsolute") + "/plugins";
    util::String path;
    if (!findStartupJar(plugins, "org.eclipse.equinox.launcher_", path)) return false;
    addSetting("jar", path.c_str(), ConfValue::JAVA_APPLICATION);
    return true;
}

bool LauncherApp::setupOsgiConfiguration() {
    char homeBuffer[4096];
    bool hasHome = apputil::DirTools::getUserProfile(homeBuffer, sizeof(homeBuffer));
    util::String home(hasHome ? homeBuffer : "");
    if (userHomeMode_ && hasHome && !hasSetting("Duser.home")) addSetting("Duser.home", home.c_str(), ConfValue::VM_ARGUMENTS);
    util::String area;
    const util::String& interactive = setting("interactive");
    if ((!isServiceMode() && hasSetting("interactive") && !interactive.equals("devmode")) || userHomeMode_) {
        if (!hasHome) return fail("Failed to retrieve the user's home directory!");
        util::String folder;
        folder.format("%s/.Quorvanel/Quorvanel %s", home.c_str(), getShortVersion().c_str());
        if (!setupLogFile(folder.c_str())) return false;
        if (!userHomeMode_) {
            util::String instanceDir = folder + "/" + setting("basedir");
            if (!instanceName_.isEmpty()) instanceDir.append("/instances/").append(instanceName_);
            addSetting("InstanceDirectory", instanceDir.c_str(), ConfValue::INTERNAL);
            apputil::DirTools::mkdir((instanceDir + "/conf").c_str());
            area.format("@user.home/.Quorvanel/Quorvanel %s/%s", getShortVersion().c_str(), setting("basedir").c_str());
            if (instanceName_.isEmpty()) area.append("/osgi");
        }
    }
    if (!instanceName_.isEmpty()) {
        addSetting("Dcom.quorvanel.diagnostics.instance", instanceName_.c_str(), ConfValue::VM_ARGUMENTS);
        util::String configured = setting("Dosgi.configuration.area");
        util::String tail;
        tail.format("instances/%s/%s", instanceName_.c_str(), configured.isEmpty() ? "osgi" : configured.c_str());
        area = area.isEmpty() ? tail : area + "/" + tail;
    }
    if (!area.isEmpty()) {
        addSetting("Dosgi.configuration.area", area.c_str(), ConfValue::VM_ARGUMENTS);
    } else {
        applyOption("Dosgi.configuration.area", ConfValue::VM_ARGUMENTS);
        if (setting("Dosgi.configuration.area").isEmpty()) {
            addSetting("Dosgi.configuration.area", "osgi", ConfValue::VM_ARGUMENTS);
        }
        area = setting("Dosgi.configuration.area");
    }
    util::String cache;
    if (area.startsWith("@user.home")) {
        cache = home + area.substring(10);
    } else if (area.startsWith("/")) {
        cache = area;
    } else {
        cache = setting("BasedirAbsolute") + "/" + area;
    }
    addSetting("OSGIConfigCache", cache.c_str(), ConfValue::INTERNAL);
    applyOption("Dosgi.framework.extensions", ConfValue::VM_ARGUMENTS, "com.quorvanel.diagnostics.bootstrap.hook");
    return true;
}

bool LauncherApp::applyListenOptions() {
    for (const char* key : {"listen", "qvangport", "listenVantoril", "listenHttp"}) applyOption(key, ConfValue::APPLICATION);
    auto withColon = [](const util::String& value) { return allDigitsText(value) ? util::String(":") + value : value; };
    if (hasSetting("listen")) {
        addSetting("Dcom.quorvanel.diagnostics.listen", withColon(setting("listen")).c_str(), ConfValue::VM_ARGUMENTS);
    }
    bool qvang = hasSetting("qvangport");
    if (qvang) {
        if (!allDigitsText(setting("qvangport"))) {
            return fail("Invalid value for '%s', argument value must be numeric: %s", "qvangport", setting("qvangport").c_str());
        }
        addSetting("Dcom.quorvanel.diagnostics.qvangport", setting("qvangport").c_str(), ConfValue::VM_ARGUMENTS);
    }
    bool vantoril = hasSetting("listenVantoril");
    if (vantoril) {
        if (qvang) {
            return fail("Both, qvangport and listenVantoril params are set, please remove one (ideally qvangport, which is "
                        "deprecated).");
        }
        addSetting("Dcom.quorvanel.diagnostics.listenHttp", withColon(setting("listenVantoril")).c_str(),
                   ConfValue::VM_ARGUMENTS);
    }
    if (hasSetting("listenHttp")) {
        if (qvang) {
            return fail("Both, qvangport and listenHttp params are set, please remove one (ideally qvangport, which is "
                        "deprecated).");
        }
        if (vantoril) {
            return fail("Both, listenVantoril and listenHttp params are set, please remove one (ideally listenVantoril, which "
                        "is deprecated).");
        }
        addSetting("Dcom.quorvanel.diagnostics.listenHttp", withColon(setting("listenHttp")).c_str(), ConfValue::VM_ARGUMENTS);
    }
    return true;
}

bool LauncherApp::applyJavaVmArguments() {
    apputil::AppConfig& config = getConfiguration();
    for (ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) {
        const util::String& key = entry->getKey();
        bool property = key.startsWith("Dcom.") || key.startsWith("Djava.") || key.startsWith("Dosgi.") ||
                        key.startsWith("Dorg.osgi.");
        if (property && entry->getSection() != ConfValue::VM_ARGUMENTS) {
            entry->setSection(ConfValue::VM_ARGUMENTS);
            log(Log::WARNING,
                "Configuration parameter -%s should be a vm argument, it's probably not in the right place in the ini file",
                key.c_str());
        }
    }
    for (ConfValue* entry = config.first(); entry != nullptr; entry = config.next()) {
        if (!entry->getKey().startsWith("XX:HeapDumpPath")) continue;
        util::String value = entry->getValue();
        if (value.startsWith("@user.home")) {
            char home[4096];
            if (apputil::DirTools::getUserProfile(home, sizeof(home))) value = util::String(home) + value.substring(10);
            entry->setValue(value.c_str());
        }
        addSetting("Dcom.quorvanel.diagnostics.heapDumpPath", value.c_str(), ConfValue::VM_ARGUMENTS);
        break;
    }
    for (ConfValue* entry = getCommandLine().first(); entry != nullptr; entry = getCommandLine().next()) {
        if (entry->getKey().equals("Dosgi.configuration.area") || !isJavaVmOption(entry->getKey())) continue;
        ConfValue copy(*entry);
        copy.setSection(ConfValue::VM_ARGUMENTS);
        config.setValue(copy, false);
    }
    if (!beforeJavaSettings()) return false;
    if (apputil::DirTools::exists(getConfigurationFile().c_str())) {
        addSetting("Dcom.quorvanel.diagnostics.server.ini", getConfigurationFile().c_str(), ConfValue::VM_ARGUMENTS);
    }
    const std::pair<const char*, const char*> platform[] = {
        {"Dosgi.os", "linux"}, {"Dosgi.ws", "gtk"}, {"Dosgi.arch", java64Bit_ ? "x86_64" : "x86"}};
    for (const auto& entry : platform) {
        const ConfValue* given = getCommandLine().find(entry.first);
        if (given != nullptr) {
            addSetting(entry.first, given->getValue().c_str(), ConfValue::VM_ARGUMENTS);
        } else if (!hasSetting(entry.first)) {
            addSetting(entry.first, entry.second, ConfValue::VM_ARGUMENTS);
        }
    }
    addSetting("showsplash", "", ConfValue::JAVA_APPLICATION);
    addSetting("launcher", getExecutablePath().c_str(), ConfValue::JAVA_APPLICATION, '-', 0);
    if ((hasSetting("osgicleanonrestart") || userHomeMode_) &&
        (getExitCode() == CHILD_RESTART || getExitCode() == CHILD_RESTART_NEW)) {
        addSetting("Dosgi.clean", "true", ConfValue::VM_ARGUMENTS);
    }
    return afterJavaSettings();
}

bool LauncherApp::limitHeap() {
    if (!applyOption("maxXmx", ConfValue::APPLICATION, "14G")) return false;
    const util::String limitText = setting("maxXmx");
    int64_t limit = apputil::parseMemorySize(limitText.c_str());
    if (limit == 0) return true;
    apputil::AppConfig& config = getConfiguration();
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
            log(Log::WARNING, "-%s exceeds maximum memory settings, reducing maximum heap size to: -%s", old.c_str(),
                entry->getKey().c_str());
            maximum = limit;
            maximumText = limitText;
        }
        break;
    }
    if (maximum == 0) return true;
    for (ConfValue* entry = config.firstInSection(ConfValue::VM_ARGUMENTS); entry != nullptr;
         entry = config.nextInSection(ConfValue::VM_ARGUMENTS)) {
        if (!entry->getKey().startsWith("Xms")) continue;
        if (apputil::parseMemorySize(entry->getKey().substring(3).c_str()) > maximum) {
            util::String old = entry->getKey();
            entry->setKey((util::String("Xms") + maximumText).c_str());
            log(Log::WARNING, "-%s exceeds -Xmx%s, reducing initial heap size to: -%s", old.c_str(), maximumText.c_str(),
                entry->getKey().c_str());
        }
        break;
    }
    return true;
}

}  // namespace apps
