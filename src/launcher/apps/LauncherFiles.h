// The launcher's files: the log file's directory and name, the pid file, the clean file of the
// application kind and the caches a restart cleans (the OSGi configuration area, the collector's
// plugins).
//
// Threads: the launcher's main thread.
#pragma once

#include "util/String.h"

namespace apps {

class LauncherApp;

class LauncherFiles {
public:
    explicit LauncherFiles(LauncherApp& app) : app_(app) {}

    // The log directory (logdir, else <directory or the program's>/log/<name>/[<instance>/]) and
    // the log file in it; applies loglevel. False (exit code 1) for a bad level.
    bool setupLogFile(const char* directory);
    // The pid file (pidfile, else <temporary directory>/<base name>[.<instance>].pid), written
    // without following a link. Whether it was written.
    bool writePidFile();
    void deletePidFile();
    // The clean file of the application kind; none (false) for kinds without one.
    bool hasCleanFile();
    bool deleteCleanFile();
    void cleanOsgiCache();
    void cleanPluginsCache();

    const util::String& pidFilePath() const { return pidFilePath_; }
    const util::String& logDirectory() const { return logDirectory_; }

private:
    const char* cleanFileName() const;

    LauncherApp& app_;
    util::String pidFilePath_;
    util::String logDirectory_;
};

}  // namespace apps
