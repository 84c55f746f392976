/*
 * Classifies the server API by name and finds out from the process table whether the parent
 * process runs the same program. The short parentProcessCheck supplies the system's process source
 * and the current id to the long one, which compares base names of executables.
 */
#include "technology/webserver/php/ProcessCheck.h"

#include <cstring>

#include "platform/ProcessSource.h"
#include "util/Log.h"

namespace technology::php {

namespace {

// The base name of the program of pid; empty when it cannot be read.
std::string programBaseName(const platform::ProcessSource& processes, uint32_t pid) {
    std::string path;
    if (processes.readExecutablePath(static_cast<int32_t>(pid), path) != 0) return std::string();
    // A program replaced while it runs reads as "<path> (deleted)".
    const std::string deleted = " (deleted)";
    // The size test keeps the subtraction from wrapping on short paths. "/usr/sbin/php-fpm
    // (deleted)" becomes "/usr/sbin/php-fpm", so processes started before and after a replacement
    // of the program still compare equal.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SapiType sapiTypeOf(const char* name) {
    if (name == nullptr) return SapiType::OTHER;
    if (std::strcmp(name, "cli") == 0) return SapiType::CLI;
    if (std::strcmp(name, "fpm-fcgi") == 0) return SapiType::FPM;
    // Only the prefix counts here, so "cgi-fcgi" is CGI, while the two names above must match in
    // full.
    if (std::strncmp(name, "cgi", 3) == 0) return SapiType::CGI;
    return SapiType::OTHER;
}

uint32_t parentProcessCheck(bool isCgi, util::Log* log) {
    const platform::ProcessSource& processes = platform::ProcessSource::system();
    return parentProcessCheck(isCgi, log, processes, static_cast<uint32_t>(processes.currentProcessId()));
}

uint32_t parentProcessCheck(bool isCgi, util::Log* log, const platform::ProcessSource& processes, uint32_t pid) {
    const std::string own = programBaseName(processes, pid);
    platform::ProcessStat stat;
    if (own.empty() || processes.readStat(static_cast<int32_t>(pid), stat) != 0 || stat.parentPid <= 0) {
        util::Log::logAt(log, util::Log::FINEST, "Could not get information about processes from the system");
        return 0;
    }
    const auto parent = static_cast<uint32_t>(stat.parentPid);
    // CGI returns before the parent's program is read, so an unreadable parent does not matter in
    // this case.
    if (isCgi) return parent;
    const std::string parentProgram = programBaseName(processes, parent);
    if (parentProgram.empty()) {
        util::Log::logAt(log, util::Log::FINEST, "Could not get first process data from the system");
        return 0;
    }
    // A worker php-fpm under a master php-fpm gives 0. A failed lookup gives 0 as well, so callers
    // can tell the two apart only by the log.
    return parentProgram == own ? 0 : parent;
}

}  // namespace technology::php
