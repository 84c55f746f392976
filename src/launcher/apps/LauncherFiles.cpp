/*
 * Works out where the launcher logs and where its pid file lies, and removes the clean file and
 * the cache trees. Settings, names and the instance directory come from the launcher object, so
 * its configuration must be loaded before these methods run. setupLogFile keeps the directory it
 * chose and hands the file name back to the launcher. writePidFile and deletePidFile share
 * pidFilePath_, which is non-empty only after a successful write. Both clean-file methods take
 * their name from cleanFileName, where null means that the kind has none.
 */
#include "launcher/apps/LauncherFiles.h"

#include <cstdlib>

#include "launcher/apps/LauncherApp.h"
#include "launcher/apps/Updates.h"
#include "launcher/apputil/DirTools.h"
#include "platform/LauncherSystem.h"

namespace apps {

using apputil::ConfValue;
using util::Log;

namespace {

// An unset or empty TMPDIR falls back to /tmp. Trailing slashes are cut, so "/var/tmp//" becomes
// "/var/tmp" and the caller can add its own; the length test keeps a lone "/" from shrinking to
// nothing.
util::String temporaryDirectory() {
    const char* value = std::getenv("TMPDIR");
    util::String directory(value != nullptr && value[0] != '\0' ? value : "/tmp");
    while (directory.length() > 1 && directory.endsWith("/"))
        directory = directory.substring(0, directory.length() - 1);
    return directory;
}

}  // namespace

bool LauncherFiles::setupLogFile(const char* directory) {
    app_.applyOption("logdir", ConfValue::APPLICATION);
    util::String logDir = app_.setting("logdir");
    if (!logDir.isEmpty()) {
        if (!LauncherApp::isAbsolutePath(logDir)) logDir = app_.getExecutableDirectory() + "/" + logDir;
        if (!logDir.endsWith("/") && !logDir.endsWith("\\")) logDir.append("/");
    } else {
        util::String base = directory != nullptr ? util::String(directory) : app_.getExecutableDirectory();
        // With base /opt/app, kind 2 and instance "East" the result is /opt/app/log/server/East/:
        // the program name is lowercased, the instance is not.
        util::String name = app_.kind_ == 2 ? util::String("server") : app_.getShortName();
        name.toLowerCase();
        logDir = base + "/log/" + name + "/";
        if (!app_.instanceName_.isEmpty()) {
            logDir.append(app_.instanceName_).append("/");
        } else if (app_.kind_ == 3) {
            logDir.append(app_.getName()).append("/");
        }
    }
    logDirectory_ = logDir;
    util::String file = logDir;
    if (app_.isInner()) file.append("Inner");
    file.append(app_.getShortName()).append("Launcher.log");
    // Compared before setLogFile replaces the old name; afterwards both would be equal and a log
    // already in use would not be switched to the new path.
    bool moved = !app_.getLogFile().equals(file);
    app_.setLogFile(file);
    app_.addSetting("LogFile", file.c_str(), ConfValue::INTERNAL);
    if (moved && app_.isBannerWritten()) app_.getAppLog().setFile(false, file, LauncherApp::LOG_FILE_SIZE, true, true);
    app_.applyOption("loglevel", ConfValue::APPLICATION);
    if (!app_.setting("loglevel").isEmpty() && !app_.setLogLevel(app_.setting("loglevel").c_str())) {
        app_.exitCode_ = 1;
        return false;
    }
    return true;
}

// Forgets the previous path first, so that a skipped or failed write leaves deletePidFile nothing
// to remove. Without a pidfile setting, base name "agent" and instance "a" under /tmp give
// /tmp/agent.a.pid.
bool LauncherFiles::writePidFile() {
    pidFilePath_.clear();
    if (app_.userHomeMode_) return false;
    util::String path = app_.setting("pidfile");
    if (path.isEmpty()) {
        util::String directory = temporaryDirectory();
        if (!apputil::DirTools::exists(directory.c_str())) return false;
        path = directory + "/" + app_.getBaseName();
        if (!app_.instanceName_.isEmpty()) path.append(".").append(app_.instanceName_);
        path.append(".pid");
    }
    util::String text;
    text.format("%d\n", platform::launcher::currentProcessId());
    // Not through a link: the temporary directory is shared with other accounts.
    if (!platform::launcher::writeFileNoFollow(path.c_str(), text.c_str())) {
        app_.log(Log::FINE, "Failed to create pid file: %s", path.c_str());
        return false;
    }
    pidFilePath_ = path;
    return true;
}

void LauncherFiles::deletePidFile() {
    if (!pidFilePath_.isEmpty()) platform::launcher::removeFile(pidFilePath_.c_str());
}

void LauncherFiles::cleanOsgiCache() {
    if (app_.userHomeMode_) return;
    const util::String& cache = app_.setting("OSGIConfigCache");
    // removeTree must not be reached with an empty path, so a missing setting ends here.
    if (cache.isEmpty()) return;
    app_.log(Log::INFO, "Cleaning OSGI cache: %s", cache.c_str());
    apputil::DirTools::removeTree(cache.c_str());
}

void LauncherFiles::cleanPluginsCache() {
    const util::String& directory = app_.instanceDirectory();
    if (directory.isEmpty()) return;
    util::String plugins = directory + "/conf/sensors/plugins";
    app_.log(Log::FINE, "Cleaning collector plugins cache: %s", plugins.c_str());
    if (apputil::DirTools::exists(plugins.c_str())) apputil::DirTools::removeTree(plugins.c_str());
}

// Kinds 1 and 3 use the same name, so within one instance directory they share one clean file, and
// a deletion by either counts for both.
const char* LauncherFiles::cleanFileName() const {
    switch (app_.kind_) {
        case 1:
        case 3:
            return ".clean";
        case 2:
            return ".frontend.clean";
        case 4:
            return ".analysis.clean";
        default:
            return nullptr;
    }
}

bool LauncherFiles::hasCleanFile() {
    const char* name = cleanFileName();
    return name != nullptr && CleanFile(app_.instanceDirectory(), &app_.getAppLog()).exists(name);
}

bool LauncherFiles::deleteCleanFile() {
    const char* name = cleanFileName();
    return name != nullptr && CleanFile(app_.instanceDirectory(), &app_.getAppLog()).remove(name);
}

}  // namespace apps
