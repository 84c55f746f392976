/*
 * Builds an httpd configuration as text, writes it into a scratch directory and runs the server
 * from there as a child process. The constructor only composes the text; start writes it out on
 * each attempt, because a retry changes the Listen line. Files can be put into the tree before or
 * after the start. The process handle lives from start to stop, with running_ telling whether
 * there is still a child to end. The free functions at the end read CPU times from /proc, for one
 * process or for a whole session.
 */
#include "support/ws/PrivateHttpd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/base/BuildPaths.h"
#include "support/base/ChildProcess.h"
#include "support/base/Eventually.h"
#include "support/base/HttpGet.h"

namespace testsupport {

PrivateHttpd::PrivateHttpd(const std::vector<std::string>& modules, const std::string& directives, int servers) {
    apr_pool_create(&pool_, nullptr);
    port_ = freeLoopbackPort();
    const std::string root = scratch_.path();
    // The serving children run as nobody when the test runs as root: the tree must be theirs to read.
    chmod(root.c_str(), 0755);
    for (const char* directory : {"/docs", "/cgi", "/run", "/logs"}) mkdir((root + directory).c_str(), 0755);
    std::string text = "ServerRoot \"" + root + "\"\nServerName localhost\nListen 127.0.0.1:" + std::to_string(port_) +
                       "\nPidFile " + root + "/run/httpd.pid\nDefaultRuntimeDir " + root + "/run\nErrorLog " + root +
                       "/logs/error.log\nLogLevel warn\n";
    // These two are loaded whatever the caller asks for: httpd needs a processing module to run at
    // all, and "Require all granted" below comes from authz_core.
    for (const std::string& name : std::vector<std::string>{"mpm_prefork", "authz_core"}) {
        text += "LoadModule " + name + "_module " + QV_HTTPD_MODULE_DIR + "/mod_" + name + ".so\n";
    }
    for (const std::string& name : modules) {
        text += "LoadModule " + name + "_module " + QV_HTTPD_MODULE_DIR + "/mod_" + name + ".so\n";
    }
    text += "DocumentRoot \"" + root + "/docs\"\n<Directory \"" + root +
            "\">\nRequire all granted\n</Directory>\n"
            "StartServers " +
            std::to_string(servers) + "\nMinSpareServers " + std::to_string(servers) + "\nMaxSpareServers " +
            std::to_string(servers + 2) + "\nMaxRequestWorkers 64\nMaxConnectionsPerChild 0\n";
    if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
    std::string rest = directives;
    // The search resumes behind the inserted path, so the loop ends even if that path held the
    // marker itself.
    for (size_t at = rest.find("@ROOT@"); at != std::string::npos; at = rest.find("@ROOT@", at + root.size())) {
        rest.replace(at, 6, root);
    }
    configuration_ = text + rest;
}

// The server is stopped before its pool goes, since process_ was started from that pool.
PrivateHttpd::~PrivateHttpd() {
    stop();
    apr_pool_destroy(pool_);
}

bool PrivateHttpd::putFile(const std::string& relative, const std::string& bytes, bool executable) {
    const std::string path = scratch_.file(relative);
    // Creates each directory between the root and the file: "docs/a/b.html" makes docs and then
    // docs/a. The results of mkdir are not looked at, as the directory often exists already; a
    // directory that is really missing makes the write below fail.
    for (size_t slash = path.find('/', scratch_.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    return writeWholeFile(path, bytes) && chmod(path.c_str(), executable ? 0755 : 0644) == 0;
}

bool PrivateHttpd::start() {
    // The free port may have been taken by another process meanwhile: httpd then cannot bind and
    // ends, and starts again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0 && !moveToAnotherPort()) return false;
        if (port_ <= 0 || !writeWholeFile(scratch_.file("httpd.conf"), configuration_)) return false;
        const std::string pidFile = scratch_.file("run/httpd.pid");
        // A pid file left by an earlier run would let the check below accept an answer before this
        // server holds its port.
        std::remove(pidFile.c_str());
        // With exec no shell stays in between as the parent, setsid gives the server a session
        // that sessionCpuSeconds can sum over, and FOREGROUND keeps httpd from detaching, so that
        // waiting on the child tells when the server itself has ended.
        const std::string command = std::string("exec setsid ") + QV_HTTPD_PROGRAM + " -d '" + scratch_.path() +
                                    "' -f '" + scratch_.file("httpd.conf") + "' -DFOREGROUND";
        if (!startShell(&process_, command, pool_)) return false;
        running_ = true;
        bool exited = false;
        // Its pid file is written once it holds the port: an answer before that could be another
        // process's.
        const bool answers = eventually(
            [&] {
                int code = 0;
                apr_exit_why_e why;
                exited = apr_proc_wait(&process_, &code, &why, APR_NOWAIT) == APR_CHILD_DONE;
                return exited || (!readWholeFile(pidFile).empty() && !httpGet(port_, "/", 1).empty());
            },
            std::chrono::seconds(30));
        // A server that is alive but silent after the time limit is not retried. running_ stays
        // true then, so stop or the destructor still ends it.
        if (!exited) return answers;
        // The wait above has already collected the exited child, so stop must not act on its pid
        // any more.
        running_ = false;
    }
    return false;
}

bool PrivateHttpd::moveToAnotherPort() { return moveListenPort(configuration_, port_); }

bool moveListenPort(std::string& configuration, int& port) {
    // The line break is part of the search text, so port 8080 does not match inside a line for
    // 80801. Both arguments stay unchanged on failure.
    const std::string listen = "Listen 127.0.0.1:" + std::to_string(port) + "\n";
    const size_t at = configuration.find(listen);
    const int next = freeLoopbackPort();
    if (at == std::string::npos || next <= 0) return false;
    port = next;
    configuration.replace(at, listen.size(), "Listen 127.0.0.1:" + std::to_string(port) + "\n");
    return true;
}

// May be called repeatedly or without a start: only the first call after a start reaches the
// child.
void PrivateHttpd::stop() {
    if (!running_) return;
    running_ = false;
    stopChild(&process_);
}

std::string PrivateHttpd::errorLog() const { return readWholeFile(scratch_.file("logs/error.log")); }

namespace {

// The session and the CPU seconds from /proc/<pid>/stat; false when the process is gone.
bool readStat(const std::string& pid, int& session, double& seconds) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return false;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, 4 fault counts, utime, stime.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    std::string field;
    while (values.size() < 13 && fields >> field) values.push_back(field);
    if (values.size() < 13) return false;
    // Counted from the state as index 0, the session is 3 and the user and system times are 11 and
    // 12, both in clock ticks. At 100 ticks a second, 250 and 50 give 3.0 seconds.
    session = std::atoi(values[3].c_str());
    seconds = (std::strtod(values[11].c_str(), nullptr) + std::strtod(values[12].c_str(), nullptr)) /
              static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

}  // namespace

double processCpuSeconds(int pid) {
    int session = 0;
    double seconds = 0;
    return readStat(std::to_string(pid), session, seconds) ? seconds : 0;
}

// A process that ends between the directory listing and the reading of its stat adds nothing. The
// total can therefore fall between two calls when a process of the session exits.
double sessionCpuSeconds(int leader) {
    double total = 0;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    while (dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        int session = 0;
        double seconds = 0;
        if (readStat(entry->d_name, session, seconds) && session == leader) total += seconds;
    }
    closedir(processes);
    return total;
}

}  // namespace testsupport
